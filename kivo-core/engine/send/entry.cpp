#include "kivo-core/engine/send/entry.hpp"

#include "kivo-core/util/log.hpp"

namespace kivo::engine::send {

// No send task runs yet: stored sends stay as they are.
void restore(const std::shared_ptr<Inner>&, const TransferId& id, store::OutgoingRecord,
             std::optional<store::OutgoingState>) {
  log::warn("sending is not available; stored send {} left as it is", id);
}

void restore_intent(const std::shared_ptr<Inner>&, const TransferId& id, store::SendIntent) {
  log::warn("sending is not available; send intent {} left as it is", id);
}

}  // namespace kivo::engine::send
