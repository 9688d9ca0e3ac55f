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

boost::asio::awaitable<WireResult<std::vector<peer::FrameHeader>>> read_lane_frames(net::RecvHalf& recv,
                                                                                    std::size_t count,
                                                                                    const PayloadsFor& pick) {
  constexpr std::size_t kSize = peer::FrameHeader::kSize;
  std::vector<std::uint8_t> heads(count * kSize);
  std::vector<peer::FrameHeader> headers;
  headers.reserve(count);
  std::optional<peer::FrameHeaderError> bad;
  const net::RecvHalf::FrameFor frame_for = [&](std::size_t k,
                                                std::span<const std::uint8_t> head) -> net::RecvHalf::FramePick {
    auto h = peer::FrameHeader::decode(head.first<kSize>());
    if (!h) {
      bad = h.error();
      return {};
    }
    headers.push_back(*h);
    const PayloadPick p = pick(k, *h);
    return {p.payload, p.more};
  };
  auto r = co_await recv.read_frames(heads, kSize, frame_for);
  if (!r) co_return std::unexpected(WireError::net(std::move(r.error())));
  if (bad) co_return std::unexpected(WireError::header(*bad));
  co_return headers;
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

boost::asio::awaitable<WireResult<void>> write_shared_lane_frames(net::SendHalf& send,
                                                                  std::vector<SharedLaneFrame> frames) {
  std::vector<std::array<std::uint8_t, peer::FrameHeader::kSize>> heads;
  heads.reserve(frames.size());
  std::vector<net::SharedFrame> out;
  out.reserve(frames.size());
  for (auto& f : frames) {
    heads.push_back(f.header.encode());
    out.push_back(net::SharedFrame{heads.back(), std::move(f.payload)});
  }
  auto w = co_await send.write_frames_shared(std::move(out));
  if (!w) co_return std::unexpected(WireError::net(std::move(w.error())));
  co_return WireResult<void>{};
}

}  // namespace kivo::wire
