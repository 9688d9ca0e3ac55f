#include "testing/udp_shim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>
#include <vector>

#include "kivo-core/net/quic/probe.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
using asio::ip::udp;

struct UdpShim::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, udp::endpoint t, ShimFaults f)
      : strand(asio::make_strand(ex)), front(strand), back(strand), target(t), faults(f), rng(f.seed) {}

  asio::strand<asio::any_io_executor> strand;
  udp::socket front;  // faces the client
  udp::socket back;   // faces the target
  udp::endpoint target;
  udp::endpoint client;
  bool have_client = false;
  ShimFaults faults;
  std::atomic<bool> blocked{false};
  std::uint64_t from_client = 0;  // bytes forwarded to the target
  std::mt19937 rng;
  ShimCounts counts;

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // Sends one datagram through `out` with the configured faults.
  void pass(udp::socket& out, const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    if (blocked.load()) {
      ++counts.dropped;
      return;
    }
    if (chance(faults.drop)) {
      ++counts.dropped;
    } else {
      out.send_to(asio::buffer(data, len), to, 0, ec);
      ++counts.forwarded;
      if (chance(faults.duplicate)) {
        out.send_to(asio::buffer(data, len), to, 0, ec);
        ++counts.injected;
      }
    }
    if (chance(faults.garbage)) {
      std::vector<std::uint8_t> junk(std::uniform_int_distribution<std::size_t>(1, 1500)(rng));
      for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
      // Sometimes keep a real-looking first byte and connection id so the damage reaches
      // the connection rather than the header check.
      if (len > 20 && chance(0.5)) std::copy(data, data + 20, junk.begin());
      out.send_to(asio::buffer(junk), to, 0, ec);
      ++counts.injected;
    }
    if (len > 1 && chance(faults.truncate)) {
      out.send_to(asio::buffer(data, std::uniform_int_distribution<std::size_t>(1, len - 1)(rng)), to, 0, ec);
      ++counts.injected;
    }
  }

  asio::awaitable<void> client_to_target() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !front.is_open()) co_return;
      if (ec) continue;
      client = from;
      have_client = true;
      if (from_client + n > faults.block_after) {
        blocked.store(true);
      } else {
        from_client += n;
      }
      pass(back, target, buf.data(), n);
    }
  }

  asio::awaitable<void> target_to_client() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await back.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !back.is_open()) co_return;
      if (ec || !have_client) continue;
      pass(front, client, buf.data(), n);
    }
  }
};

UdpShim::UdpShim(const asio::any_io_executor& ex, udp::endpoint target, ShimFaults faults)
    : s_(std::make_shared<State>(ex, target, faults)) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (udp::socket* sock : {&s_->front, &s_->back}) {
    sock->open(udp::v4());
    sock->set_option(asio::socket_base::receive_buffer_size(8 << 20));
    sock->set_option(asio::socket_base::send_buffer_size(8 << 20));
    sock->bind({loopback, 0});
  }
  asio::co_spawn(s_->strand, s_->client_to_target(), asio::detached);
  asio::co_spawn(s_->strand, s_->target_to_client(), asio::detached);
}

UdpShim::~UdpShim() { stop(); }

void UdpShim::stop() {
  asio::post(s_->strand, [s = s_] {
    boost::system::error_code ec;
    s->front.close(ec);
    s->back.close(ec);
  });
}

udp::endpoint UdpShim::address() const { return s_->front.local_endpoint(); }

const ShimCounts& UdpShim::counts() const { return s_->counts; }

void UdpShim::block(bool blocked) { s_->blocked.store(blocked); }

DatagramCounter::DatagramCounter(const asio::any_io_executor& ex) : sock_(ex) {
  sock_.open(udp::v4());
  sock_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  sock_.non_blocking(true);
}

udp::endpoint DatagramCounter::address() const { return sock_.local_endpoint(); }

std::size_t DatagramCounter::count() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    udp::endpoint from;
    const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    ++count_;
    if (!net::quic::probe::is_probe(std::span(buf).first(n))) ++quic_count_;
  }
  return count_;
}

std::size_t DatagramCounter::quic_count() {
  count();
  return quic_count_;
}

}  // namespace kivo::testing
