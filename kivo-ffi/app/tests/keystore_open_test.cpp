/*
 * Opens the key store against scripted device-key answers and checks whether a store, no store or
 * an error comes out. The table test starts one app and opens the store again for each answer. The
 * other two begin with a ready key and no stored identity, and look at what the wrap call leaves
 * on disk or how its silence fails the start. Errors are compared whole, so a changed text breaks
 * these tests as a changed code does.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace kivo::app::test {
namespace keystore_open_test {

using Code = KivoErrorCode;

class KeystoreOpenTest : public AppTest {
 protected:
  // open_keystore as its callers run it, under `control`.
  static awaitable<AppResult<std::optional<KeyStore>>> open(App& app, bool create) {
    // The guard lives in the coroutine frame, so control stays locked until open_keystore has
    // completed, including while it waits for the platform.
    auto guard = co_await AppInternals::control(app).lock();
    co_return co_await AppInternals::open_keystore(app, create);
  }
};

// Every answer of the device-key call and what it becomes.
TEST_F(KeystoreOpenTest, TheDeviceKeyAnswerDecidesTheOutcome) {
  auto keys = new_keys();
  auto app = start(keys);
  ASSERT_TRUE(app);
  const auto key = ready.public_key->data;
  // One byte short, at 64, to reach the length check with an answer that still says Ready.
  auto shorter = key;
  shorter.pop_back();
  struct Case {
    std::string name;
    DeviceKeyAnswer answer;
    bool create;
    bool silent;
    std::optional<KivoError> error;  // none: a key store (ready) or none (missing)
    bool opened;
  };
  const std::string not65 = "the device key is not a 65-byte uncompressed P-256 key";
  // The create flag changes two outcomes. Missing is a success without a store when only reading,
  // but an error when creation was asked for; Failed says "could not be read" or "could not be
  // created". Ready and Invalidated come out the same either way.
  const std::vector<Case> cases = {
      {"ready", ready, false, false, std::nullopt, true},
      {"ready, create", ready, true, false, std::nullopt, true},
      {"ready with 64 bytes", {DeviceKeyState::Ready, ByteBuf{shorter}, std::nullopt}, false, false,
       KivoError::make(Code::SignerFailed, not65), false},
      {"ready without a key", {DeviceKeyState::Ready, std::nullopt, std::nullopt}, true, false,
       KivoError::make(Code::SignerFailed, not65), false},
      {"missing", {DeviceKeyState::Missing, std::nullopt, "none"}, false, false, std::nullopt, false},
      {"missing, create", {DeviceKeyState::Missing, std::nullopt, "no hardware"}, true, false,
       KivoError::make(Code::KeyStore, "the device key could not be created: no hardware"), false},
      {"invalidated", {DeviceKeyState::Invalidated, std::nullopt, "biometrics changed"}, false, false,
       KivoError::make(Code::KeyInvalidated, "the device key is permanently invalidated"), false},
      {"invalidated, create", {DeviceKeyState::Invalidated, std::nullopt, std::nullopt}, true, false,
       KivoError::make(Code::KeyInvalidated, "the device key is permanently invalidated"), false},
      {"unavailable", {DeviceKeyState::Unavailable, std::nullopt, "locked"}, false, false,
       KivoError::make(Code::KeyUnavailable, "the device key is not available: locked"), false},
      {"failed, create", {DeviceKeyState::Failed, std::nullopt, "enclave"}, true, false,
       KivoError::make(Code::KeyStore, "the device key could not be created: enclave"), false},
      {"failed", {DeviceKeyState::Failed, std::nullopt, "enclave"}, false, false,
       KivoError::make(Code::KeyStore, "the device key could not be read: enclave"), false},
      {"failed without detail", {DeviceKeyState::Failed, std::nullopt, std::nullopt}, false, false,
       KivoError::make(Code::KeyStore, "the device key could not be read: "), false},
      {"no answer in time", ready, false, true,
       KivoError::make(Code::KeyUnavailable, "the app did not answer in time"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one set of callbacks, so answer and mode are both set each time and nothing
    // carries over from the case before.
    keys->set_device_answer(c.answer);
    keys->device_script.mode = c.silent ? scripted::Mode::Silent : scripted::Mode::Answer;
    auto r = run(open(*app, c.create));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().debug();
    // There are two levels here: the result tells success from error, and the optional inside
    // tells whether a store was opened. Missing without create is a success with an empty
    // optional.
    EXPECT_EQ(r->has_value(), c.opened);
    if (*r) {
      EXPECT_EQ((*r)->device_key(), device.device_key());
    }
  }
}

// A device with a key but no stored identity gets a fresh one, stored wrapped; a wrap
// that never comes fails the start.
TEST_F(KeystoreOpenTest, AReadyKeyWithoutAnIdentityGetsAFreshOneStoredWrapped) {
  auto keys = new_keys();
  keys->device_answer = ready;
  auto app = start(keys);
  ASSERT_TRUE(app);
  const fs::path item = tmp / "data" / "keys-wrapped" / "identity";
  ASSERT_TRUE(fs::exists(item));
  const auto stored = kivo::testing::read_file(item);
  // The next check reads the first two bytes, so a shorter file has to end the test here.
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 2), "w:") << "the file holds what the wrap answered";
  ASSERT_FALSE(keys->wrapped().empty());
  EXPECT_TRUE(app->link()) << "the identity opened a link";
  // Having an identity is not the same as being registered: the link is open, yet the device still
  // counts as unregistered.
  EXPECT_FALSE(AppInternals::is_registered(*app));
  EXPECT_EQ(AppInternals::model(*app).with([](Model& m) { return m.identity().kind; }), IdentityKind::Unregistered);
}

TEST_F(KeystoreOpenTest, AWrapThatNeverComesFailsTheStart) {
  auto keys = new_keys();
  keys->device_answer = ready;
  keys->wrap_script.mode = scripted::Mode::Silent;
  auto o = options();
  // Shortens the wait for the wrap and keeps the blocking bound above it, in the same order as the
  // defaults.
  o.key_timing.secret = 200ms;
  o.key_timing.blocking_bound = 300ms;
  auto r = init_with(config(), keys, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KivoError::make(Code::KeyStore, "key store: wrapping a key item: the app did not answer in time"));
  // A failed start leaves neither an identity file nor a running app for this data directory.
  EXPECT_FALSE(fs::exists(tmp / "data" / "keys-wrapped" / "identity"));
  EXPECT_FALSE(running_app(data()));
}

}  // namespace keystore_open_test
}  // namespace kivo::app::test
