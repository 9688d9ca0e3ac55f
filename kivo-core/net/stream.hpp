#pragma once
// The two halves of a bidirectional stream, as the framing and lanes see them. The QUIC
// layer implements them over its streams; tests implement them over memory.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kivo-core/net/error.hpp"

namespace kivo::net {

template <class T>
using NetResult = std::expected<T, NetError>;

// Bytes a stream may keep after the write returns instead of copying them: `owner` keeps
// `bytes` alive and unchanged until the stream lets go of it (once the peer acknowledged
// them, or the stream ended). Hand a coroutine a named SharedBytes, moved: GCC 12 lets go
// of the owner of a braced temporary passed straight into a coroutine call while the
// callee still uses the bytes.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// One frame of a batch write: its head (copied) and its payload, kept as write_shared
// keeps bytes. The head's bytes stay the caller's until the write returns.
struct SharedFrame {
  std::span<const std::uint8_t> head;
  SharedBytes data;
};

class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // Writes every byte in order, waiting while flow control holds them back. Reset when
  // the peer stopped the stream; the connection's error when it is gone.
  virtual boost::asio::awaitable<NetResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // As write_all, but the stream may send the bytes from where they are, holding the
  // owner until they are acknowledged (the QUIC stream does for large writes). Halves
  // that cannot keep them copy them as write_all does.
  virtual boost::asio::awaitable<NetResult<void>> write_shared(SharedBytes data);
  // Writes `head` (copied), then `data` as write_shared does. The QUIC stream does both
  // in one visit to its connection.
  virtual boost::asio::awaitable<NetResult<void>> write_head_shared(std::span<const std::uint8_t> head,
                                                                    SharedBytes data);
  // Writes the frames in order, each as write_head_shared does. The QUIC stream writes
  // the whole batch in one visit to its connection.
  virtual boost::asio::awaitable<NetResult<void>> write_frames_shared(std::vector<SharedFrame> frames);
  // Ends the stream after what was written; fails when already finished or reset.
  virtual NetResult<void> finish() = 0;
  // Abandons the stream with an application error code.
  virtual void reset(std::uint64_t code) = 0;
};

class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // Fills the buffer unless the stream finishes first; gives the number of bytes that
  // arrived (less than the buffer only when the peer finished the stream, 0 at a clean
  // end). Reset when the peer reset the stream; the connection's error when it is gone.
  virtual boost::asio::awaitable<NetResult<std::size_t>> read_full(std::span<std::uint8_t> buf) = 0;
  // Tells the peer to stop sending.
  virtual void stop(std::uint64_t code) = 0;

  // Where a frame's body goes, picked from its head; an empty span reads no body.
  using BodyFor = std::function<std::span<std::uint8_t>(std::span<const std::uint8_t> head)>;
  // Fills `head` exactly, then exactly the body that `body_for` picks from it; a stream
  // that finishes first gives Ended. The QUIC stream does both in one visit to its
  // connection and calls body_for there, so it must be quick and must not block.
  virtual boost::asio::awaitable<NetResult<void>> read_head_body(std::span<std::uint8_t> head,
                                                                 const BodyFor& body_for);

  // One frame of a batch read, picked from its head: where its body goes (empty: none
  // is read) and whether the batch goes on with another frame.
  struct FramePick {
    std::span<std::uint8_t> body;
    bool more = false;
  };
  using FrameFor = std::function<FramePick(std::size_t index, std::span<const std::uint8_t> head)>;
  // Reads frames in order as read_head_body does, frame k's head into the k-th
  // `head_size` bytes of `heads`, until those are full or a pick says no more; gives the
  // number of frames read. A failure loses the frames the batch read before it. The QUIC
  // stream reads the batch in one visit to its connection, with the same rules for
  // `pick` as for body_for.
  virtual boost::asio::awaitable<NetResult<std::size_t>> read_frames(std::span<std::uint8_t> heads,
                                                                     std::size_t head_size, const FrameFor& pick);

  // Fills the whole buffer; a stream that finishes first gives Ended.
  boost::asio::awaitable<NetResult<void>> read_exact(std::span<std::uint8_t> buf);
};

struct StreamPair {
  std::unique_ptr<SendHalf> send;
  std::unique_ptr<RecvHalf> recv;
};

}  // namespace kivo::net
