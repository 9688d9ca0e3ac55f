#pragma once
// The guest HTTP server: a TCP listener on the guest link's interface address that
// accepts at most 16 connections in all and 4 from one address, serves each as an
// HTTP/1 connection with keep-alive, and answers every request through a `GuestService`:
// `admit` before any body byte is read, the service's `reader` (when it gives one) handed
// the body so far each time more of it has come, then `handle` with the whole body.
//
// Per connection: the first request head must arrive within `header_wait` of the accept,
// a later one within `header_wait` of its first byte; every piece of a body within
// `body_piece_wait` of the one before (else 408 {"error":"ended"}); a body over its limit
// (2^chunk_log2 + 40 bytes for a PUT, 1 MiB otherwise) gives 413 {"error":"too_large"},
// at once when its declared length says so. A connection with no request being answered
// for more than `idle_after` since a request last began or ended is closed, looked at
// every `idle_tick`. After `GuestListener::close` (or when the listener is dropped) the
// listening socket closes and every connection is dropped at once, without another byte;
// after `end_keep_alive` connections serve no further request once their answer is sent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/net/guest_http/service.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::net::guest_http {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kMaxPerAddress = 4;
// The body limit of every method but PUT.
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;
// What sealing adds to a chunk: a 24-byte nonce and a 16-byte tag.
inline constexpr std::size_t kSealedChunkExtra = 40;

// The server's fixed waits; only tests change them.
struct ServerTiming {
  std::chrono::milliseconds header_wait{5000};
  std::chrono::milliseconds body_piece_wait{30000};
  std::chrono::milliseconds idle_tick{500};
  std::chrono::milliseconds idle_after{9999};
  std::chrono::milliseconds accept_pause{50};  // after an accept error
  // The clock the waits are measured on and its sleep.
  std::shared_ptr<const MonoClock> mono_clock = system_mono_clock();
  async::SleepUntil sleep_until = [](std::chrono::steady_clock::time_point t) { return async::sleep_until(t); };
};

struct ServerOptions {
  std::uint8_t chunk_log2 = 22;  // of the link's settings: the PUT body limit
  ServerTiming timing;
};

// The largest body taken for a request of this method.
std::size_t body_limit(std::string_view method, std::uint8_t chunk_log2);

// The connection counts of one accept loop.
class Conns : public std::enable_shared_from_this<Conns> {
 public:
  // Undoes one connection's count when dropped.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : conns_(std::move(o.conns_)), ip_(o.ip_) {}
    Guard& operator=(Guard&& o) noexcept {
      std::swap(conns_, o.conns_);
      std::swap(ip_, o.ip_);
      return *this;
    }
    ~Guard();

   private:
    friend class Conns;
    Guard(std::shared_ptr<Conns> conns, boost::asio::ip::address ip) : conns_(std::move(conns)), ip_(ip) {}
    std::shared_ptr<Conns> conns_;
    boost::asio::ip::address ip_;
  };

  static std::shared_ptr<Conns> create() { return std::shared_ptr<Conns>(new Conns()); }

  // Counts a new connection from the address, or none when 16 are open or the address
  // has 4.
  std::optional<Guard> count(const boost::asio::ip::address& ip);
  std::size_t total() const;
  std::size_t of(const boost::asio::ip::address& ip) const;

 private:
  Conns() = default;
  void release(const boost::asio::ip::address& ip);

  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_ip_;  // no entry without an open connection
};

// The idle clock of one connection.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Activity(std::shared_ptr<const MonoClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

  // A request begins or ends.
  void begin();
  void end();
  // No request being answered, and more than `after` since one last began or ended.
  bool idle(std::chrono::milliseconds after) const;

 private:
  void touch();
  std::uint64_t elapsed_ms() const;

  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> last_ms_{0};  // from start_ to the last begin or end
  const std::shared_ptr<const MonoClock> clock_;
  const Clock::time_point start_;
};

class GuestListener {
 public:
  // Binds a TCP listener on (ip, port chosen by the system) and starts its accept loop
  // on the executor; the system's error when it cannot bind or read its address back.
  static IoResult<GuestListener> bind(boost::asio::any_io_executor executor, boost::asio::ip::address_v4 ip,
                                      std::shared_ptr<GuestService> service, ServerOptions options = {});

  GuestListener(GuestListener&&) noexcept = default;
  GuestListener& operator=(GuestListener&&) noexcept = default;

  // The bound address: the interface's and the port the system chose.
  const Endpoint& local_address() const { return local_; }
  // Stops accepting and drops every connection. Harmless when repeated.
  void close();
  // From now on every answer closes its connection and a connection waiting for its next
  // request is closed, so that kept connections no longer fill an address's four; new
  // connections are still taken, each for one request. Harmless when repeated.
  void end_keep_alive();

 private:
  GuestListener(Endpoint local, std::unique_ptr<async::Watch<bool>> closed, std::unique_ptr<async::Watch<bool>> ending)
      : local_(local), closed_(std::move(closed)), ending_(std::move(ending)) {}

  Endpoint local_;
  std::unique_ptr<async::Watch<bool>> closed_;
  std::unique_ptr<async::Watch<bool>> ending_;
};

}  // namespace kivo::net::guest_http
