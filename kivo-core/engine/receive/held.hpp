#pragma once
// Held copies on the receiving side: a new incoming transfer made from the held files of
// a send (on_held), and the source a registered copy gives the held pull. The task's own
// steps (attach_hold, release_holds, confirm_holds, on_confirmed) are in held.cpp.

#include <memory>
#include <vector>

#include "kivo-core/engine/hold_runtime.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {
class Inner;
}

namespace kivo::engine::hold_recv {

// One registered held copy: its content key and hold, shared with the held pull.
struct Source {
  hold::ContentKey key;
  HoldId hold_id;
};

}  // namespace kivo::engine::hold_recv

namespace kivo::engine::receive {

// The held files of one send (in file index order) to the transfer that exists from
// that sender, else to a new incoming transfer made from the offer they describe, when
// the offer intake's rules admit it; whether the copies went to a transfer.
bool on_held(const std::shared_ptr<Inner>& engine, const DeviceKey& sender, peer::Offer offer,
             std::vector<hold::HoldAttach> files);

}  // namespace kivo::engine::receive
