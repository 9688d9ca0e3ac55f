/*
 * Table tests for how a guest URL path is taken apart in two steps. split_path cuts the leading
 * "/g/" and the token off and hands on the remainder untouched, or gives nothing when that prefix
 * is missing; route then turns the remainder into a GuestRoute with its kind, batch id and
 * indexes. The first two tests feed each step by itself, and the last one passes the rest from
 * split_path on to route. These are plain function calls on strings, so no link or network is set
 * up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/guest/paths.hpp"

namespace kivo::guest {
namespace paths_test {

using K = GuestRoute::Kind;

// A fixed id with the bytes 0xf0 to 0xff in order. Its base64url text contains a "_" (0xf3 0xf4
// 0xf5 encode to "8_T1"), so a decoder for the plain base64 alphabet would not read it.
GuestBatchId batch_id() {
  GuestBatchId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  return id;
}

// An empty token still counts as a split, while "/g" without its second slash does not. The rest
// keeps its leading slash, so "/g/abc" (rest "") and "/g/abc/" (rest "/") stay distinct for route.
TEST(SplitPath, TakesTheTokenUpToTheNextSlash) {
  const struct {
    const char* path;
    std::optional<SplitPath> split;
  } cases[] = {
      {"/g/abc", SplitPath{"abc", ""}},
      {"/g/abc/", SplitPath{"abc", "/"}},
      {"/g/abc/info", SplitPath{"abc", "/info"}},
      {"/g/abc//x/", SplitPath{"abc", "//x/"}},
      {"/g/", SplitPath{"", ""}},
      {"/g//info", SplitPath{"", "/info"}},
      {"/g", std::nullopt},
      {"/G/abc", std::nullopt},
      {"g/abc", std::nullopt},
      {"//g/abc", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/guest.js", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_path(c.path), c.split) << c.path;
  }
}

GuestRoute of(K kind, std::uint32_t file = 0, std::uint64_t chunk = 0) {
  GuestRoute r;
  r.kind = kind;
  // Other kinds keep the default batch in the expected value, since their paths name none.
  if (kind == K::BatchById || kind == K::Finish || kind == K::Chunk) r.batch = batch_id();
  r.file = file;
  r.chunk = chunk;
  return r;
}

TEST(Route, ClassifiesWhatIsBelowTheToken) {
  // 22 characters: 21 carry 126 of the 128 bits, the last one two data bits and four zero bits.
  // That is why the row ending in "B" (value 1) must fail although its length is right: it sets
  // one of the four spare bits.
  const std::string id = batch_id().to_base64();
  const std::string b = "/batches/" + id;
  const GuestRoute by_id = of(K::BatchById);
  auto finish = [](std::uint32_t file) { return of(K::Finish, file); };
  auto chunk = [](std::uint32_t file, std::uint64_t n) { return of(K::Chunk, file, n); };
  const GuestRoute unmatched = of(K::Unmatched);

  const struct {
    std::string rest;
    GuestRoute route;
  } cases[] = {
      {"", of(K::Redirect)},
      {"/", of(K::Page)},
      {"/guest.css", of(K::Styles)},
      {"/guest.js", of(K::Script)},
      {"/guest-transport.js", of(K::Transport)},
      {"/guest-worker.js", of(K::Worker)},
      {"/guest.wasm", of(K::Wasm)},
      {"/info", of(K::Info)},
      {"/batches", of(K::Batches)},
      {b, by_id},
      {b + "/files/0/finish", finish(0)},
      {b + "/files/4294967295/finish", finish(4294967295u)},
      {b + "/files/3/chunks/0", chunk(3, 0)},
      {b + "/files/+3/chunks/+7", chunk(3, 7)},
      {b + "/files/007/chunks/18446744073709551615", chunk(7, 18446744073709551615u)},
      // Exact names, no trailing slash, nothing more.
      {"/info/", unmatched},
      {"/Info", unmatched},
      {"/INFO", unmatched},
      {"/batches/", unmatched},
      {"//", unmatched},
      {"/guest.js/", unmatched},
      {"/nothing", unmatched},
      {"info", unmatched},
      {"x", unmatched},
      {b + "/", unmatched},
      {b + "/files", unmatched},
      {b + "/files/0", unmatched},
      {b + "/files/0/", unmatched},
      {b + "/files/0/finish/", unmatched},
      {b + "/files/0/chunks/1/", unmatched},
      {b + "/files/0/chunks/1/x", unmatched},
      {b + "/files/0/Finish", unmatched},
      {b + "/Files/0/finish", unmatched},
      {b + "/files/0/chunk/1", unmatched},
      {b + "/files/0/finish/1", unmatched},
      {"/Batches/" + id, unmatched},
      {"x" + b, unmatched},
      // Ids that are not 16 bytes of strict unpadded base64url.
      {"/batches/" + id.substr(0, 21), unmatched},
      {"/batches/" + id + "A", unmatched},
      {"/batches/" + id + "==", unmatched},
      {"/batches/" + encode_base64(std::vector<std::uint8_t>(15, 1)), unmatched},
      {"/batches/" + encode_base64(std::vector<std::uint8_t>(17, 1)), unmatched},
      {"/batches/" + id.substr(0, 21) + "B", unmatched},  // bits beyond the data
      {"/batches/", unmatched},
      // Indexes: plain decimal digits after at most one "+", within their width.
      {b + "/files/4294967296/finish", unmatched},
      {b + "/files/4294967296/chunks/0", unmatched},
      {b + "/files/0/chunks/18446744073709551616", unmatched},
      {b + "/files/0/chunks/-1", unmatched},
      {b + "/files/-0/finish", unmatched},
      {b + "/files/++3/finish", unmatched},
      {b + "/files/+/finish", unmatched},
      {b + "/files//finish", unmatched},
      {b + "/files/ 3/finish", unmatched},
      {b + "/files/3 /finish", unmatched},
      {b + "/files/0x1/finish", unmatched},
      {b + "/files/1e3/finish", unmatched},
      {b + "/files/%33/finish", unmatched},
  };
  for (const auto& c : cases) {
    const GuestRoute got = route(c.rest);
    EXPECT_EQ(got, c.route) << "'" << c.rest << "' gave " << got.debug() << ", not " << c.route.debug();
  }
}

// The two steps together, as admission and dispatch run them.
TEST(Route, WholePaths) {
  const struct {
    const char* path;
    const char* token;
    K kind;
  } cases[] = {
      {"/g/tok", "tok", K::Redirect},
      {"/g/tok/", "tok", K::Page},
      {"/g/", "", K::Redirect},
      {"/g//", "", K::Page},
      {"/g/tok/info", "tok", K::Info},
      {"/g/tok/info/", "tok", K::Unmatched},
      {"/g/tok/Info", "tok", K::Unmatched},
  };
  for (const auto& c : cases) {
    auto s = split_path(c.path);
    // An ASSERT, as s is dereferenced on the next lines.
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->token, c.token) << c.path;
    // For "/g//" the token is empty and the rest is "/", so this step still says Page: neither
    // function refuses an empty token.
    EXPECT_EQ(route(s->rest).kind, c.kind) << c.path;
  }
}

}  // namespace paths_test
}  // namespace kivo::guest
