#pragma once
// The error frame a sender answers a lane request with.

#include <boost/asio/awaitable.hpp>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/net/stream.hpp"
#include "kivo-proto/peer/lane.hpp"

namespace kivo::engine::receive {

// Reads the payload of an error frame whose header was just read: the peer's code as a
// Peer error, or a protocol error for an oversized (over peer::kMaxErrorPayload) or undecodable payload (the payload of
// an oversized one is left unread).
boost::asio::awaitable<TransferError> peer_error(net::RecvHalf& recv, peer::FrameHeader header);

}  // namespace kivo::engine::receive
