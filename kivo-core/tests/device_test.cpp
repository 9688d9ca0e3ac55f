/*
 * Checks how a device description becomes the data used for registration and recovery. Several
 * tests start from one fixed descriptor, change a few fields and look at what for_registration()
 * and for_recovery() return: trimmed texts, and a fingerprint hashed from platform and stable id.
 * The others take the text helpers and the os-release parser on their own, and the last compares
 * the descriptor of the running machine with uname().
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "kivo-core/device/descriptor.hpp"
#include "kivo-core/device/platform.hpp"
#include "kivo-proto/tests/hex.hpp"

namespace kivo {
namespace device_test {

std::string hex_of(const DeviceFingerprint& f) { return test::hex({f.bytes.begin(), f.bytes.end()}); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The fields in order are platform, stable id, model, os and name. Each call returns a fresh
// value, so a test can change its own and still compare with an unchanged one.
DeviceDescriptor mac() { return {"macos", "X", "Mac14,2", "macOS 14.5", "Anna's MacBook"}; }

TEST(DeviceFingerprint, IsTheSha256OfTagPlatformAndStableId) {
  // SHA-256 of the 34 bytes "kivo-device-fingerprint-v1", 0x00, "macos", 0x00, "X".
  const char* kExpected = "130e687bf6c4516b7d652f30c1e0b8892f311b774d9c7e3a3f99b380c091c3e4";
  EXPECT_EQ(hex_of(device_fingerprint("macos", "X")), kExpected);
  auto info = mac().for_registration();
  ASSERT_TRUE(info);
  EXPECT_EQ(hex_of(info->fingerprint), kExpected);
}

TEST(DeviceFingerprint, DependsOnlyOnTrimmedPlatformAndStableId) {
  const auto base = mac().for_registration()->fingerprint;
  DeviceDescriptor d = mac();
  d.model = "other";
  d.os = "other";
  d.name = "other";
  d.platform = " \t macos\u3000";  // ideographic space is white space too
  d.stable_id = "\u00a0X\n";
  EXPECT_EQ(d.for_registration()->fingerprint, base);
  EXPECT_EQ(d.for_recovery()->fingerprint, base);
  d.stable_id = "Y";
  EXPECT_NE(d.for_registration()->fingerprint, base);
}

TEST(DeviceDescriptor, WithoutAStableIdRegistrationSendsNothingAndRecoveryIsRandom) {
  DeviceDescriptor d = mac();
  // Blanks trim to nothing, and that counts as having no stable id. Recovery must still yield a
  // fingerprint, so the two calls below have to differ.
  d.stable_id = "   ";
  EXPECT_FALSE(d.has_stable_id());
  EXPECT_FALSE(d.for_registration());
  auto a = d.for_recovery();
  auto b = d.for_recovery();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->platform, "macos");
  EXPECT_TRUE(mac().has_stable_id());
}

TEST(DeviceDescriptor, TextsAreTrimmedAndCutToWholeCharacters) {
  DeviceDescriptor d = mac();
  // Six characters over the limit of 64. The platform is cut before it is hashed, while the stable
  // id is not: a 500-character id hashes differently from a 499-character one.
  const std::string platform70 = repeat("p", 70);
  d.platform = platform70;
  d.stable_id = repeat("s", 500);  // hashed whole
  d.name = "  " + repeat("\u00e9", 64) + "  ";
  // The limit counts characters, not bytes: 65 of these take 195 bytes and come out as 64 in 192
  // bytes, while the 64 two-byte letters of the name pass uncut at 128 bytes.
  d.model = repeat("\u20ac", 65);  // three bytes each
  d.os = "";
  auto info = d.for_registration();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->platform, repeat("p", 64));
  EXPECT_EQ(info->fingerprint, device_fingerprint(repeat("p", 64), repeat("s", 500)));
  EXPECT_NE(info->fingerprint, device_fingerprint(repeat("p", 64), repeat("s", 499)));
  EXPECT_EQ(info->name, repeat("\u00e9", 64));
  EXPECT_EQ(info->model, repeat("\u20ac", 64));
  EXPECT_EQ(info->os, "");
}

TEST(DeviceDescriptor, CutAndTrimOfRawText) {
  EXPECT_EQ(first_chars("a\u00e9b", 2), "a\u00e9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(trim_white_space("\u2028\u0085 x y \u205f"), "x y");
  EXPECT_EQ(trim_white_space(" \t\r\n"), "");
  // A stray byte counts as one character and is kept whole.
  EXPECT_EQ(first_chars("\xff\xfe"
                        "abc",
                        3),
            "\xff\xfe"
            "a");
}

TEST(DeviceDescriptor, DebugNeverShowsTheStableId) {
  DeviceDescriptor d = mac();
  d.stable_id = "UUID-1234-SECRET";
  const std::string text = d.debug();
  EXPECT_EQ(text.find("UUID-1234-SECRET"), std::string::npos);
  EXPECT_EQ(text,
            "DeviceDescriptor { platform: \"macos\", model: \"Mac14,2\", os: \"macOS 14.5\", name: \"Anna's "
            "MacBook\", .. }");
}

TEST(LocalDevice, OsReleaseName) {
  // PRETTY_NAME wins where it is present; otherwise NAME and VERSION_ID are joined with a space,
  // and an empty text gives an empty name.
  struct Case {
    const char* text;
    const char* os;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"PRETTY_NAME='It\\'s Linux'\n", "It's Linux"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_name(c.text), c.os) << c.text;
}

TEST(LocalDevice, DescribesThisMachine) {
  const DeviceDescriptor d = local_device_descriptor();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.model, u.machine);
  EXPECT_EQ(d.name, u.nodename);
  EXPECT_FALSE(d.os.empty());
}

}  // namespace device_test
}  // namespace kivo
