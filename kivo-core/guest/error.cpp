#include "kivo-core/guest/error.hpp"

namespace kivo::guest {

std::string to_text(const GuestError& e) {
  switch (e.kind) {
    case GuestError::Kind::InvalidInterface: return "the interface address is not a private local-network address";
    case GuestError::Kind::Listen: return "cannot listen: " + e.io.text();
    case GuestError::Kind::NoSuchBatch: return "no such batch";
    case GuestError::Kind::NotWaiting: return "the batch is not waiting";
    case GuestError::Kind::NoSpace: return "not enough free space";
    case GuestError::Kind::Ended: return "the link has ended";
  }
  return "the link has ended";
}

}  // namespace kivo::guest
