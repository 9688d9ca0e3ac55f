#pragma once
// Data frames on a lane: a 24-byte header, then wire_len bytes of payload. A lane's
// requests are frames of frame.hpp (write_frame, read_body, decode_lane_request).

#include <boost/asio/awaitable.hpp>

#include <span>

#include "kivo-core/net/stream.hpp"
#include "kivo-core/wire/error.hpp"
#include "kivo-proto/peer/lane.hpp"

namespace kivo::wire {

// Reads the next 24 bytes as a frame header: Net when the lane ends or fails first,
// Header when they do not decode. The payload is the caller's to read.
boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_header(net::RecvHalf& recv);

// Writes the header, then the payload (a second write, also when empty). The caller
// sets wire_len to the payload's length.
boost::asio::awaitable<WireResult<void>> write_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                          std::span<const std::uint8_t> payload);
// As above, the payload handed to the stream to keep (SendHalf::write_shared) rather
// than copied; the header is copied as usual.
boost::asio::awaitable<WireResult<void>> write_shared_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                                 net::SharedBytes payload);

}  // namespace kivo::wire
