#include "kivo-core/wire/lane.hpp"

#include <array>
#include <optional>

namespace kivo::wire {

boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_header(net::RecvHalf& recv) {
  std::array<std::uint8_t, peer::FrameHeader::kSize> bytes{};
  auto r = co_await recv.read_exact(bytes);
  if (!r) co_return std::unexpected(WireError::net(std::move(r.error())));
  auto h = peer::FrameHeader::decode(bytes);
  if (!h) co_return std::unexpected(WireError::header(h.error()));
  co_return *h;
}

boost::asio::awaitable<WireResult<peer::FrameHeader>> read_lane_frame(net::RecvHalf& recv,
                                                                      const PayloadFor& body_for) {
  std::array<std::uint8_t, peer::FrameHeader::kSize> bytes{};
  std::optional<peer::FrameHeader> header;
  std::optional<peer::FrameHeaderError> bad;
  const net::RecvHalf::BodyFor pick = [&](std::span<const std::uint8_t> head) -> std::span<std::uint8_t> {
    auto h = peer::FrameHeader::decode(head.first<peer::FrameHeader::kSize>());
    if (!h) {
      bad = h.error();
      return {};
    }
    header = *h;
    return body_for(*header);
  };
  auto r = co_await recv.read_head_body(bytes, pick);
  if (!r) co_return std::unexpected(WireError::net(std::move(r.error())));
  if (bad) co_return std::unexpected(WireError::header(*bad));
  co_return *header;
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
  auto w = co_await send.write_head_shared(head, std::move(payload));
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  co_return WireResult<void>{};
}

}  // namespace kivo::wire
