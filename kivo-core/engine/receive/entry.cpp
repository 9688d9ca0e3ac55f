/*
 * Starts receive tasks, either for a fresh offer or from a stored record, and builds the event
 * that announces a transfer. Both ways end in a Task spawned on the engine with a Begin that tells
 * it where to take up. A stored receive that was cancelled gets no task: it leaves a tombstone,
 * has its part files removed and asks for a session with the peer.
 */
#include "kivo-core/engine/receive/entry.hpp"

#include "kivo-core/engine/receive/reserve.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::receive {

// Does not enter the transfer in the engine's map, as restore() does. A null session leaves the
// task unbound; otherwise it is bound before the task can run.
void start_offer(const std::shared_ptr<Inner>& engine, std::shared_ptr<IncomingTransfer> transfer,
                 async::Receiver<InMsg> commands, store::IncomingRecord record,
                 const std::shared_ptr<Session>& session, bool waits, peer::DeferReason reason) {
  auto task = std::make_unique<Task>(engine, std::move(transfer), std::move(commands), std::move(record));
  if (session) task->bind(session);
  engine->spawn(run_task(std::move(task), Begin{Begin::Offer{waits, reason}}));
}

namespace {

// The part files a cancelled receive left, removed at the next start.
boost::asio::awaitable<void> remove_left_parts(std::shared_ptr<Inner> engine, std::filesystem::path dir,
                                               std::vector<std::string> names) {
  // The job owns the directory and names, so it depends on nothing in the coroutine frame.
  auto job = [dir = std::move(dir), names = std::move(names)] { files::remove_parts(dir, names); };
  (void)co_await engine->blocking(std::move(job));
}

}  // namespace

void restore(const std::shared_ptr<Inner>& engine, const TransferId& id, store::IncomingRecord record,
             std::optional<store::IncomingState> state) {
  // File states are matched to the offer by index, so a state with another count is dropped and
  // the receive restored without one.
  if (state && state->files.size() != record.offer.files.size()) state.reset();
  if (state && state->cancel) {
    engine->add_tombstone(id, record.peer, *state->cancel);
    std::vector<std::string> unsaved;
    for (std::size_t i = 0; i < record.names.size() && i < state->files.size(); ++i) {
      // Files already saved are left alone.
      if (!state->files[i].saved) unsaved.push_back(record.names[i]);
    }
    engine->spawn(remove_left_parts(engine, record.save_dir, std::move(unsaved)));
    session::want_session(engine, record.peer);
    return;
  }
  auto [transfer, commands] = IncomingTransfer::make(id, record.peer);
  engine->add_incoming(transfer);
  // Emitted before the task is spawned, so the application hears of the transfer before anything
  // the task reports. It also has to come before record is moved away below.
  engine->emit(added_event(id, record.peer, record.offer, record.names));
  auto task = std::make_unique<Task>(engine, std::move(transfer), std::move(commands), std::move(record));
  engine->spawn(run_task(std::move(task), Begin{Begin::Restored{std::move(state)}}));
}

TransferEvent added_event(const TransferId& id, const DeviceKey& sender, const peer::Offer& offer,
                          const std::vector<std::string>& names) {
  TransferEvent::Added a;
  a.id = id;
  a.peer = sender;
  for (std::size_t i = 0; i < offer.files.size(); ++i) {
    // With three files and two names, the third falls back to its sanitized offer name.
    a.files.push_back({i < names.size() ? names[i] : names::sanitize(offer.files[i].name), offer.files[i].size});
  }
  if (offer.note) a.note = offer.note->text();
  a.album = offer.album;
  a.incoming = true;
  return TransferEvent{std::move(a)};
}

}  // namespace kivo::engine::receive
