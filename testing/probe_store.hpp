#pragma once
// A transfer store for tests that forwards to another store (a memory store unless
// given), counts the calls of each operation, and makes chosen operations fail with a
// given error until healed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/store/transfer_store.hpp"

namespace kivo::testing {

class ProbeStore final : public store::TransferStore {
 public:
  explicit ProbeStore(std::shared_ptr<store::TransferStore> inner = std::make_shared<store::MemoryStore>())
      : inner_(std::move(inner)) {}

  // Every later call of the operation (named as the member, e.g. "peer_generation") fails.
  void fail(const std::string& op, store::StoreError e);
  void heal(const std::string& op);
  int calls(const std::string& op) const;
  store::TransferStore& inner() { return *inner_; }
  // Called with every incoming state before it is stored (or refused); unset: nothing.
  std::function<void(const TransferId&, const store::IncomingState&)> on_incoming_state;
  // The same for outgoing states.
  std::function<void(const TransferId&, const store::OutgoingState&)> on_outgoing_state;
  // Called with the transfer and file of every manifest before it is stored (or refused).
  std::function<void(const TransferId&, std::uint32_t)> on_manifest;

  std::string debug() const override { return "ProbeStore(" + inner_->debug() + ")"; }
  store::StoreResult<void> save_send_intent(const TransferId& id, const store::SendIntent& intent) override;
  store::StoreResult<void> save_outgoing(const TransferId& id, const store::OutgoingRecord& record) override;
  store::StoreResult<void> save_outgoing_state(const TransferId& id, const store::OutgoingState& state) override;
  store::StoreResult<void> save_incoming(const TransferId& id, const store::IncomingRecord& record) override;
  store::StoreResult<void> save_incoming_state(const TransferId& id, const store::IncomingState& state) override;
  store::StoreResult<void> save_manifest(const TransferId& id, std::uint32_t file,
                                         std::span<const std::uint8_t> manifest) override;
  store::StoreResult<store::ManifestRef> manifest(const TransferId& id, std::uint32_t file) override;
  store::StoreResult<void> remove(const TransferId& id) override;
  store::StoreResult<std::vector<store::StoredTransfer>> load() override;
  store::StoreResult<std::optional<std::uint32_t>> peer_generation(const DeviceKey& device) override;
  store::StoreResult<void> save_peer_generation(const DeviceKey& device, std::uint32_t generation) override;
  store::StoreResult<void> save_hold_sealed(const TransferId& id, std::uint32_t file,
                                            std::span<const std::uint8_t> sealed) override;
  store::StoreResult<std::optional<std::vector<std::uint8_t>>> hold_sealed(const TransferId& id,
                                                                           std::uint32_t file) override;
  store::StoreResult<void> save_hold_deletes(std::span<const HoldId> holds) override;
  store::StoreResult<std::vector<HoldId>> hold_deletes() override;
  store::StoreResult<void> note_ended(const TransferId& id, bool flag) override;
  store::StoreResult<std::vector<store::EndedEntry>> ended() override;

 private:
  // Counts the call; the error it must fail with, if any.
  std::optional<store::StoreError> enter(const std::string& op);

  std::shared_ptr<store::TransferStore> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> calls_;
  std::map<std::string, store::StoreError, std::less<>> failing_;
};

}  // namespace kivo::testing
