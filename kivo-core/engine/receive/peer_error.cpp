/*
 * Turns an error frame's body into a TransferError: bounds its length, reads it whole, then
 * decodes it as CBOR, and a step that fails gives its own error instead.
 */
#include "kivo-core/engine/receive/peer_error.hpp"

#include <vector>

#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine::receive {

boost::asio::awaitable<TransferError> peer_error(net::RecvHalf& recv, peer::FrameHeader header) {
  // The sender chose this length and it sizes the buffer below, so it is checked before anything
  // is allocated; a length exactly at the limit still passes.
  if (header.wire_len > peer::kMaxErrorPayload) co_return TransferError::protocol("oversized error frame");
  std::vector<std::uint8_t> payload(header.wire_len);
  if (auto r = co_await recv.read_exact(payload); !r) co_return TransferError::from_net(r.error());
  auto decoded = codec::from_cbor<peer::PeerError>(payload);
  if (!decoded) co_return TransferError::protocol(decoded.error().text());
  co_return TransferError::peer(decoded->code);
}

}  // namespace kivo::engine::receive
