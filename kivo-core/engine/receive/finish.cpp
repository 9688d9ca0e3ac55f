#include "kivo-core/engine/receive/finish.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/private_file.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// The check of one part file: its bad leaves, or why it could not be checked.
TransferError check_failure(const IoError& e) {
  // A part file of the wrong size, or a whole file that does not hash to its root while
  // no single leaf is bad, cannot be mended by fetching leaves again.
  if (e.kind == IoKind::InvalidData) return TransferError::verification_failed();
  return TransferError::storage(e);
}

// What the moving job did: for each good file whether it lies under its chosen name now
// (false: the name was taken meanwhile), as far as it got, and the error that stopped it.
struct Moves {
  std::vector<bool> moved;
  std::optional<IoError> error;
};

}  // namespace

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<TransferResult<void>> finalize(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                                         std::shared_ptr<Shared> shared, std::vector<std::uint32_t> batch) {
  // Check: one file at a time.
  std::vector<std::uint32_t> good;
  for (const std::uint32_t i : batch) {
    shared->close_part(i);
    bool unflushed = false;
    {
      std::lock_guard lk(shared->mutex);
      unflushed = shared->sched.store_files.contains(i);
    }
    const Shared* sh = shared.get();
    auto check = [sh, i, unflushed]() -> IoResult<std::vector<std::uint64_t>> {
      const PullFile& pf = sh->files[i];
      const auto manifest = pf.manifest();
      auto bad = files::check_part(files::part_path(sh->save_dir, pf.name), pf.layout, manifest.get(), pf.root);
      if (!bad) return bad;
      if (bad->empty() && unflushed) {
        if (auto s = files::sync_part(sh->save_dir, pf.name); !s) return std::unexpected(s.error());
      }
      return bad;
    };
    auto checked = co_await engine->blocking(std::move(check));
    if (!checked) co_return std::unexpected(join_error(checked.error()));
    if (!*checked) co_return std::unexpected(check_failure(checked->error()));
    if (!(*checked)->empty()) {
      if (auto r = shared->reopen(i, **checked); !r) co_return r;
      continue;
    }
    if (unflushed) {
      std::lock_guard lk(shared->mutex);
      shared->sched.store_files.erase(i);
    }
    good.push_back(i);
  }
  if (good.empty()) co_return TransferResult<void>{};

  // Naming: two files of one batch never get names that differ only in case.
  auto name = [sh = shared.get(), good]() {
    names::TakenNames chosen;
    std::vector<std::string> out;
    for (const auto i : good) {
      auto n = names::final_candidate(sh->save_dir, sh->files[i].name, chosen);
      chosen.insert(names::lowercase(n));
      out.push_back(std::move(n));
    }
    return out;
  };
  auto named = co_await engine->blocking(std::move(name));
  if (!named) co_return std::unexpected(join_error(named.error()));
  const std::vector<std::string> chosen = std::move(*named);
  {
    std::lock_guard lk(shared->mutex);
    for (std::size_t k = 0; k < good.size(); ++k) shared->sched.files[good[k]].saving_as = chosen[k];
    shared->sched.dirty = true;
  }
  // Stored before anything moves, so that recovery knows where to look.
  if (auto r = co_await persist(engine, incoming, shared, false); !r) co_return r;

  // Moving: never over an existing file; the folder's entries flushed once.
  auto move = [sh = shared.get(), &good, &chosen]() {
    Moves m;
    for (std::size_t k = 0; k < good.size(); ++k) {
      auto r = files::move_part(sh->save_dir, sh->files[good[k]].name, chosen[k]);
      if (!r) {
        m.error = r.error();
        return m;
      }
      m.moved.push_back(*r);
    }
    if (auto r = sync_dir(sh->save_dir); !r) m.error = r.error();
    return m;
  };
  auto moving = co_await engine->blocking(std::move(move));
  if (!moving) co_return std::unexpected(join_error(moving.error()));
  const Moves& moves = *moving;

  // A file moved before a failure lies under its final name: it is recorded as saved all
  // the same, so that nothing waits for a part file that is gone.
  std::vector<std::uint32_t> moved;
  std::vector<std::string> moved_names;
  std::vector<std::uint32_t> retry;
  {
    std::lock_guard lk(shared->mutex);
    for (std::size_t k = 0; k < good.size(); ++k) {
      auto& f = shared->sched.files[good[k]];
      if (k >= moves.moved.size()) continue;  // not reached: its name stays as `saving_as`
      f.saving_as.reset();
      if (moves.moved[k]) {
        f.saved = chosen[k];
        shared->sched.progress_files.insert(good[k]);
        moved.push_back(good[k]);
        moved_names.push_back(chosen[k]);
      } else {
        retry.push_back(good[k]);
      }
    }
    shared->sched.dirty = true;
  }
  if (auto r = co_await persist(engine, incoming, shared, true); !r) co_return r;

  for (std::size_t k = 0; k < moved.size(); ++k) {
    engine->emit(TransferEvent{TransferEvent::FileDone{shared->transfer_id, moved[k],
                                                       (shared->save_dir / moved_names[k]).string()}});
  }
  if (!moved.empty()) {
    if (auto s = current_session(*incoming); s && s->is_open()) s->send(peer::Delivered{shared->transfer_id, moved});
  }
  {
    std::lock_guard lk(shared->mutex);
    for (const auto i : moved) shared->sched.files[i].finishing = false;
  }
  // Their names were taken after they were chosen: a later batch names them again.
  for (const auto i : retry) shared->to_finisher(i);
  if (moves.error) co_return std::unexpected(TransferError::storage(*moves.error));
  co_return TransferResult<void>{};
}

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

    auto held = co_await shared->finish_lock.lock();
    {
      std::lock_guard lk(shared->mutex);
      if (shared->sched.closing) co_return;
    }
    if (!batch.empty()) {
      auto r = co_await finalize(engine, incoming, shared, batch);
      if (!r) {
        std::lock_guard lk(shared->mutex);
        for (const auto i : batch) shared->sched.files[i].finishing = false;
        shared->sched.error = r.error();
      }
    }
    shared->work.notify_waiters();
    shared->persist_wanted.notify_one();
  }
}
#pragma GCC diagnostic pop

}  // namespace kivo::engine::receive
