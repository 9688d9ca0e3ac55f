/*
 * Lets a test take a session one step at a time, with failures during the exchange handed back as
 * values or empty optionals. A dial goes through connect, open_lane pairs a new stream with its
 * connection in a RawStream, and handshake adds one hello and one answer on top; accept builds the
 * same RawStream from the dialled side. Messages go through the wire helpers, while send_bytes and
 * send_frame skip the message encoding, so arbitrary bytes can reach the stream.
 */
#include "testing/raw_peer.hpp"

#include <stdexcept>

#include "kivo-proto/endian.hpp"
#include "testing/quic_fixtures.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

awaitable<wire::WireResult<void>> RawStream::send_message(peer::ControlMessage m) {
  co_return co_await wire::write_frame(*send, m);
}

awaitable<net::NetResult<void>> RawStream::send_bytes(std::span<const std::uint8_t> bytes) {
  co_return co_await send->write_all(bytes);
}

// The prefix is the body's length in four big-endian bytes: a body of 300 bytes is preceded by 00
// 00 01 2c. No size limit is applied, which is what lets a test send oversized frames.
awaitable<net::NetResult<void>> RawStream::send_frame(std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 4> prefix{};
  put_be(prefix.data(), static_cast<std::uint32_t>(body.size()));
  auto head = co_await send->write_all(prefix);
  if (!head) co_return head;
  co_return co_await send->write_all(body);
}

awaitable<wire::WireResult<wire::Incoming>> RawStream::receive() { co_return co_await wire::read_control(*recv); }

awaitable<wire::WireResult<void>> RawStream::send_request(peer::LaneRequest r) {
  co_return co_await wire::write_frame(*send, r);
}

awaitable<wire::WireResult<RawStream::LaneFrame>> RawStream::read_lane_frame() {
  auto header = co_await wire::read_lane_header(*recv);
  if (!header) co_return std::unexpected(header.error());
  // The payload is sized from the header first, because read_exact fills the span it is given.
  LaneFrame f{*header, std::vector<std::uint8_t>(header->wire_len)};
  auto body = co_await recv->read_exact(f.payload);
  if (!body) co_return std::unexpected(wire::WireError::net(body.error()));
  co_return f;
}

awaitable<std::optional<peer::ControlMessage>> RawStream::next_message() {
  auto in = co_await receive();
  // A failed read and a frame that carries no message look the same here; call receive() to tell
  // them apart.
  if (!in || !in->message()) co_return std::nullopt;
  co_return *in->message();
}

awaitable<net::NetError> RawStream::closed() const { co_return co_await conn.closed(); }

namespace {

net::Node bind_node(const TestDevice& d) {
  auto n = net::Node::bind(loopback_settings(d.number(), AllowList::everyone()));
  if (!n) throw std::runtime_error("raw peer: " + n.error().text());
  return *n;
}

}  // namespace

// bind_node reads the member device_, as the parameter has been moved from; device_ is declared
// before node_ and so is built first.
RawPeer::RawPeer(TestDevice device) : device_(std::move(device)), node_(bind_node(device_)) {}

RawPeer::~RawPeer() = default;

engine::PeerAddr RawPeer::addr() const { return engine::peer_addr(target_of(node_)); }

peer::Hello RawPeer::hello(std::uint64_t session, std::uint64_t replaces) const {
  peer::Hello h;
  h.cert = device_.cert();
  h.app_version = "raw test peer";
  h.instance = instance;
  h.session = session;
  h.replaces = replaces;
  return h;
}

awaitable<net::NetResult<net::Conn>> RawPeer::connect(engine::PeerAddr to) {
  // The dial awaitable is made in its own statement, which keeps the temporary target out of the
  // co_await expression.
  auto dialling = node_.dial(engine::dial_target(to));
  co_return co_await std::move(dialling);
}

awaitable<net::NetResult<RawStream>> RawPeer::open(engine::PeerAddr to) {
  auto c = co_await connect(std::move(to));
  if (!c) co_return std::unexpected(c.error());
  co_return co_await open_lane(*c);
}

namespace {

// Sends the hello and reads what comes back.
awaitable<std::optional<peer::ControlMessage>> answer_to(RawStream& s, peer::Hello mine) {
  peer::ControlMessage m(std::move(mine));
  auto w = co_await s.send_message(std::move(m));
  if (!w) co_return std::nullopt;
  co_return co_await s.next_message();
}

}  // namespace

awaitable<net::NetResult<RawPeer::Handshake>> RawPeer::handshake(engine::PeerAddr to, peer::Hello mine) {
  auto s = co_await open(std::move(to));
  if (!s) co_return std::unexpected(s.error());
  auto answer = co_await answer_to(*s, std::move(mine));
  // A failed send, a failed read and a frame without a message all end up as this one error.
  if (!answer) co_return std::unexpected(net::NetError::lost("no answer"));
  co_return Handshake{std::move(*s), std::move(*answer)};
}

// Each call uses up one incoming connection, even one that fails, so a test that expects failures
// has to call again.
awaitable<std::optional<RawStream>> RawPeer::accept() {
  auto in = co_await node_.accept();
  if (!in) co_return std::nullopt;
  auto c = co_await in->finish();
  if (!c) co_return std::nullopt;
  auto s = co_await c->accept();
  if (!s) co_return std::nullopt;
  co_return RawStream{*c, std::move(s->send), std::move(s->recv)};
}

awaitable<net::NetResult<RawStream>> RawPeer::open_lane(const net::Conn& conn) {
  auto s = co_await conn.open();
  if (!s) co_return std::unexpected(s.error());
  co_return RawStream{conn, std::move(s->send), std::move(s->recv)};
}

awaitable<void> RawPeer::close() { co_await node_.close(); }

}  // namespace kivo::testing
