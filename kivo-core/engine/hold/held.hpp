#pragma once
// Held copies on the receiving side: a new incoming transfer made from the held files of
// a send (on_held). The task's own steps (attach_hold, hold_sources, the releases and
// drops, confirm_holds, on_confirmed) are in held.cpp, the held pull in held_pull.cpp;
// the source a registered copy gives the held pull is hold_recv::Source.

#include <memory>
#include <vector>

#include "kivo-core/engine/hold/hold_recv.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {
class Inner;
}

namespace kivo::engine::receive {

// The held files of one send (in file index order) to the transfer that exists from
// that sender, else to a new incoming transfer made from the offer they describe, when
// the offer intake's rules admit it; whether the copies went to a transfer.
bool on_held(const std::shared_ptr<Inner>& engine, const DeviceKey& sender, peer::Offer offer,
             std::vector<hold::HoldAttach> files);

}  // namespace kivo::engine::receive
