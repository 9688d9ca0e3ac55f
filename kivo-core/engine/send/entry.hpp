#pragma once
// How the engine start hands stored sends to the sending side. Neither waits; the work
// runs in counted tasks.

#include <memory>
#include <optional>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/store/records.hpp"

namespace kivo::engine::send {

// A stored outgoing transfer: run again, or (cancelled) only tell the receiver.
void restore(const std::shared_ptr<Inner>& engine, const TransferId& id, store::OutgoingRecord record,
             std::optional<store::OutgoingState> state);

// A send whose preparation had not stored its record: prepared again and run.
void restore_intent(const std::shared_ptr<Inner>& engine, const TransferId& id, store::SendIntent intent);

}  // namespace kivo::engine::send
