/*
 * Drives device-key, sign and unwrap calls through a callback slot into scripted callbacks, and
 * checks what the caller gets back. The slot hands a call to the callbacks attached at that moment
 * and bounds it by its KeyTiming. The signer sits on top of the slot and turns both sign answers
 * and call errors into SignError. A test scripts the callbacks first, then creates the slot, then
 * runs the call on the fixture's runtime. The started and ended counters of the callbacks show
 * whether their tasks finish along with the call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kivo-ffi/app/keys/signer.hpp"
#include "kivo-ffi/app/keys/slot.hpp"
#include "scripted_keys.hpp"
#include "testing/async_support.hpp"

namespace kivo::app {
namespace keys_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using kivo::testing::run_on;
using scripted::Mode;
using scripted::ScriptedKeys;

// Device key, sign and secret each wait 50 ms, so a silent callback costs a test little time. The
// last value is the blocking bound, which stays above the secret wait as it does in the defaults.
constexpr KeyTiming kShort{50ms, 50ms, 50ms, 2s};

// Has the length and leading 0x04 of an uncompressed P-256 key; the rest is filler, as the tests
// here only compare the key for equality.
DeviceKey test_device_key() {
  std::array<std::uint8_t, 65> b{};
  b[0] = 0x04;
  b[1] = 0x11;
  return DeviceKey(b);
}

// Filler of a chosen length, not real DER. The signature checks exercised here turn on size alone:
// 8 and 72 bytes pass, 7 and 73 fail.
std::vector<std::uint8_t> der(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Goes through the slot's generic call, passing the secret wait explicitly. The slot is taken by
// value so that the coroutine frame keeps it alive while the call is waiting.
awaitable<CallResult<SecretAnswer>> unwrap_call(std::shared_ptr<CallbackSlot> slot) {
  auto op = [](KeyCallbacks& k) { return k.unwrap(SecretBytes::copy_of(std::vector<std::uint8_t>{1, 2})); };
  co_return co_await slot->call(slot->timing().secret, std::move(op));
}

class KeyBridge : public kivo::testing::RuntimeFixture {
 protected:
  std::shared_ptr<ScriptedKeys> keys = std::make_shared<ScriptedKeys>();
};

// Pins the default waits and the exact error texts. The texts matter beyond this test, because the
// signer puts them into the detail of its unavailable error.
TEST(KeyTiming, DefaultsAreTheBridgeWaits) {
  const KeyTiming t;
  EXPECT_EQ(t.device_key, 120s);
  EXPECT_EQ(t.sign, 600s);
  EXPECT_EQ(t.secret, 30s);
  EXPECT_EQ(t.blocking_bound, 31s);
  EXPECT_EQ(to_text(CallError::NotAttached), "the app is not attached");
  EXPECT_EQ(to_text(CallError::TimedOut), "the app did not answer in time");
  EXPECT_EQ(to_text(CallError::Failed), "the platform key call failed");
}

TEST_F(KeyBridge, NothingAttachedFailsAtOnce) {
  // With these defaults a wait would last 120 s for the key and 600 s for the sign, so finishing
  // both within 5 s shows that a null callback is noticed before any waiting begins.
  auto slot = CallbackSlot::create(nullptr);  // the long default waits: nothing may wait for them
  CallbackSigner signer(slot, test_device_key());
  const auto start = std::chrono::steady_clock::now();
  auto key = run_on(rt, slot->device_key(true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), CallError::NotAttached);
  auto signed_ = run_on(rt, signer.sign(SignPurpose::Register, {{1, 2, 3}}));
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error(), SignError::unavailable("the app is not attached"));
  EXPECT_EQ(signed_.error().text(), "the device key is not available: the app is not attached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(KeyBridge, AnswersComeBackAndRequestsReachTheCallbacks) {
  // The slot returns the platform's answer unchanged, so the whole struct can be compared below.
  keys->device_answer = {DeviceKeyState::Ready, ByteBuf{der(65, 4)}, std::nullopt};
  keys->sign_answer = {SignOutcome::Signed, {ByteBuf{der(70, 1)}, ByteBuf{der(8, 2)}}, std::nullopt};
  auto slot = CallbackSlot::create(keys);
  CallbackSigner signer(slot, test_device_key());

  auto key = run_on(rt, slot->device_key(true));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, keys->device_answer);
  EXPECT_EQ(keys->creates(), std::vector<bool>{true});

  // Two payloads travel in one request and come back as two signatures in the same order; the
  // sizes 70 and 8 differ so that a swap would show.
  auto sigs = run_on(rt, signer.sign(SignPurpose::RotateKeys, {{1}, {2, 2}}));
  ASSERT_TRUE(sigs) << sigs.error().text();
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_EQ((*sigs)[0].size(), 70u);
  EXPECT_EQ((*sigs)[1].size(), 8u);
  const auto requests = keys->sign_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].purpose, SignPurposeKind::RotateKeys);
  EXPECT_EQ(requests[0].payloads, (std::vector<ByteBuf>{ByteBuf{{1}}, ByteBuf{{2, 2}}}));
  EXPECT_EQ(signer.device_key(), test_device_key());
  // Equal counters mean that no callback task is still running once its call has returned.
  EXPECT_EQ(keys->ended.load(), keys->started.load());
}

// Calls signatures_of directly, without slot or runtime. A Signed answer is accepted only if it
// has one signature per payload and each is 8 to 72 bytes long; one bad signature fails the whole
// answer, as with sizes 70 and 73 for two payloads. A detail is kept for Unavailable and Failed,
// with a missing one becoming empty text, and dropped for Cancelled.
TEST(SignAnswers, EachOutcomeAndTheChecksOfSigned) {
  struct Case {
    const char* what;
    SignAnswer answer;
    std::size_t payloads;
    std::optional<SignError> error;  // none: signed
  };
  const Case cases[] = {
      {"signed", {SignOutcome::Signed, {ByteBuf{der(72, 1)}, ByteBuf{der(8, 2)}}, std::nullopt}, 2, std::nullopt},
      {"signed nothing for nothing", {SignOutcome::Signed, {}, std::nullopt}, 0, std::nullopt},
      {"one signature for two payloads", {SignOutcome::Signed, {ByteBuf{der(70, 1)}}, "ignored"}, 2,
       SignError::failed("wrong number of signatures")},
      {"three for two", {SignOutcome::Signed, {ByteBuf{der(70, 1)}, ByteBuf{der(70, 1)}, ByteBuf{der(70, 1)}}, {}}, 2,
       SignError::failed("wrong number of signatures")},
      {"a 73-byte signature", {SignOutcome::Signed, {ByteBuf{der(70, 1)}, ByteBuf{der(73, 1)}}, {}}, 2,
       SignError::failed("not a DER ECDSA signature")},
      {"a 7-byte signature", {SignOutcome::Signed, {ByteBuf{der(7, 1)}}, {}}, 1,
       SignError::failed("not a DER ECDSA signature")},
      {"cancelled", {SignOutcome::Cancelled, {}, "user"}, 1, SignError::cancelled()},
      {"invalidated", {SignOutcome::Invalidated, {}, {}}, 1, SignError::invalidated()},
      {"unavailable without detail", {SignOutcome::Unavailable, {}, {}}, 1, SignError::unavailable("")},
      {"unavailable with detail", {SignOutcome::Unavailable, {}, "locked"}, 1, SignError::unavailable("locked")},
      {"failed without detail", {SignOutcome::Failed, {}, {}}, 1, SignError::failed("")},
      {"failed with detail", {SignOutcome::Failed, {}, "secure enclave error"}, 1,
       SignError::failed("secure enclave error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = signatures_of(c.answer, c.payloads);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), c.payloads);
      for (std::size_t i = 0; i < c.payloads; ++i) EXPECT_EQ((*r)[i].size(), c.answer.signatures[i].data.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  EXPECT_EQ(SignError::unavailable("").text(), "the device key is not available: ");
}

// A re-attached UI ends the calls made to the one before it at once.
TEST_F(KeyBridge, ReplaceEndsAPendingSignAtOnce) {
  // The callback starts but never answers, so within this test only the replacement can end the
  // sign.
  keys->sign_script.mode = Mode::Silent;
  auto slot = CallbackSlot::create(keys);  // sign waits 600 s
  auto next = std::make_shared<ScriptedKeys>();
  next->device_answer = {DeviceKeyState::Missing, std::nullopt, "none yet"};
  CallbackSigner signer(slot, test_device_key());

  // The 20 s limit gives an empty optional if the sign is still waiting, so a regression fails
  // here rather than after 600 s.
  auto body = [&]() -> awaitable<std::optional<SignResult>> {
    // Waits for the callback to start before replacing it, so that the replacement meets a call
    // already in flight.
    auto replace = [&]() -> awaitable<void> {
      while (keys->started.load() == 0) co_await async::sleep_for(1ms);
      slot->replace(next);
      // Keeps this branch from finishing first; the race is then decided by the sign, and reading
      // alternative 0 of the result is valid.
      co_await async::sleep_for(std::chrono::hours(1));
    };
    // A coroutine lambda finds its captures in the closure object, so the closures are named
    // locals that outlive the awaitables made from them.
    auto race = [&]() -> awaitable<SignResult> {
      auto sign = signer.sign(SignPurpose::Register, {{9}});
      auto replacer = replace();
      auto raced = co_await async::first_of(std::move(sign), std::move(replacer));
      co_return std::get<0>(std::move(raced));
    };
    auto raced = race();
    co_return co_await async::with_timeout(20s, std::move(raced));
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = run_on(rt, body());
  ASSERT_TRUE(r) << "the sign waited for its time-out";
  ASSERT_FALSE(*r);
  // The interrupted sign is not repeated on the new callbacks; it reports the same error as a slot
  // with nothing attached.
  EXPECT_EQ(r->error(), SignError::unavailable("the app is not attached"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(keys->ended.load(), keys->started.load()) << "the old callback's task outlived the call";
  EXPECT_EQ(slot->generation(), 1u);
  // Slot and signer are both still alive here, so a count of 1 means that only the fixture holds
  // the old callbacks.
  EXPECT_EQ(keys.use_count(), 1) << "the replaced callbacks are still held";

  // Later calls go to the new callbacks; none attached fails at once.
  auto key = run_on(rt, slot->device_key(false));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->detail, "none yet");
  EXPECT_EQ(next->creates(), std::vector<bool>{false});
  // Detaching counts as a replacement too, which takes the generation from 1 to 2.
  slot->replace(nullptr);
  EXPECT_EQ(slot->generation(), 2u);
  auto none = run_on(rt, slot->device_key(false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CallError::NotAttached);
}

TEST_F(KeyBridge, SilentCallbacksTimeOutAndAreEnded) {
  keys->device_script.mode = Mode::Silent;
  keys->sign_script.mode = Mode::Silent;
  keys->unwrap_script.mode = Mode::Silent;
  auto slot = CallbackSlot::create(keys, kShort);
  CallbackSigner signer(slot, test_device_key());

  auto key = run_on(rt, slot->device_key(true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), CallError::TimedOut);
  auto signed_ = run_on(rt, signer.sign(SignPurpose::Register, {{1}}));
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error(), SignError::unavailable("the app did not answer in time"));
  auto unwrapped = run_on(rt, unwrap_call(slot));
  ASSERT_FALSE(unwrapped);
  EXPECT_EQ(unwrapped.error(), CallError::TimedOut);
  // One start each for device key, sign and unwrap; the matching end count shows that a time-out
  // also ends the callback's task.
  EXPECT_EQ(keys->started.load(), 3);
  EXPECT_EQ(keys->ended.load(), 3);
}

// Each wait is the caller's: a device-key wait is not cut short by the sign's and the
// other way round.
TEST_F(KeyBridge, EachOperationWaitsItsOwnTime) {
  // Answers arrive after 150 ms, between the 50 ms and 5 s waits, so the outcome shows which wait
  // was applied.
  keys->device_script = {Mode::Answer, 150ms};
  keys->sign_script = {Mode::Answer, 150ms};
  keys->sign_answer = {SignOutcome::Signed, {ByteBuf{der(70, 1)}}, std::nullopt};
  auto slot = CallbackSlot::create(keys, KeyTiming{5s, 50ms, 50ms, 2s});
  CallbackSigner signer(slot, test_device_key());
  EXPECT_TRUE(run_on(rt, slot->device_key(false)));
  EXPECT_EQ(run_on(rt, signer.sign(SignPurpose::Register, {{1}})).error(),
            SignError::unavailable("the app did not answer in time"));
  // The same callbacks with the two waits swapped: now the device key times out and the sign
  // succeeds.
  auto slow_sign = CallbackSlot::create(keys, KeyTiming{50ms, 5s, 50ms, 2s});
  CallbackSigner patient(slow_sign, test_device_key());
  EXPECT_FALSE(run_on(rt, slow_sign->device_key(false)));
  EXPECT_TRUE(run_on(rt, patient.sign(SignPurpose::Register, {{1}})));
}

TEST_F(KeyBridge, ACallbackThatFailsIsAFailedCall) {
  keys->device_script.mode = Mode::Throw;
  // The 5 ms delay makes this one throw later than the device-key call, yet well inside the 50 ms
  // wait, so the result is a failure and not a time-out.
  keys->sign_script = {Mode::Throw, 5ms};
  auto slot = CallbackSlot::create(keys, kShort);
  CallbackSigner signer(slot, test_device_key());
  auto key = run_on(rt, slot->device_key(true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), CallError::Failed);
  auto signed_ = run_on(rt, signer.sign(SignPurpose::Register, {{1}}));
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().text(), "the device key is not available: the platform key call failed");
}

// Several calls may be in flight; the slot does not serialise them: each answer here
// waits until both calls have reached the UI.
TEST_F(KeyBridge, CallsInFlightTogether) {
  keys->device_answer = {DeviceKeyState::Unavailable, std::nullopt, std::nullopt};
  // A slot that ran calls one after another would leave the first waiting for a second that cannot
  // start, until the 10 s wait ran out and the assertions failed.
  keys->answer_after_started = 2;
  auto slot = CallbackSlot::create(keys, KeyTiming{10s, 10s, 10s, 11s});
  // run_on blocks its thread until the call ends, so each call needs a thread of its own to
  // overlap with the other.
  auto one = [&](bool create) { return run_on(rt, slot->device_key(create)); };
  auto a = std::async(std::launch::async, one, false);
  auto b = std::async(std::launch::async, one, true);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->state, DeviceKeyState::Unavailable);
  EXPECT_EQ(keys->started.load(), 2);
}

}  // namespace keys_test
}  // namespace kivo::app
