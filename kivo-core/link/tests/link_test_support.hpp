#pragma once
// Shared pieces of the server link's tests: a runtime and an account server per test,
// clients made against it, a test token, and short call options.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo-core/link/client.hpp"
#include "testing/account_server.hpp"
#include "testing/async_support.hpp"

namespace kivo::link::test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using kivo::testing::AccountServer;
using kivo::testing::Reply;
using kivo::testing::Step;

// Options with short waits: 100 ms doubling to 800 ms, a 2 s rate-limit cap and request time-out.
inline ClientOptions quick_options() {
  ClientOptions o;
  o.initial_backoff = 100ms;
  o.max_backoff = 800ms;
  o.retry_after_cap = 2s;
  o.request_timeout = 2s;
  o.max_attempts = 4;
  return o;
}

inline SessionToken test_token() {
  SessionToken t;
  for (std::size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
  return t;
}

// The waits a client's retries ask for, recorded and not waited.
class RecordedWaits {
 public:
  async::SleepFor fn() const {
    return [s = state_](async::Clock::duration d) { return record(s, d); };
  }
  std::vector<std::chrono::milliseconds> taken() const {
    std::lock_guard lk(state_->mutex);
    return state_->waits;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
  };
  static boost::asio::awaitable<void> record(std::shared_ptr<State> s, async::Clock::duration d) {
    std::lock_guard lk(s->mutex);
    s->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_return;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LinkTest : public kivo::testing::RuntimeFixture {
 protected:
  // A client of the server's https listener that trusts the server's CA.
  ServerClient client(ClientOptions o = quick_options(), ClientSeams seams = {}) {
    return make(server.https_url(), TlsRoots::custom({server.ca_der()}), o, std::move(seams));
  }
  ServerClient make(const std::string& base, const TlsRoots& roots, ClientOptions o = quick_options(),
                    ClientSeams seams = {}, bool opt_in = false) {
    auto c = ServerClient::with_plain_http(rt.executor(), base, roots, o, opt_in, std::move(seams));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }
  template <class T>
  T run(awaitable<T> a) {
    return kivo::testing::run_on(rt, std::move(a));
  }

  AccountServer server;
};

}  // namespace kivo::link::test
