#pragma once
// The tests' reach into a server link: the Shared behind a ServerLink, to drive and
// inspect the state its facade keeps to itself.

#include <memory>

#include "kivo-core/link/internal/shared.hpp"

namespace kivo::testing {

struct LinkProbe {
  static const std::shared_ptr<link::Shared>& shared(const link::ServerLink& l) { return l.shared_; }
};

inline const std::shared_ptr<link::Shared>& link_shared(const link::ServerLink& l) { return LinkProbe::shared(l); }

}  // namespace kivo::testing
