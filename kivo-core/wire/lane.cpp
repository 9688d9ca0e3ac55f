#include "kivo-core/wire/lane.hpp"

namespace kivo::wire {

boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_header(net::RecvHalf& recv) {
  std::array<std::uint8_t, peer::FrameHeader::kSize> bytes{};
  auto r = co_await recv.read_exact(bytes);
  if (!r) co_return std::unexpected(WireError::net(std::move(r.error())));
  auto h = peer::FrameHeader::decode(bytes);
  if (!h) co_return std::unexpected(WireError::header(h.error()));
  co_return *h;
}

boost::asio::awaitable<WireResult<void>> write_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                          std::span<const std::uint8_t> payload) {
  const auto head = header.encode();
  auto w = co_await send.write_all(head);
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  w = co_await send.write_all(payload);
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  co_return WireResult<void>{};
}

boost::asio::awaitable<WireResult<void>> write_shared_lane_frame(net::SendHalf& send, const peer::FrameHeader& header,
                                                                 net::SharedBytes payload) {
  const auto head = header.encode();
  auto w = co_await send.write_all(head);
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  w = co_await send.write_shared(std::move(payload));
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  co_return WireResult<void>{};
}

}  // namespace kivo::wire
