#include "kivo-core/net/stream.hpp"

namespace kivo::net {

boost::asio::awaitable<NetResult<void>> SendHalf::write_shared(SharedBytes data) {
  co_return co_await write_all(data.bytes);
}

boost::asio::awaitable<NetResult<void>> RecvHalf::read_exact(std::span<std::uint8_t> buf) {
  auto n = co_await read_full(buf);
  if (!n) co_return std::unexpected(n.error());
  if (*n < buf.size()) co_return std::unexpected(NetError::ended());
  co_return NetResult<void>{};
}

}  // namespace kivo::net
