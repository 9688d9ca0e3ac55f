#pragma once
// A peer that speaks the session framing by hand over a real QUIC connection, for tests
// of how the engine treats what arrives on the wire: crafted hellos and certificates,
// frames of unknown types, damaged or oversized frames, silence, error replies, data
// lanes. It runs its own endpoint on loopback, named by its device's transport key, that
// lets every peer in.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/net/node.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/wire/frame.hpp"
#include "kivo-core/wire/lane.hpp"
#include "kivo-proto/peer/control.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

// One connection of the raw peer with a bidirectional stream: the control stream (or a lane).
// Arguments are taken by value: GCC 12 may destroy a temporary bound to a reference
// parameter twice when the call is inside a co_await.
struct RawStream {
  net::Conn conn;
  std::unique_ptr<net::SendHalf> send;
  std::unique_ptr<net::RecvHalf> recv;

  boost::asio::awaitable<wire::WireResult<void>> send_message(peer::ControlMessage m);
  // Bytes as they are: a frame of one's own making, or part of one.
  boost::asio::awaitable<net::NetResult<void>> send_bytes(std::span<const std::uint8_t> bytes);
  // A length prefix and then the body as given (any bytes, not necessarily CBOR).
  boost::asio::awaitable<net::NetResult<void>> send_frame(std::span<const std::uint8_t> body);
  boost::asio::awaitable<wire::WireResult<wire::Incoming>> receive();
  // On a lane: a lane request, and one data frame of the answer (header and payload).
  boost::asio::awaitable<wire::WireResult<void>> send_request(peer::LaneRequest r);
  struct LaneFrame {
    peer::FrameHeader header;
    std::vector<std::uint8_t> payload;
  };
  boost::asio::awaitable<wire::WireResult<LaneFrame>> read_lane_frame();
  // The next message, skipping nothing: none on a failure or the end of the stream.
  boost::asio::awaitable<std::optional<peer::ControlMessage>> next_message();
  // Waits until the connection is closed; how it was closed.
  boost::asio::awaitable<net::NetError> closed() const;
};

class RawPeer {
 public:
  explicit RawPeer(TestDevice device);
  ~RawPeer();

  const TestDevice& device() const { return device_; }
  const net::Node& node() const { return node_; }
  // Where an engine dials it.
  engine::PeerAddr addr() const;

  // A Hello as a well-behaved dialling device sends it: version 1, this device's
  // certificate, the given session and replaces and this peer's instance id.
  peer::Hello hello(std::uint64_t session = 1, std::uint64_t replaces = 0) const;
  std::uint64_t instance = 0x5eed;

  // A connection to `to` with nothing sent yet.
  boost::asio::awaitable<net::NetResult<net::Conn>> connect(engine::PeerAddr to);
  // A connection to `to` and a fresh stream on it (which the other side sees once
  // something is sent on it).
  boost::asio::awaitable<net::NetResult<RawStream>> open(engine::PeerAddr to);
  // As a dialler: opens, sends the hello and reads the answer (a hello, or an error).
  struct Handshake {
    RawStream stream;
    peer::ControlMessage answer;
  };
  boost::asio::awaitable<net::NetResult<Handshake>> handshake(engine::PeerAddr to, peer::Hello mine);
  // The next connection dialled to this peer and the first stream opened on it; none
  // once the endpoint is closed or that connection fails.
  boost::asio::awaitable<std::optional<RawStream>> accept();
  // A new stream on a connection: a data lane.
  static boost::asio::awaitable<net::NetResult<RawStream>> open_lane(const net::Conn& conn);

  boost::asio::awaitable<void> close();

 private:
  TestDevice device_;
  net::Node node_;
};

}  // namespace kivo::testing
