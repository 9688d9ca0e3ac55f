// The held pull of a receive: without a session to the sender, the missing leaves of the
// files that have held copies are downloaded from the server by hold download workers,
// as many as the download window says, through the same pull schedule the data lanes
// use. It persists once a second and on the persister's wake-up, feeds the window from
// the workers' sample on every tick, and stops at once when the transfer is paused or a
// session to the sender comes up.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "kivo-core/engine/hold/hold_recv.hpp"
#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/recover.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/util/exit_report.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

using SetUpExit = async::ExitReport<std::optional<TransferResult<void>>>;

// The set-up of a held pull: part files recovered, then a persist.
awaitable<void> held_set_up(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                            std::shared_ptr<Shared> shared, SetUpExit exit) {
  auto recovered = co_await recover_files(engine, shared);
  if (!recovered) {
    exit.set(std::move(recovered));
    co_return;
  }
  exit.set(co_await persist(engine, incoming, shared, false));
}

// What a worker task reports when it ends; none as result when it was cancelled.
struct WorkerEnd {
  std::uint64_t id = 0;
  std::optional<TransferResult<std::uint64_t>> result;
};
using WorkerExit = async::ExitReport<WorkerEnd>;

TransferError worker_failure(const char* what) {
  return TransferError::storage(IoError::make(IoKind::Other, std::string("held download worker failed: ") + what));
}

awaitable<void> worker_task(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                            std::shared_ptr<Shared> shared, std::shared_ptr<const hold_recv::Sources> sources,
                            std::shared_ptr<hold_recv::SharedSample> sample, std::uint64_t id, WorkerExit exit) {
  try {
    exit.value().result = co_await hold_recv::worker(engine, runtime, shared, sources, sample, id);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    exit.value().result = std::unexpected(worker_failure(e.what()));
  } catch (const std::exception& e) {
    exit.value().result = std::unexpected(worker_failure(e.what()));
  }
}

// A new download window from the limits.
hold::Window new_window(const HoldLimits& limits) {
  const std::uint64_t max = std::clamp<std::uint64_t>(limits.download_window_max, 1, hold::kWindowCap);
  const std::uint64_t start = std::clamp<std::uint64_t>(limits.download_window_start, 1, max);
  return hold::Window::make(start, 1, max);
}

}  // namespace

awaitable<std::optional<PullOutcome>> Task::held_command(InMsg m) {
  auto step = co_await on_msg(std::move(m));
  switch (step.kind) {
    case Step::Kind::Unchanged: co_return std::nullopt;
    case Step::Kind::End:
      pull_end_ = std::move(step.end);
      co_return PullOutcome::stopped();
    case Step::Kind::Changed: break;
  }
  // A session to the sender now exists: the next turn takes the peer route.
  if (paused_ || open_session()) co_return PullOutcome::interrupted();
  co_return std::nullopt;
}

awaitable<PullOutcome> Task::hold_pull() {
  const auto rt = engine_->hold;
  if (!rt) co_return PullOutcome::interrupted();

  // Start: the set-up while commands are served.
  {
    auto [tx, rx] = async::channel<SetUpResult>();
    auto handle = engine_->spawn_abortable(held_set_up(engine_, incoming_, shared_, SetUpExit(std::move(tx), std::nullopt)));
    if (auto stop = co_await set_up(std::move(handle), std::move(rx), nullptr)) co_return std::move(*stop);
  }
  release_holds_without_manifest();
  auto usable = hold_sources();
  if (usable.empty()) {
    shared_->queue_complete();
    if (!shared_->busy() && !shared_->all_done()) sources_.clear();
    co_return PullOutcome::interrupted();
  }

  hold::Window window = hold_window_ ? *hold_window_ : new_window(rt->limits());
  const std::uint64_t per_request = std::clamp<std::uint64_t>(rt->limits().download_limit, 1, 16);
  std::set<std::uint32_t> only;
  for (const auto& [i, source] : usable) only.insert(i);
  shared_->start_pull(window.current(), per_request, 1, only);
  const auto sources = std::make_shared<const hold_recv::Sources>(std::move(usable));
  const auto sample = std::make_shared<hold_recv::SharedSample>();

  using Clock = std::chrono::steady_clock;
  const auto period = std::max<Clock::duration>(shared_->persist_interval, std::chrono::milliseconds(1));
  auto last_tick = Clock::now();
  auto tick_at = last_tick + period;
  auto [worker_tx, worker_rx] = async::channel<WorkerEnd>();
  std::map<std::uint64_t, async::AbortHandle> running;

  std::optional<PullOutcome> outcome;
  while (!outcome) {
    const std::uint64_t wanted = shared_->lanes_wanted();
    for (std::uint64_t i = 0; i < wanted; ++i) {
      if (running.contains(i)) continue;
      running.emplace(i, engine_->spawn_abortable(worker_task(engine_, rt, shared_, sources, sample, i,
                                                              WorkerExit(worker_tx, WorkerEnd{i, std::nullopt}))));
    }
    if (shared_->all_done()) {
      outcome = PullOutcome::finished();
      break;
    }
    if (auto e = shared_->take_error()) {
      outcome = PullOutcome::failed(std::move(*e));
      break;
    }
    if (running.empty() && !shared_->busy()) {
      outcome = PullOutcome::interrupted();
      break;
    }
    confirm_holds();

    // A worker's end never comes while none runs: the pull holds a sender of the channel.
    auto ended = worker_rx.recv();
    auto tick = async::sleep_until(tick_at);
    auto woken = shared_->persist_wanted.wait();
    auto command = commands_.recv();
    auto got = co_await async::first_of(std::move(ended), std::move(tick), std::move(woken), std::move(command));
    switch (got.index()) {
      case 0: {
        auto end = std::move(std::get<0>(got));
        if (!end) break;
        running.erase(end->id);
        if (!end->result) {
          outcome = PullOutcome::failed(join_error(IoError::make(IoKind::Other, "held download worker cancelled")));
        } else if (!*end->result) {
          outcome = PullOutcome::failed(end->result->error());
        }
        break;
      }
      case 1: {
        const auto now = Clock::now();
        tick_at = std::max(tick_at + period, now);
        hold::Sample s = sample->take();
        s.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_tick);
        last_tick = now;
        const std::uint64_t before = window.current();
        if (window.observe(s) != before) shared_->set_plan(window.current(), per_request, 1);
        auto r = co_await persist(engine_, incoming_, shared_, false);
        if (!r) outcome = PullOutcome::failed(r.error());
        break;
      }
      case 2: {
        if (shared_->wants_persist()) {
          auto r = co_await persist(engine_, incoming_, shared_, false);
          if (!r) outcome = PullOutcome::failed(r.error());
        }
        break;
      }
      case 3: {
        auto m = std::move(std::get<3>(got));
        if (!m) {
          outcome = PullOutcome::stopped();
          break;
        }
        auto handled = held_command(std::move(*m));
        auto r = co_await std::move(handled);
        if (r) outcome = std::move(*r);
        break;
      }
    }
  }

  // End: every worker stopped and awaited, the window kept (narrower after a failure),
  // a last forced persist.
  for (const auto& [i, handle] : running) handle.abort();
  while (!running.empty()) {
    auto end = co_await worker_rx.recv();
    if (!end) break;
    running.erase(end->id);
  }
  shared_->end_pull();
  if (outcome->kind == PullOutcome::Kind::Failed) {
    hold::Sample failure;
    failure.failed = 1;
    window.observe(failure);
  }
  hold_window_ = window;
  auto last = co_await persist(engine_, incoming_, shared_, true);
  if (!last && outcome->kind == PullOutcome::Kind::Finished) co_return PullOutcome::failed(last.error());
  co_return std::move(*outcome);
}

}  // namespace kivo::engine::receive
