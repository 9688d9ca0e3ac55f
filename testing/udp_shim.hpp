#pragma once
// A UDP shim between a client and a target on loopback. The client sends to the shim's
// address; the shim forwards to the target and sends the target's answers back to the
// client, losing, repeating, damaging or cutting a share of the datagrams in each
// direction (from a seeded generator, so a run can be repeated).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace kivo::testing {

struct ShimFaults {
  double drop = 0;       // share of datagrams lost
  double duplicate = 0;  // share sent twice (the copy is a replay)
  double garbage = 0;    // share followed by a datagram of random bytes
  double truncate = 0;   // share followed by a cut copy of themselves
  std::uint32_t seed = 1;
  // Bytes from the client forwarded before the shim blocks (see UdpShim::block).
  std::uint64_t block_after = std::numeric_limits<std::uint64_t>::max();
};

struct ShimCounts {
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> injected{0};
};

class UdpShim {
 public:
  UdpShim(const boost::asio::any_io_executor& ex, boost::asio::ip::udp::endpoint target, ShimFaults faults);
  ~UdpShim();
  // Where the client sends.
  boost::asio::ip::udp::endpoint address() const;
  const ShimCounts& counts() const;
  // While blocked, every datagram is lost both ways, as behind a firewall that drops them.
  void block(bool blocked);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A bound UDP socket that only counts what arrives.
class DatagramCounter {
 public:
  explicit DatagramCounter(const boost::asio::any_io_executor& ex);
  boost::asio::ip::udp::endpoint address() const;
  // Datagrams that have arrived so far (reads what is waiting without blocking).
  std::size_t count();
  // Of those, the ones that were not path probes.
  std::size_t quic_count();

 private:
  boost::asio::ip::udp::socket sock_;
  std::size_t count_ = 0;
  std::size_t quic_count_ = 0;
};

}  // namespace kivo::testing
