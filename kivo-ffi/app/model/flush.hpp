#pragma once
// The UI's mirror of the model: the flush turns the outbox into AppEvents and posts them
// to the UI's event sink, sending one transferUpdated per transfer at most every 100 ms;
// the snapshot copies the whole state. Both work on the application's two cells (the
// sink and the model, locked in that order) and a monotonic clock, so the application's
// flush, snapshot and subscription are one call each.

#include <chrono>
#include <memory>
#include <optional>

#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/types/events.hpp"

namespace kivo::app {

inline constexpr std::chrono::milliseconds kUpdateSpacing{100};

// The UI's event stream.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands the event on without waiting; false when the UI does not take it (its port
  // has closed).
  virtual bool post(const AppEvent& event) = 0;
};

using SinkSlot = async::Locked<std::shared_ptr<EventSink>>;
using ModelCell = async::Locked<Model>;

// Builds the pending events under the model lock and posts them in order. Without a
// sink, or once a post is refused (the sink is then dropped), the pending changes are
// discarded. Returns when the next flush is due for updates held back, or none.
std::optional<Instant> flush_events(SinkSlot& sink, ModelCell& model, const MonoClock& clock);

// The events of the pending changes at `now`, with the earliest due instant of those
// held back; the model lock is the caller's.
std::vector<AppEvent> build_events(Model& model, Instant now, std::optional<Instant>& due);

// Everything the UI shows, with the sequence number of the last event built.
AppSnapshot snapshot_of(const ModelCell& model);

// A new subscriber: it replaces the sink, then the pending changes are dropped (the
// subscriber starts from a snapshot). The caller wakes the pump.
void subscribe(SinkSlot& sink, ModelCell& model, std::shared_ptr<EventSink> next);

}  // namespace kivo::app
