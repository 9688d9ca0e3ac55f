#include "kivo-core/engine/hold_service.hpp"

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

std::string_view to_text(HoldRole role) { return role == HoldRole::Sender ? "sender" : "receiver"; }

}  // namespace kivo::engine
