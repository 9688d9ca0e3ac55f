#pragma once
// Key callbacks that a test scripts: each operation answers with its scripted answer
// (after an optional delay), stays silent until it is cancelled, or throws. Every call
// is recorded, and each callback frame counts its end, so a test can see that a call
// that gave up also ended the callback's task.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo-core/util/timer.hpp"
#include "kivo-ffi/app/keys/callbacks.hpp"

namespace kivo::app::testing {

enum class Mode { Answer, Silent, Throw };

struct Script {
  Mode mode = Mode::Answer;
  std::chrono::milliseconds delay{0};
};

class ScriptedKeys final : public KeyCallbacks {
  template <class F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard lk(mutex_);
    return f();
  }

 public:
  // What each operation does; set before the calls.
  Script device_script, sign_script, wrap_script, unwrap_script;
  DeviceKeyAnswer device_answer{DeviceKeyState::Missing, std::nullopt, std::nullopt};
  SignAnswer sign_answer{SignOutcome::Failed, {}, std::nullopt};
  // When set, the sign's answer for a request (in place of sign_answer).
  std::function<SignAnswer(const SignRequest&)> sign_fn;
  // The wrap's answer for a plain value; by default Ok with "w:" and the value reversed.
  std::function<SecretAnswer(const SecretBytes&)> wrap_answer = [](const SecretBytes& plain) {
    std::vector<std::uint8_t> out{'w', ':'};
    out.insert(out.end(), plain.span().rbegin(), plain.span().rend());
    return SecretAnswer{SecretOutcome::Ok, SecretBytes(std::move(out)), std::nullopt};
  };
  SecretAnswer unwrap_answer{SecretOutcome::Failed, std::nullopt, std::nullopt};
  // When set, the unwrap's answer for a wrapped value (in place of unwrap_answer).
  std::function<SecretAnswer(const SecretBytes&)> unwrap_fn;

  // When set, every answer waits until this many calls have started.
  int answer_after_started = 0;

  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  std::vector<bool> creates() const { return locked([&] { return creates_; }); }
  std::vector<SignRequest> sign_requests() const { return locked([&] { return sign_requests_; }); }
  std::vector<SecretBytes> wrapped() const { return locked([&] { return wrapped_; }); }
  // Every call as it began ("device_key(false)", "unwrap", "wrap", "sign") and, once its
  // answer was given, the same with " answered".
  std::vector<std::string> log() const { return locked([&] { return log_; }); }

  // For a test that changes the answer while calls may run.
  void set_device_answer(DeviceKeyAnswer a) {
    locked([&] { device_answer = std::move(a); });
  }
  void set_sign_fn(std::function<SignAnswer(const SignRequest&)> f) {
    locked([&] { sign_fn = std::move(f); });
  }

  // The inverse of the default wrap.
  static SecretAnswer unwrap_of_default(const SecretBytes& wrapped) {
    auto b = wrapped.span();
    if (b.size() < 2 || b[0] != 'w' || b[1] != ':') return SecretAnswer{SecretOutcome::Failed, std::nullopt, "not ours"};
    std::vector<std::uint8_t> out(b.rbegin(), b.rend() - 2);
    return SecretAnswer{SecretOutcome::Ok, SecretBytes(std::move(out)), std::nullopt};
  }

  boost::asio::awaitable<DeviceKeyAnswer> device_key(bool create) override {
    Frame f(*this);
    const std::string name = create ? "device_key(true)" : "device_key(false)";
    locked([&] {
      creates_.push_back(create);
      log_.push_back(name);
    });
    co_await play(device_script);
    note(name + " answered");
    co_return locked([&] { return device_answer; });
  }

  boost::asio::awaitable<SignAnswer> sign(SignRequest request) override {
    Frame f(*this);
    locked([&] {
      sign_requests_.push_back(request);
      log_.push_back("sign");
    });
    co_await play(sign_script);
    note("sign answered");
    co_return locked([&] { return sign_fn ? sign_fn(request) : sign_answer; });
  }

  boost::asio::awaitable<SecretAnswer> wrap(SecretBytes plain) override {
    Frame f(*this);
    locked([&] {
      wrapped_.push_back(plain);
      log_.push_back("wrap");
    });
    co_await play(wrap_script);
    note("wrap answered");
    co_return wrap_answer(plain);
  }

  boost::asio::awaitable<SecretAnswer> unwrap(SecretBytes wrapped) override {
    Frame f(*this);
    note("unwrap");
    co_await play(unwrap_script);
    note("unwrap answered");
    co_return unwrap_fn ? unwrap_fn(wrapped) : unwrap_answer;
  }

 private:
  struct Frame {
    explicit Frame(ScriptedKeys& k) : keys(k) { ++keys.started; }
    ~Frame() { ++keys.ended; }
    ScriptedKeys& keys;
  };

  void note(std::string entry) {
    locked([&] { log_.push_back(std::move(entry)); });
  }

  boost::asio::awaitable<void> play(Script s) {
    while (started.load() < answer_after_started) co_await async::sleep_for(std::chrono::milliseconds(1));
    if (s.delay.count() > 0) co_await async::sleep_for(s.delay);
    switch (s.mode) {
      case Mode::Answer: co_return;
      case Mode::Silent: co_await async::sleep_for(std::chrono::hours(1)); co_return;
      case Mode::Throw: throw std::runtime_error("the bridge lost the answer");
    }
  }

  mutable std::mutex mutex_;
  std::vector<bool> creates_;
  std::vector<SignRequest> sign_requests_;
  std::vector<SecretBytes> wrapped_;
  std::vector<std::string> log_;
};

}  // namespace kivo::app::testing
