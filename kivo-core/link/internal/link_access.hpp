#pragma once
// The link library's own reach from a ServerLink to the Shared behind it, for the
// adapters the library makes from a link (the hold service). Not for the application,
// which uses the ServerLink's methods.

#include <memory>

#include "kivo-core/link/internal/shared.hpp"

namespace kivo::link::detail {

struct LinkAccess {
  static const std::shared_ptr<Shared>& shared(const ServerLink& link) { return link.shared_; }
};

inline const std::shared_ptr<Shared>& shared_of(const ServerLink& link) { return LinkAccess::shared(link); }

}  // namespace kivo::link::detail
