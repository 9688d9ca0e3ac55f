#pragma once
// Data frames on a lane: a 24-byte header, then wire_len bytes of payload. A lane's
// requests are frames of frame.hpp (write_frame, read_body, decode_lane_request).

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <vector>

#include "kivo-core/net/stream.hpp"
#include "kivo-core/wire/error.hpp"
#include "kivo-proto/peer/lane.hpp"

namespace kivo::wire {

// Reads the next 24 bytes as a frame header: Net when the lane ends or fails first,
// Header when they do not decode. The payload is the caller's to read.
boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_header(net::RecvHalf& recv);

// Reads the next frame header and, in the same read of the stream, its payload into the
// buffer that `body_for` picks from the decoded header (an empty span: nothing more is
// read, the payload, if any, stays the caller's to read). Errors as read_lane_header;
// a payload cut short by the lane's end is Net Ended. body_for runs where the stream
// reads (the connection's thread for QUIC): it must be quick and must not block.
using PayloadFor = std::function<std::span<std::uint8_t>(const peer::FrameHeader&)>;
boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_frame(net::RecvHalf& recv,
                                                                      const PayloadFor& body_for);

// Reads up to `count` frames one after another in one read of the stream, as
// read_lane_frame reads one: `pick` chooses each payload's buffer from its header and
// says whether another frame follows in this batch. Gives the headers read (the last
// one's payload unread when its pick gave none). A header that does not decode fails
// the batch with Header; `pick` runs where the stream reads, as body_for does.
struct PayloadPick {
  std::span<std::uint8_t> payload;
  bool more = false;
};
using PayloadsFor = std::function<PayloadPick(std::size_t index, const peer::FrameHeader&)>;
boost::asio::awaitable<WireResult<std::vector<peer::FrameHeader>>> read_lane_frames(net::RecvHalf& recv,
                                                                                    std::size_t count,
                                                                                    const PayloadsFor& pick);

// Writes the header, then the payload (a second write, also when empty). The caller
// sets wire_len to the payload's length.
boost::asio::awaitable<WireResult<void>> write_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                          std::span<const std::uint8_t> payload);
// As above, the payload handed to the stream to keep (SendHalf::write_shared) rather
// than copied; the header is copied as usual, both in one write_head_shared.
boost::asio::awaitable<WireResult<void>> write_shared_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                                 net::SharedBytes payload);
// A frame's header with the payload the stream may keep.
struct SharedLaneFrame {
  peer::FrameHeader header;
  net::SharedBytes payload;
};
// Writes the frames in order as write_shared_lane_frame does, in one write_frames_shared.
boost::asio::awaitable<WireResult<void>> write_shared_lane_frames(net::SendHalf& send,
                                                                  std::vector<SharedLaneFrame> frames);

}  // namespace kivo::wire
