#pragma once
// The seams an engine requires that most tests, benchmarks and rigs do not care about: a
// transfer store in memory and a policy that accepts every offer. The one place they get
// them from; the engine itself has no default for either.

#include <memory>

#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/engine/config.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/store/memory_store.hpp"

namespace kivo::testing {

// Puts a memory store and AcceptAll into those of the two seams the configuration leaves
// empty (a configuration from the server link has neither).
inline void default_seams(engine::EngineConfig& c) {
  if (!c.seams.store) c.seams.store = std::make_shared<store::MemoryStore>();
  if (!c.seams.accept) c.seams.accept = std::make_shared<engine::AcceptAll>();
}

// A configuration of the identity with those two defaults.
inline engine::EngineConfig test_config(LocalIdentity identity) {
  engine::EngineConfig c(std::move(identity));
  default_seams(c);
  return c;
}

}  // namespace kivo::testing
