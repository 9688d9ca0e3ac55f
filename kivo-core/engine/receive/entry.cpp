#include "kivo-core/engine/receive/entry.hpp"

#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::receive {

void start_offer(const std::shared_ptr<Inner>& engine, std::shared_ptr<IncomingTransfer> transfer,
                 async::Receiver<InMsg> commands, store::IncomingRecord record,
                 const std::shared_ptr<Session>& session, bool waits, peer::DeferReason reason) {
  auto task = std::make_unique<Task>(engine, std::move(transfer), std::move(commands), std::move(record));
  if (session) task->bind(session);
  engine->spawn(run_task(std::move(task), Begin{Begin::Offer{waits, reason}}));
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
