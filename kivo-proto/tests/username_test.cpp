#include <gtest/gtest.h>

#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/username.hpp"

namespace kivo {
namespace username_test {

TEST(Username, ParseTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
    UsernameError err = UsernameError::Length;
  } cases[] = {
      {"Abc", "abc"},
      {"@Xy_1.z", "xy_1.z"},
      {"abc", "abc"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"@ab", std::nullopt, UsernameError::Length},
      {"@", std::nullopt, UsernameError::Length},
      {"", std::nullopt, UsernameError::Length},
      {"abcdefghijklmnopqrstuvwxy", std::nullopt, UsernameError::Length},
      {"abc def ghi jkl mno pqr s", std::nullopt, UsernameError::Length},
      {"@@abc", std::nullopt, UsernameError::Character},
      {"a b", std::nullopt, UsernameError::Character},
      {" abc", std::nullopt, UsernameError::Character},
      {"\xc3\x89\xc3\x89\xc3\x89", std::nullopt, UsernameError::Character},  // ÉÉÉ
      {"\xc3\xa9\xc3\xa9", std::nullopt, UsernameError::Length},             // éé
  };
  for (const auto& c : cases) {
    auto u = Username::parse(c.in);
    if (c.out) {
      ASSERT_TRUE(u) << c.in;
      EXPECT_EQ(u->text(), *c.out);
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error(), c.err) << c.in;
    }
  }
  EXPECT_EQ(to_text(UsernameError::Length), "a username has 3 to 24 characters");
  EXPECT_EQ(to_text(UsernameError::Character), "a username uses only a-z, 0-9, dot, and underscore");
  EXPECT_EQ(Username::parse("abc")->debug(), "Username(abc)");
}

TEST(Username, ReadersAcceptOnlyTheNormalForm) {
  EXPECT_EQ(codec::decode_json<Username>(R"("abc")")->text(), "abc");
  EXPECT_EQ(codec::decode_json<Username>(R"("Abc")").error().message, "username is not normalised");
  EXPECT_EQ(codec::decode_json<Username>(R"("@abc")").error().message, "username is not normalised");
  EXPECT_EQ(codec::decode_json<Username>(R"("ab")").error().message, "a username has 3 to 24 characters");
  const std::vector<std::uint8_t> cbor = {0x63, 'A', 'b', 'c'};
  EXPECT_EQ(codec::decode_cbor<Username>(cbor).error().message, "username is not normalised");
}

}  // namespace username_test
}  // namespace kivo
