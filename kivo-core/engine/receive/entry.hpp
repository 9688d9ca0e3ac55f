#pragma once
// How the engine core starts receive tasks: for a new offer from the control dispatch,
// and for a stored receive at engine start. Neither waits; the work runs in counted
// tasks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine::receive {

// A new offer that arrived on `session`: builds the receive task of the transfer (already
// in the incoming map), binds it to the session and runs it as a counted task. `waits`:
// the offer waits for the user under `reason`; false accepts at once.
void start_offer(const std::shared_ptr<Inner>& engine, std::shared_ptr<IncomingTransfer> transfer,
                 async::Receiver<InMsg> commands, store::IncomingRecord record,
                 const std::shared_ptr<Session>& session, bool waits, peer::DeferReason reason);

// A stored receive at engine start (a cancelled one only tells the sender).
void restore(const std::shared_ptr<Inner>& engine, const TransferId& id, store::IncomingRecord record,
             std::optional<store::IncomingState> state);

// The Added event of a receive: one summary per offered file, under its reserved name when
// `names` has one for its index, else the offered name made safe for saving.
TransferEvent added_event(const TransferId& id, const DeviceKey& sender, const peer::Offer& offer,
                          const std::vector<std::string>& names = {});

}  // namespace kivo::engine::receive
