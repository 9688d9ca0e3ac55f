/*
 * Brings stored sends back to life as an OutgoingTransfer registered with the engine and a spawned
 * `run`. A stored record goes in as Start::Restored with its state; an intent has its names and
 * sizes gathered again in a task and goes in as Start::New. A cancelled record gets no transfer:
 * it leaves a tombstone, asks for a session with the peer and queues its holds for deletion.
 */
#include "kivo-core/engine/send/entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kivo-core/engine/send/names.hpp"
#include "kivo-core/engine/send/task.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/files/file.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::send {

using boost::asio::awaitable;

namespace {

// A source's size as the application shows it; 0 when it cannot be read.
std::uint64_t source_size(const std::filesystem::path& p) {
  auto sp = files::system_path(p);
  if (!sp) return 0;
  struct stat st{};
  // stat follows symbolic links, so a link counts with its target's size.
  if (::stat(*sp, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Parameters are taken by value because the coroutine outlives restore_intent, which returns right
// after spawning it.
awaitable<void> run_intent(std::shared_ptr<Inner> engine, TransferId id, store::SendIntent intent,
                           std::shared_ptr<OutgoingTransfer> transfer, async::Receiver<OutMsg> commands) {
  std::vector<std::filesystem::path> paths;
  std::vector<FileSummary> files;
  for (const auto& ref : intent.sources) {
    auto path = ref.path.value_or(std::filesystem::path{});
    std::string name;
    if (ref.name) {
      if (auto checked = checked_offered_name(path, *ref.name)) name = std::move(*checked);
    }
    // Reached with no stored name, or with one that checked_offered_name turned down.
    if (name.empty()) name = offered_name(path);
    auto job = [path] { return source_size(path); };
    auto size = co_await engine->blocking(std::move(job));
    // A source without a readable size is still listed, with 0, so files[i] and paths[i] stay the
    // same source.
    files.push_back(FileSummary{std::move(name), size.value_or(0)});
    paths.push_back(std::move(path));
  }
  std::optional<std::string> note;
  if (intent.note) note = intent.note->text();
  // `files` is copied here because the list itself moves into Start below.
  engine->emit(TransferEvent{TransferEvent::Added{id, files, std::move(note), false, intent.peer, intent.album}});
  engine->emit_state(id, TransferState::sending());
  Start start{Start::New{std::move(paths), std::move(files), std::move(intent.note), intent.album}};
  co_await run(engine, std::move(transfer), std::move(commands), std::move(start));
}

}  // namespace

void restore(const std::shared_ptr<Inner>& engine, const TransferId& id, store::OutgoingRecord record,
             std::optional<store::OutgoingState> state) {
  const auto n = record.offer.files.size();
  // A state must have one entry per offered file: with 3 files in the record and 2 in the state,
  // the stored state is replaced before its holds or cancel are read.
  if (!state || state->files.size() != n) state = store::OutgoingState::make(n);
  std::vector<HoldId> holds;
  for (const auto& f : state->files) {
    if (f.hold) holds.push_back(f.hold->hold_id);
  }
  if (state->cancel) {
    // Ended before the restart: only its outcome is left to tell the receiver.
    engine->add_tombstone(id, record.peer, *state->cancel);
    session::want_session(engine, record.peer);
    if (!holds.empty()) {
      // Captures nothing: the coroutine may run after this lambda is gone, while parameters live
      // on in its own frame.
      auto deletes = [](std::shared_ptr<Inner> e, std::vector<HoldId> h) -> awaitable<void> {
        co_await queue_deletes(*e, std::move(h));
      };
      engine->spawn(deletes(engine, std::move(holds)));
    }
    return;
  }
  // The stored holds are this device's again: the sync leaves them alone.
  if (engine->hold) {
    for (const auto& h : holds) engine->hold->own(h);
  }
  auto [transfer, commands] = OutgoingTransfer::make(id, record.peer);
  // Registered before `run` is spawned; serve_lane finds transfers through the engine by id.
  engine->add_outgoing(transfer);
  std::vector<FileSummary> files;
  for (const auto& f : record.offer.files) files.push_back(FileSummary{f.name, f.size});
  std::optional<std::string> note;
  if (record.offer.note) note = record.offer.note->text();
  engine->emit(
      TransferEvent{TransferEvent::Added{id, std::move(files), std::move(note), false, record.peer, record.offer.album}});
  // The record moves last, since the event above still reads its peer and offer.
  Start start{Start::Restored{std::move(record), std::move(state)}};
  engine->spawn(run(engine, std::move(transfer), std::move(commands), std::move(start)));
}

void restore_intent(const std::shared_ptr<Inner>& engine, const TransferId& id, store::SendIntent intent) {
  auto [transfer, commands] = OutgoingTransfer::make(id, intent.peer);
  // Registered before the sources are looked at, so the engine knows the transfer while run_intent
  // still reads sizes.
  engine->add_outgoing(transfer);
  engine->spawn(run_intent(engine, id, std::move(intent), std::move(transfer), std::move(commands)));
}

}  // namespace kivo::engine::send
