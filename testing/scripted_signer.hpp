#pragma once
// A device signer whose next answers a test scripts: sign as asked, give a chosen number
// of signatures, be cancelled by the user, or fail. It signs with a software device key
// and records every request (purpose, number of messages).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kivo-core/identity/software_signer.hpp"

namespace kivo::testing {

class ScriptedSigner final : public DeviceSigner {
 public:
  struct Act {
    enum class Kind { Sign, Count, Cancel, Fail };
    Kind kind = Kind::Sign;
    std::size_t count = 0;  // Count: the number of signatures given (the first repeated past the messages)
    std::string text;       // Fail: the failure's text

    static Act sign() { return {}; }
    static Act count_of(std::size_t n) { return {Kind::Count, n, {}}; }
    static Act cancel() { return {Kind::Cancel, 0, {}}; }
    static Act fail(std::string text) { return {Kind::Fail, 0, std::move(text)}; }
  };
  struct Call {
    SignPurpose purpose = SignPurpose::Register;
    std::size_t messages = 0;
  };

  explicit ScriptedSigner(SoftwareDeviceSigner inner) : inner_(std::move(inner)) {}

  // Queues answers for the next requests; without a script every request is signed.
  void script(std::vector<Act> acts) {
    std::lock_guard lk(mu_);
    for (auto& a : acts) acts_.push_back(std::move(a));
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  const SoftwareDeviceSigner& software() const { return inner_; }

  DeviceKey device_key() const override { return inner_.device_key(); }

  boost::asio::awaitable<SignResult> sign(SignPurpose purpose, SignMessages messages) override {
    Act act;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({purpose, messages.size()});
      if (!acts_.empty()) {
        act = std::move(acts_.front());
        acts_.pop_front();
      }
    }
    switch (act.kind) {
      case Act::Kind::Cancel: co_return std::unexpected(SignError::cancelled());
      case Act::Kind::Fail: co_return std::unexpected(SignError::failed(act.text));
      case Act::Kind::Sign:
      case Act::Kind::Count: break;
    }
    std::vector<EcdsaSignature> out;
    for (const auto& m : messages) {
      auto s = inner_.sign_now(m);
      if (!s) co_return std::unexpected(SignError::failed(s.error().text()));
      out.push_back(std::move(*s));
    }
    if (act.kind == Act::Kind::Count) {
      while (out.size() > act.count) out.pop_back();
      while (out.size() < act.count && !out.empty()) out.push_back(out.front());
    }
    co_return out;
  }

 private:
  SoftwareDeviceSigner inner_;
  mutable std::mutex mu_;
  std::deque<Act> acts_;
  std::vector<Call> calls_;
};

}  // namespace kivo::testing
