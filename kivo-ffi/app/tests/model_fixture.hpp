/*
 * Wraps each engine event in a short builder and feeds it to a Model whose time moves only when a
 * test moves it. ModelRig owns the model and passes its own monotonic instant and millisecond time
 * with each event. Those two times advance together, while the wall clock object given to the
 * model stays where it was set.
 */
#pragma once
// Engine events and ids for view-model tests, and a model with a fixed wall clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/model/model.hpp"
#include "kivo-proto/username.hpp"
#include "testing/fixed_clock.hpp"
#include "user_fixture.hpp"

namespace kivo::app::test {

using engine::TransferEvent;
using engine::TransferState;
using namespace std::chrono_literals;

// Sets the first and the last byte separately, so that tests can check the order of ids that share
// a first byte, such as tid(2, 0) before tid(2, 1).
inline TransferId tid(std::uint8_t n, std::uint8_t last = 0) {
  TransferId t;
  t.bytes[0] = n;
  t.bytes[15] = last;
  return t;
}

// A different n gives a different peer. Tests pass DeviceKey{} instead where the peer is a guest.
inline DeviceKey peer_key(std::uint8_t n) {
  DeviceKey k;
  k.bytes[0] = 4;
  k.bytes[1] = n;
  return k;
}

inline TransferEvent added(const TransferId& id, std::vector<engine::FileSummary> files, bool incoming = false,
                           DeviceKey peer = peer_key(1), std::optional<std::string> note = std::nullopt) {
  return {TransferEvent::Added{id, std::move(files), std::move(note), incoming, peer, std::nullopt}};
}
inline TransferEvent state(const TransferId& id, TransferState s) { return {TransferEvent::State{id, s}}; }
inline TransferEvent progress(const TransferId& id, std::uint64_t done, std::uint64_t total = 0) {
  return {TransferEvent::Progress{id, done, total}};
}
inline TransferEvent file_done(const TransferId& id, std::uint32_t i, std::optional<std::string> path = std::nullopt) {
  return {TransferEvent::FileDone{id, i, std::move(path)}};
}
inline TransferEvent file_failed(const TransferId& id, std::uint32_t i, peer::ErrorCode c) {
  return {TransferEvent::FileFailed{id, i, c}};
}
inline TransferEvent route(const TransferId& id, engine::Route r) { return {TransferEvent::Route{id, r}}; }
inline TransferEvent compression(const TransferId& id, std::uint64_t raw, std::uint64_t wire) {
  return {TransferEvent::Compression{id, raw, wire}};
}
inline TransferEvent via_server(const TransferId& id, std::uint64_t done, std::uint64_t total) {
  return {TransferEvent::HeldProgress{id, done, total}};
}

// The wall clock starts at kWallSecs; events are applied at instants the test moves.
inline constexpr std::int64_t kWallSecs = 1'800'000'000;

struct ModelRig {
  // Declared before the model, whose initializer reads it: members are built in declaration order.
  std::shared_ptr<kivo::testing::FixedClock> wall = std::make_shared<kivo::testing::FixedClock>(kWallSecs);
  Model model{IdentityStatus{}, wall};
  Instant mono = std::chrono::steady_clock::time_point{} + 1h;
  std::int64_t ms = kWallSecs * 1000;

  Model::Records apply(const TransferEvent& e) { return model.apply(e, mono, ms); }
  void advance(std::chrono::milliseconds d) {
    // Both times must move by the same amount, or rates and record times would disagree.
    mono += d;
    ms += d.count();
  }
  // Dereferences the entry, so the id must have been added or loaded before.
  TransferView view(const TransferId& id) const { return model.view_of(*model.entry(id)); }
};

}  // namespace kivo::app::test
