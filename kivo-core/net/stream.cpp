#include "kivo-core/net/stream.hpp"

namespace kivo::net {

boost::asio::awaitable<NetResult<void>> SendHalf::write_shared(SharedBytes data) {
  co_return co_await write_all(data.bytes);
}

boost::asio::awaitable<NetResult<void>> SendHalf::write_head_shared(std::span<const std::uint8_t> head,
                                                                   SharedBytes data) {
  auto w = co_await write_all(head);
  if (!w) co_return w;
  co_return co_await write_shared(std::move(data));
}

boost::asio::awaitable<NetResult<void>> RecvHalf::read_head_body(std::span<std::uint8_t> head,
                                                                const BodyFor& body_for) {
  auto r = co_await read_exact(head);
  if (!r) co_return r;
  const auto body = body_for(head);
  if (body.empty()) co_return NetResult<void>{};
  co_return co_await read_exact(body);
}

boost::asio::awaitable<NetResult<void>> RecvHalf::read_exact(std::span<std::uint8_t> buf) {
  auto n = co_await read_full(buf);
  if (!n) co_return std::unexpected(n.error());
  if (*n < buf.size()) co_return std::unexpected(NetError::ended());
  co_return NetResult<void>{};
}

}  // namespace kivo::net
