#include "testing/probe_store.hpp"

namespace kivo::testing {

void ProbeStore::fail(const std::string& op, store::StoreError e) {
  std::lock_guard lk(mutex_);
  failing_.insert_or_assign(op, std::move(e));
}

void ProbeStore::heal(const std::string& op) {
  std::lock_guard lk(mutex_);
  failing_.erase(op);
}

int ProbeStore::calls(const std::string& op) const {
  std::lock_guard lk(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<store::StoreError> ProbeStore::enter(const std::string& op) {
  std::lock_guard lk(mutex_);
  ++calls_[op];
  auto it = failing_.find(op);
  if (it == failing_.end()) return std::nullopt;
  return it->second;
}

store::StoreResult<void> ProbeStore::save_send_intent(const TransferId& id, const store::SendIntent& intent) {
  if (auto e = enter("save_send_intent")) return std::unexpected(std::move(*e));
  return inner_->save_send_intent(id, intent);
}

store::StoreResult<void> ProbeStore::save_outgoing(const TransferId& id, const store::OutgoingRecord& record) {
  if (auto e = enter("save_outgoing")) return std::unexpected(std::move(*e));
  return inner_->save_outgoing(id, record);
}

store::StoreResult<void> ProbeStore::save_outgoing_state(const TransferId& id, const store::OutgoingState& state) {
  if (on_outgoing_state) on_outgoing_state(id, state);
  if (auto e = enter("save_outgoing_state")) return std::unexpected(std::move(*e));
  return inner_->save_outgoing_state(id, state);
}

store::StoreResult<void> ProbeStore::save_incoming(const TransferId& id, const store::IncomingRecord& record) {
  if (auto e = enter("save_incoming")) return std::unexpected(std::move(*e));
  return inner_->save_incoming(id, record);
}

store::StoreResult<void> ProbeStore::save_incoming_state(const TransferId& id, const store::IncomingState& state) {
  if (on_incoming_state) on_incoming_state(id, state);
  if (auto e = enter("save_incoming_state")) return std::unexpected(std::move(*e));
  return inner_->save_incoming_state(id, state);
}

store::StoreResult<void> ProbeStore::save_manifest(const TransferId& id, std::uint32_t file,
                                                   std::span<const std::uint8_t> manifest) {
  if (on_manifest) on_manifest(id, file);
  if (auto e = enter("save_manifest")) return std::unexpected(std::move(*e));
  return inner_->save_manifest(id, file, manifest);
}

store::StoreResult<store::ManifestRef> ProbeStore::manifest(const TransferId& id, std::uint32_t file) {
  if (auto e = enter("manifest")) return std::unexpected(std::move(*e));
  return inner_->manifest(id, file);
}

store::StoreResult<void> ProbeStore::remove(const TransferId& id) {
  if (auto e = enter("remove")) return std::unexpected(std::move(*e));
  return inner_->remove(id);
}

store::StoreResult<std::vector<store::StoredTransfer>> ProbeStore::load() {
  if (auto e = enter("load")) return std::unexpected(std::move(*e));
  return inner_->load();
}

store::StoreResult<std::optional<std::uint32_t>> ProbeStore::peer_generation(const DeviceKey& device) {
  if (auto e = enter("peer_generation")) return std::unexpected(std::move(*e));
  return inner_->peer_generation(device);
}

store::StoreResult<void> ProbeStore::save_peer_generation(const DeviceKey& device, std::uint32_t generation) {
  if (auto e = enter("save_peer_generation")) return std::unexpected(std::move(*e));
  return inner_->save_peer_generation(device, generation);
}

store::StoreResult<void> ProbeStore::save_hold_sealed(const TransferId& id, std::uint32_t file,
                                                      std::span<const std::uint8_t> sealed) {
  if (auto e = enter("save_hold_sealed")) return std::unexpected(std::move(*e));
  return inner_->save_hold_sealed(id, file, sealed);
}

store::StoreResult<std::optional<std::vector<std::uint8_t>>> ProbeStore::hold_sealed(const TransferId& id,
                                                                                     std::uint32_t file) {
  if (auto e = enter("hold_sealed")) return std::unexpected(std::move(*e));
  return inner_->hold_sealed(id, file);
}

store::StoreResult<void> ProbeStore::save_hold_deletes(std::span<const HoldId> holds) {
  if (auto e = enter("save_hold_deletes")) return std::unexpected(std::move(*e));
  return inner_->save_hold_deletes(holds);
}

store::StoreResult<std::vector<HoldId>> ProbeStore::hold_deletes() {
  if (auto e = enter("hold_deletes")) return std::unexpected(std::move(*e));
  return inner_->hold_deletes();
}

store::StoreResult<void> ProbeStore::note_ended(const TransferId& id, bool flag) {
  if (auto e = enter("note_ended")) return std::unexpected(std::move(*e));
  return inner_->note_ended(id, flag);
}

store::StoreResult<std::vector<store::EndedEntry>> ProbeStore::ended() {
  if (auto e = enter("ended")) return std::unexpected(std::move(*e));
  return inner_->ended();
}

}  // namespace kivo::testing
