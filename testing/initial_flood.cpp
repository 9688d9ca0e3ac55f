#include "testing/initial_flood.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <stdexcept>

#include "kivo-core/net/quic/connection.hpp"
#include "testing/quic_fixtures.hpp"

namespace kivo::testing {

namespace asio = boost::asio;

namespace {

// A host that only keeps the first datagram a connection writes.
class Capture final : public net::quic::Host {
 public:
  bool transmit(net::quic::Connection&, std::span<const std::uint8_t> batch, std::size_t segment) override {
    if (first.empty()) first.assign(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(segment, batch.size())));
    return true;
  }
  std::span<std::uint8_t> tx_buffer() override { return buf_; }
  void add_cid(net::quic::Connection&, const ngtcp2_cid&) override {}
  void remove_cid(net::quic::Connection&, const ngtcp2_cid&) override {}
  void wants_write(net::quic::Connection&) override {}
  void screen(net::quic::Connection&) override {}

  Datagram first;

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(66 * 1500);
};

}  // namespace

std::vector<Datagram> genuine_initials(std::size_t n, const TransportKey& to) {
  asio::io_context io;
  auto id = net::quic::TlsIdentity::make(test_seed(200));
  if (!id) throw std::runtime_error(id.error().text());
  std::vector<Datagram> out;
  out.reserve(n);
  net::quic::Connection::Candidate c;
  c.remote = {asio::ip::make_address_v4("127.0.0.1"), 9};
  for (std::size_t i = 0; i < n; ++i) {
    auto host = std::make_shared<Capture>();
    auto conn = net::quic::Connection::client({host, nullptr, io.get_executor(), *id, net::QuicConfig{}, i + 1}, to, {c});
    if (!conn) throw std::runtime_error(conn.error().text());
    (*conn)->write(net::quic::timestamp());
    if (host->first.empty()) throw std::runtime_error("the client wrote no Initial");
    out.push_back(std::move(host->first));
    (*conn)->abort(0, "");
  }
  return out;
}

Datagram random_initial(std::mt19937_64& rng) {
  Datagram d(1200);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  d[0] = static_cast<std::uint8_t>(0xc0 | (d[0] & 0x0f));  // long header, Initial
  d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;                   // version 1
  d[5] = 16;                                                // destination id
  d[22] = 16;                                               // source id
  d[39] = 0;                                                // no token
  const std::size_t rest = d.size() - 42;                   // the length field ends at 42
  d[40] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  d[41] = static_cast<std::uint8_t>(rest);
  return d;
}

InitialFlood::InitialFlood(asio::ip::udp::endpoint to, double rate, std::chrono::milliseconds limit,
                           std::vector<Datagram> replayed)
    : replayed_(std::move(replayed)), thread_([this, to, rate, limit] { run(to, rate, limit); }) {}

InitialFlood::~InitialFlood() { stop(); }

void InitialFlood::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void InitialFlood::run(asio::ip::udp::endpoint to, double rate, std::chrono::milliseconds limit) {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  sock.open(to.protocol());
  sock.non_blocking(true);
  std::mt19937_64 rng(0x5eed);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= limit) break;
    // Catch up with the rate, then sleep a little.
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate);
    for (; n < due && !stop_; ++n) {
      boost::system::error_code ec;
      if (replayed_.empty()) {
        sock.send_to(asio::buffer(random_initial(rng)), to, 0, ec);
      } else {
        sock.send_to(asio::buffer(replayed_[n % replayed_.size()]), to, 0, ec);
      }
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  running_ = false;
}

}  // namespace kivo::testing
