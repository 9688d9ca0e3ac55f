#include "kivo-core/engine/receive/finish.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// Threads of the blocking pool checking one large part file.
constexpr std::size_t kCheckWays = 8;

// The check of one part file: its bad leaves, or why it could not be checked.
TransferError check_failure(const IoError& e) {
  // A part file of the wrong size, or a whole file that does not hash to its root while
  // no single leaf is bad, cannot be mended by fetching leaves again.
  if (e.kind == IoKind::InvalidData) return TransferError::verification_failed();
  return TransferError::storage(e);
}

}  // namespace

awaitable<TransferResult<void>> finalize(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                                         std::shared_ptr<Shared> shared, std::vector<std::uint32_t> batch) {
  // Check: one file at a time.
  std::vector<std::uint32_t> good;
  for (const std::uint32_t i : batch) {
    shared->close_part(i);
    const bool unflushed = shared->needs_flush(i);
    const Shared* sh = shared.get();
    auto check = [sh, i, unflushed, pool = engine->executors.blocking]() {
      const PullFile& pf = sh->files[i];
      const auto manifest = pf.manifest();
      const files::ParallelHash parallel{pool, kCheckWays};
      return files::check_landed(sh->save_dir, pf.name, pf.layout, manifest.get(), pf.root, unflushed, &parallel);
    };
    auto checked = co_await engine->blocking(std::move(check));
    if (!checked) co_return std::unexpected(join_error(checked.error()));
    if (!*checked) co_return std::unexpected(check_failure(checked->error()));
    if (!(*checked)->empty()) {
      if (auto r = shared->reopen(i, **checked); !r) co_return r;
      continue;
    }
    if (unflushed) shared->flushed(i);
    good.push_back(i);
  }
  if (good.empty()) co_return TransferResult<void>{};

  // Naming: two files of one batch never get names that differ only in case.
  std::vector<std::string> reserved;
  for (const auto i : good) reserved.push_back(shared->files[i].name);
  auto name = [dir = shared->save_dir, &reserved]() { return files::final_names(dir, reserved); };
  auto named = co_await engine->blocking(std::move(name));
  if (!named) co_return std::unexpected(join_error(named.error()));
  const std::vector<std::string> chosen = std::move(*named);
  shared->saving_as(good, chosen);
  // Stored before anything moves, so that recovery knows where to look.
  if (auto r = co_await persist(engine, incoming, shared, false); !r) co_return r;

  // Moving: never over an existing file; the folder's entries flushed once.
  auto move = [dir = shared->save_dir, &reserved, &chosen]() { return files::move_landed(dir, reserved, chosen); };
  auto moving = co_await engine->blocking(std::move(move));
  if (!moving) co_return std::unexpected(join_error(moving.error()));
  const files::Moves& moves = *moving;

  // A file moved before a failure lies under its final name: it is recorded as saved all
  // the same, so that nothing waits for a part file that is gone.
  const MovedFiles result = shared->files_moved(good, chosen, moves.moved);
  const std::vector<std::uint32_t>& moved = result.saved;
  const std::vector<std::uint32_t>& retry = result.retry;
  // Reports the moved files (FileDone, `delivered`) once it has stored them; when it
  // fails, the next persist that succeeds does.
  if (auto r = co_await persist(engine, incoming, shared, true); !r) co_return r;
  shared->finished(moved);
  if (!result.failed.empty()) {
    std::vector<std::string> parts;
    for (const auto i : result.failed) {
      parts.push_back(shared->files[i].name);
      log::error("receive {}: file {} failed: no free name for \"{}\" in {}: every name chosen was taken {} times "
                 "before it could be moved there",
                 shared->transfer_id, i, shared->files[i].name, shared->save_dir.string(), kNameRefusals);
    }
    auto remove = [dir = shared->save_dir, parts = std::move(parts)] { files::remove_parts(dir, parts); };
    (void)co_await engine->blocking(std::move(remove));
    for (const auto i : result.failed) {
      engine->emit(TransferEvent{TransferEvent::FileFailed{shared->transfer_id, i, ErrorCode::Internal}});
    }
  }
  // Their names were taken after they were chosen: a later batch names them again.
  for (const auto i : retry) shared->to_finisher(i);
  if (moves.error) co_return std::unexpected(TransferError::storage(*moves.error));
  co_return TransferResult<void>{};
}

namespace {

// One batch, in the finisher's turn: false once the pull closes.
awaitable<bool> finish_batch(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                             std::shared_ptr<Shared> shared, std::vector<std::uint32_t> batch) {
  if (shared->closing()) co_return false;
  if (!batch.empty()) {
    auto r = co_await finalize(engine, incoming, shared, batch);
    if (!r) shared->batch_failed(batch, r.error());
  }
  shared->work.notify_waiters();
  shared->persist_wanted.notify_one();
  co_return true;
}

}  // namespace

awaitable<void> finisher(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                         std::shared_ptr<Shared> shared, async::Receiver<std::uint32_t> files) {
  for (;;) {
    auto first = co_await files.recv();
    if (!first) co_return;
    std::vector<std::uint32_t> batch{*first};
    while (auto more = files.try_recv()) batch.push_back(*more);
    std::erase_if(batch, [&](std::uint32_t i) { return i >= shared->files.size(); });
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());

    auto step = shared->in_finishing_turn(finish_batch(engine, incoming, shared, std::move(batch)));
    if (!co_await std::move(step)) co_return;
  }
}

}  // namespace kivo::engine::receive
