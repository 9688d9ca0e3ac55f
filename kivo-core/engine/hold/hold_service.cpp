#include "kivo-core/engine/hold/hold_service.hpp"

#include <algorithm>
#include <cstring>

namespace kivo::engine {

std::string HoldError::text() const {
  switch (kind) {
    case Kind::Unreachable: return "the hold store is unreachable: " + detail;
    case Kind::QuotaExceeded: return "hold quota exceeded";
    case Kind::Expired: return "the hold expired";
    case Kind::Gone: return "the hold is gone";
    case Kind::NotContact: return "not a connected contact";
    case Kind::Conflict: return "hold state conflict: " + detail;
    case Kind::Refused: return "hold request refused: " + detail;
  }
  return "the hold store is unreachable: " + detail;
}

boost::asio::awaitable<HoldResult<std::size_t>> HoldBody::read_into(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  while (!rest_ || rest_at_ >= rest_->size()) {
    rest_.reset();
    auto next = co_await chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return std::size_t{0};
    rest_ = std::move(**next);
    rest_at_ = 0;
  }
  const std::size_t n = std::min(into.size(), rest_->size() - rest_at_);
  std::memcpy(into.data(), rest_->data() + rest_at_, n);
  rest_at_ += n;
  co_return n;
}

std::string_view to_text(HoldRole role) { return role == HoldRole::Sender ? "sender" : "receiver"; }

}  // namespace kivo::engine
