#include "kivo-core/engine/receive/entry.hpp"

#include "kivo-core/names/names.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::receive {

// No receive task runs yet: the transfer is taken out of the incoming map again.
void start_offer(const std::shared_ptr<Inner>& engine, std::shared_ptr<IncomingTransfer> transfer,
                 async::Receiver<InMsg>, store::IncomingRecord, const std::shared_ptr<Session>&, bool,
                 peer::DeferReason) {
  log::warn("receiving is not available; offer {} dropped", transfer->id);
  engine->remove_incoming(transfer->id);
}

void restore(const std::shared_ptr<Inner>&, const TransferId& id, store::IncomingRecord,
             std::optional<store::IncomingState>) {
  log::warn("receiving is not available; stored receive {} left as it is", id);
}

TransferEvent added_event(const TransferId& id, const DeviceKey& sender, const peer::Offer& offer,
                          const std::vector<std::string>& names) {
  TransferEvent::Added a;
  a.id = id;
  a.peer = sender;
  for (std::size_t i = 0; i < offer.files.size(); ++i) {
    a.files.push_back({i < names.size() ? names[i] : names::sanitize(offer.files[i].name), offer.files[i].size});
  }
  if (offer.note) a.note = offer.note->text();
  a.album = offer.album;
  a.incoming = true;
  return TransferEvent{std::move(a)};
}

}  // namespace kivo::engine::receive
