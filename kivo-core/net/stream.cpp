/*
 * Default shared and batched operations for stream halves that supply only the basic ones. Writes
 * pass down from frames to head and data to write_all, and reads go through read_exact to
 * read_full. The first failure ends an operation, and bytes already written or read are not taken
 * back.
 */
#include "kivo-core/net/stream.hpp"

namespace kivo::net {

boost::asio::awaitable<NetResult<void>> SendHalf::write_shared(SharedBytes data) {
  // data lives in this coroutine's frame, so its owner holds the bytes until write_all is done.
  co_return co_await write_all(data.bytes);
}

boost::asio::awaitable<NetResult<void>> SendHalf::write_head_shared(std::span<const std::uint8_t> head,
                                                                   SharedBytes data) {
  auto w = co_await write_all(head);
  if (!w) co_return w;
  // A virtual call: a half that overrides only write_shared has its version used here too.
  co_return co_await write_shared(std::move(data));
}

boost::asio::awaitable<NetResult<void>> SendHalf::write_frames_shared(std::vector<SharedFrame> frames) {
  for (auto& f : frames) {
    SharedBytes data = std::move(f.data);
    auto w = co_await write_head_shared(f.head, std::move(data));
    if (!w) co_return w;
  }
  co_return NetResult<void>{};
}

boost::asio::awaitable<NetResult<void>> RecvHalf::read_head_body(std::span<std::uint8_t> head,
                                                                const BodyFor& body_for) {
  auto r = co_await read_exact(head);
  if (!r) co_return r;
  // Called only once the head is completely filled.
  const auto body = body_for(head);
  if (body.empty()) co_return NetResult<void>{};
  co_return co_await read_exact(body);
}

boost::asio::awaitable<NetResult<std::size_t>> RecvHalf::read_frames(std::span<std::uint8_t> heads,
                                                                    std::size_t head_size, const FrameFor& pick) {
  // Guards the division; leftover bytes of heads stay unused, so 20 bytes with head_size 8 allow 2
  // frames.
  const std::size_t count = head_size == 0 ? 0 : heads.size() / head_size;
  for (std::size_t k = 0; k < count; ++k) {
    const auto head = heads.subspan(k * head_size, head_size);
    auto r = co_await read_exact(head);
    if (!r) co_return std::unexpected(r.error());
    const FramePick p = pick(k, head);
    if (!p.body.empty()) {
      auto b = co_await read_exact(p.body);
      if (!b) co_return std::unexpected(b.error());
    }
    if (!p.more) co_return k + 1;
  }
  co_return count;
}

boost::asio::awaitable<NetResult<void>> RecvHalf::read_exact(std::span<std::uint8_t> buf) {
  auto n = co_await read_full(buf);
  if (!n) co_return std::unexpected(n.error());
  // A short count without an error means the peer finished the stream. An empty buffer succeeds.
  if (*n < buf.size()) co_return std::unexpected(NetError::ended());
  co_return NetResult<void>{};
}

}  // namespace kivo::net
