// The transfer phase of a receive: from the acceptance to the end of the delivery
// handshake. Each turn it looks for a live session with the sender, sends `accept` the
// first time and runs the resume handshake every later time, then pulls; without a
// session, held copies on the server are the route (the held pull, hold/held_pull.cpp). It follows the user's pause and the session,
// waits a doubling delay after a failed attempt and polls the free space after a full
// disk (at least once a `space_poll`), and, once every file is saved or failed, runs the
// delivery phase.

#include <algorithm>
#include <utility>

#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/recover.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/util/exit_report.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

inline constexpr std::string_view kReceiverPaused = "receiver paused";

using SetUpExit = async::ExitReport<std::optional<TransferResult<void>>>;

awaitable<void> set_up_task(PullContext ctx, std::uint64_t depth, SetUpExit exit) {
  exit.set(co_await set_up_pull(ctx, depth));
}

}  // namespace

awaitable<TaskEnd> Task::transfer(bool accept_first) {
  if (!shared_) co_return TaskEnd{TaskEnd::Final{std::nullopt, TransferState::failed(ErrorCode::Internal)}};
  for (const auto i : shared_->hold_confirmed_files()) acked_.insert(i);
  // Held copies that came before the pull state existed.
  auto waiting = std::exchange(pending_holds_, {});
  for (auto& copy : waiting) {
    auto taken = attach_hold(std::move(copy));
    co_await std::move(taken);
  }
  bool accept_owed = accept_first;
  Backoff delay(engine_->config.limits.retry_min, engine_->config.limits.retry_max);
  // After a lane heard that a source changed: the failures counted then, until a resume
  // has failed a file more.
  std::optional<std::size_t> changed_at;

  for (;;) {
    confirm_holds();
    if (shared_->all_done()) {
      // Saved is shown once every file that landed is stored as saved, and so reported.
      if (shared_->landing_unstored()) {
        const auto started = async::Clock::now();
        if (auto p = co_await persist(engine_, incoming_, shared_, true); !p) {
          if (auto end = co_await pause_after(p.error(), started, delay)) co_return std::move(*end);
          continue;
        }
      }
      co_return co_await saved();
    }
    if (paused_) {
      if (auto end = co_await paused_wait()) co_return std::move(*end);
      continue;
    }
    auto route = co_await wait_route();
    if (route.end) co_return std::move(*route.end);
    if (!route.route && !route.held) continue;
    const auto started = async::Clock::now();
    auto s = std::move(route.route);

    PullOutcome outcome;
    if (route.held) {
      // The first later session gets `resume`.
      accept_owed = false;
      engine_->emit(TransferEvent{TransferEvent::Route{id(), Route::Held}});
      set_state(TransferState::receiving());
      outcome = co_await hold_pull();
      if (outcome.kind == PullOutcome::Kind::Failed && outcome.error) {
        const auto kind = outcome.error->kind;
        if (kind == TransferError::Kind::VerificationFailed) {
          log::warn("held data failed verification; waiting for the sender");
          drop_holds(true);
          continue;
        }
        if (kind == TransferError::Kind::HoldExpired) {
          if (!open_session()) co_return TaskEnd{TaskEnd::Final{std::nullopt, TransferState::expired()}};
          drop_holds(false);
          continue;
        }
        if (kind == TransferError::Kind::HoldGone) {
          drop_holds(false);
          continue;
        }
      }
    } else if (accept_owed) {
      s->send(peer::Accept{id()});
      accept_owed = false;
    } else {
      auto answer = co_await resume(s);
      bool go_on = false;
      switch (answer.kind) {
        case ResumeAnswer::Kind::End: co_return std::move(*answer.end);
        case ResumeAnswer::Kind::Paused: {
          if (auto end = co_await pause_after(*answer.error, started, delay)) co_return std::move(*end);
          break;
        }
        case ResumeAnswer::Kind::Loop: break;
        case ResumeAnswer::Kind::Retry: {
          if (auto end = co_await wait_retry(delay.current())) co_return std::move(*end);
          delay.grow();
          break;
        }
        case ResumeAnswer::Kind::Receive: go_on = true; break;
      }
      if (!go_on) continue;
      if (changed_at && shared_->failed_count() > *changed_at) changed_at.reset();
    }
    if (!route.held) {
      if (shared_->all_done()) continue;
      set_state(TransferState::receiving());
      pending_peer_code_.reset();
      outcome = co_await pull(s);
    }
    switch (outcome.kind) {
      case PullOutcome::Kind::Finished:
      case PullOutcome::Kind::Interrupted: continue;
      case PullOutcome::Kind::Stopped: co_return stopped_end();
      case PullOutcome::Kind::Failed: break;
    }

    const TransferError e = outcome.error.value_or(TransferError::storage(IoError::make(IoKind::Other, "pull failed")));
    const TransferState state = e.state();
    if (state.kind == StateKind::Failed) {
      // A sender that found a source changed fails that file alone and names it in its
      // answer to a resume, as after a restart: the next turn resumes first. Only when the
      // resume failed nothing since does the whole transfer fail.
      if (e.kind == TransferError::Kind::Peer && e.code() == ErrorCode::SourceChanged && !changed_at) {
        log::info("receive {}: the sender found a source changed; asking which", id());
        changed_at = shared_->failed_count();
        continue;
      }
      co_return failed(e);
    }
    if (auto end = co_await pause_after(e, started, delay)) co_return std::move(*end);
  }
}

awaitable<std::optional<TaskEnd>> Task::pause_after(const TransferError& e, async::Clock::time_point started,
                                                    Backoff& delay) {
  std::shared_ptr<Session> told;
  if (is_local_pause(e)) {
    if (auto live = open_session()) {
      live->send_error(id(), e.code().value_or(ErrorCode::Internal), std::string(kReceiverPaused));
      told = live;
    }
  }
  log::info("receive {}: paused: {}", id(), e.text());
  set_state(e.state(), local_reason(e, shared_->save_dir));
  if (async::Clock::now() - started > delay.max()) delay.reset();
  std::optional<TaskEnd> end;
  const bool local = e.kind == TransferError::Kind::Storage || e.kind == TransferError::Kind::Store;
  if (local || e.code() == ErrorCode::StorageFull) {
    end = co_await wait_for_space(delay, std::move(told), e.code().value_or(ErrorCode::Internal));
  } else {
    end = co_await wait_retry(delay.current());
  }
  if (end) co_return end;
  delay.grow();
  co_return std::nullopt;
}

awaitable<std::optional<TaskEnd>> Task::paused_wait() {
  incoming_->wants_session.exchange(false);
  set_state(TransferState::paused_user());
  while (paused_) {
    auto m = co_await commands_.recv();
    if (!m) co_return TaskEnd{TaskEnd::Closed{}};
    const bool again = std::holds_alternative<InMsg::Reoffer>(m->value) || std::holds_alternative<InMsg::SessionUp>(m->value);
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return std::move(step.end);
    if (again && paused_) {
      if (auto s = open_session()) s->send_error(id(), ErrorCode::Paused, "paused by the receiver");
    }
  }
  co_return std::nullopt;
}

awaitable<Task::RouteWait> Task::wait_route() {
  incoming_->wants_session.exchange(true);
  if (auto s = open_session()) co_return RouteWait{std::nullopt, std::move(s)};
  if (auto live = session::live(*engine_, incoming_->peer)) {
    if (bind(live)) co_return RouteWait{std::nullopt, std::move(live)};
  }
  session::want_session(engine_, incoming_->peer);
  if (!hold_sources().empty()) co_return RouteWait{std::nullopt, nullptr, true};
  set_state(TransferState::paused_offline());
  for (;;) {
    auto woken = shared_->persist_wanted.wait();
    auto next = commands_.recv();
    auto first = co_await async::first_of(std::move(woken), std::move(next));
    if (first.index() == 0) {
      // The finisher may have saved the last file meanwhile.
      if (shared_->all_done()) co_return RouteWait{};
      continue;
    }
    auto m = std::move(std::get<1>(first));
    if (!m) co_return RouteWait{TaskEnd{TaskEnd::Closed{}}, nullptr};
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return RouteWait{std::move(step.end), nullptr};
    if (paused_) co_return RouteWait{};
    if (auto s = open_session()) co_return RouteWait{std::nullopt, std::move(s)};
    if (!hold_sources().empty()) co_return RouteWait{std::nullopt, nullptr, true};
    session::want_session(engine_, incoming_->peer);
  }
}

// ---- the pull ----

TaskEnd Task::stopped_end() {
  if (pull_end_) return std::exchange(pull_end_, std::nullopt).value();
  return TaskEnd{TaskEnd::Closed{}};
}

awaitable<std::optional<PullOutcome>> Task::pull_command(InMsg m, std::shared_ptr<Session> s) {
  auto step = co_await on_msg(std::move(m));
  switch (step.kind) {
    case Step::Kind::Unchanged: co_return std::nullopt;
    case Step::Kind::End:
      pull_end_ = std::move(step.end);
      co_return PullOutcome::stopped();
    case Step::Kind::Changed: break;
  }
  const auto why = interrupted(*s);
  switch (why.kind) {
    case Interruption::Kind::None: co_return std::nullopt;
    case Interruption::Kind::Interrupted: co_return PullOutcome::interrupted();
    case Interruption::Kind::PeerCode: co_return PullOutcome::failed(TransferError::peer(why.code));
  }
  co_return std::nullopt;
}

awaitable<PullOutcome> Task::pull(std::shared_ptr<Session> s) {
  PullContext ctx;
  ctx.engine = engine_;
  ctx.incoming = incoming_;
  ctx.shared = shared_;
  ctx.conn = s->conn;
  ctx.hooks.recover = [this]() { return recover_files(engine_, shared_); };
  ctx.hooks.next_command = [this]() { return commands_.recv(); };
  ctx.hooks.handle = [this, s](InMsg m) { return pull_command(std::move(m), s); };
  PullStart start = first_plan(engine_->config.tuning);
  const std::uint64_t depth = start.plan.pipeline_depth;
  // The set-up runs as a task of its own, so that commands are served meanwhile.
  auto [tx, rx] = async::channel<SetUpResult>();
  auto handle = engine_->spawn_abortable(set_up_task(ctx, depth, SetUpExit(std::move(tx), std::nullopt)));
  if (auto stop = co_await set_up(std::move(handle), std::move(rx), s)) co_return std::move(*stop);
  co_return co_await run_pull(std::move(ctx), std::move(start));
}

awaitable<std::optional<PullOutcome>> Task::set_up(async::AbortHandle handle, async::Receiver<SetUpResult> rx,
                                                   std::shared_ptr<Session> s) {
  std::optional<PullOutcome> stop;
  for (;;) {
    auto done = rx.recv();
    auto next = commands_.recv();
    auto first = co_await async::first_of(std::move(done), std::move(next));
    if (first.index() == 0) {
      auto r = std::move(std::get<0>(first));
      if (!r || !*r) co_return PullOutcome::failed(TransferError::storage(IoError::make(IoKind::Other, "pull set-up cancelled")));
      if (!**r) co_return PullOutcome::failed((*r)->error());
      co_return std::nullopt;
    }
    auto m = std::move(std::get<1>(first));
    if (!m) {
      stop = PullOutcome::stopped();
    } else if (s) {
      stop = co_await pull_command(std::move(*m), s);
    } else {
      stop = co_await held_command(std::move(*m));
    }
    if (stop) break;
  }
  // The set-up ends before the pull does.
  handle.abort();
  (void)co_await rx.recv();
  co_return stop;
}

// ---- waiting for space ----

awaitable<std::optional<TaskEnd>> Task::wait_for_space(Backoff wait, std::shared_ptr<Session> told, ErrorCode code) {
  // A folder that takes files at once does not explain the failure: the attempt is made
  // again after the retry delay, as after any other failure.
  const auto retry_at = async::Clock::now() + wait.current();
  bool refused = false;
  for (;;) {
    // Space freed while it waits is taken within one poll, however long it has waited.
    const auto poll = std::min(wait.current(), engine_->config.test.timing.space_poll);
    if (auto end = co_await wait_retry(poll)) co_return end;
    if (paused_ || shared_->all_done()) co_return std::nullopt;
    // The store: what failed may have been its write. Still refused, it waits on; another
    // failure is left to the next attempt.
    if (auto stored = co_await persist(engine_, incoming_, shared_, false); !stored) {
      if (!is_local_pause(stored.error())) co_return std::nullopt;
      refused = true;
    } else if (code == ErrorCode::StorageFull) {
      const std::uint64_t need = shared_->space_needed();
      auto query = [sh = shared_]() { return sh->free_space(); };
      auto free = co_await engine_->blocking(std::move(query));
      if (!free || !*free || **free >= need) co_return std::nullopt;
    } else {
      auto check = [engine = engine_, dir = shared_->save_dir]() { return landing_check(engine->config, dir); };
      auto ready = co_await engine_->blocking(std::move(check));
      if (!ready) co_return std::nullopt;
      if (*ready) {
        const auto now = async::Clock::now();
        if (refused || now >= retry_at) co_return std::nullopt;
        co_return co_await wait_retry(std::chrono::ceil<std::chrono::milliseconds>(retry_at - now));
      }
      refused = true;
    }
    if (auto s = open_session(); s && s != told) {
      s->send_error(id(), code, std::string(kReceiverPaused));
      told = s;
    }
    wait.grow();
  }
}

// ---- delivery ----

awaitable<TaskEnd> Task::saved() {
  const std::int64_t settled = shared_->settle(engine_->config.test.clock->unix_seconds());
  (void)co_await persist(engine_, incoming_, shared_, true);

  // The window counts from the first settle, also across restarts.
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(engine_->config.limits.delivered_ack_window);
  const auto age = std::chrono::seconds(std::max<std::int64_t>(engine_->config.test.clock->unix_seconds() - settled, 0));
  const auto left = age >= window ? std::chrono::seconds(0) : window - age;
  const auto deadline = async::Clock::now() + left;

  if (auto code = shared_->first_failure()) {
    set_state(TransferState::failed(*code));
  } else {
    set_state(TransferState::saved());
  }
  std::vector<std::uint32_t> report;
  for (const auto& [i, name] : shared_->saved_files()) report.push_back(i);

  std::shared_ptr<Session> told;  // the session `delivered` went out on since the last reset
  for (;;) {
    confirm_holds();
    std::vector<std::uint32_t> unacked;
    for (const auto i : report)
      if (!acked_.contains(i)) unacked.push_back(i);
    if (unacked.empty()) {
      // A file failed here, not by the sender: it still waits for it, so it is told.
      if (auto code = shared_->first_failure_here()) {
        co_return TaskEnd{TaskEnd::Final{store::CancelRecord{peer::CancelReason::Failed, *code}, TransferState::failed(*code)}};
      }
      co_return TaskEnd{TaskEnd::Done{}};
    }
    incoming_->wants_session.exchange(true);

    if (auto s = open_session()) {
      if (told != s) {
        s->send(peer::Delivered{id(), unacked});
        told = s;
      }
    } else if (auto live = session::live(*engine_, incoming_->peer)) {
      bind(std::move(live));
      continue;
    } else {
      session::want_session(engine_, incoming_->peer);
    }

    const auto now = async::Clock::now();
    if (now >= deadline) {
      log::info("no delivery acknowledgement in time; dropping resume state");
      co_return TaskEnd{TaskEnd::Done{}};
    }
    const auto wait = std::min<async::Clock::duration>(deadline - now, engine_->config.limits.retry_max);
    auto timer = async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    auto next = commands_.recv();
    auto first = co_await async::first_of(std::move(timer), std::move(next));
    if (first.index() == 0) {
      told.reset();
      continue;
    }
    auto m = std::move(std::get<1>(first));
    if (!m) co_return TaskEnd{TaskEnd::Closed{}};
    auto& v = m->value;
    if (std::holds_alternative<InMsg::Cancel>(v) || std::holds_alternative<InMsg::Pause>(v) ||
        std::holds_alternative<InMsg::Resume>(v)) {
      continue;
    }
    if (std::holds_alternative<InMsg::PeerCancel>(v)) {
      send(peer::CancelAck{id()});
      co_return TaskEnd{TaskEnd::Done{}};
    }
    if (auto* e = std::get_if<InMsg::PeerError>(&v); e && is_failing(e->code)) co_return TaskEnd{TaskEnd::Done{}};
    if (std::holds_alternative<InMsg::PeerUnreachable>(v)) co_return TaskEnd{TaskEnd::Done{}};
    if (std::holds_alternative<InMsg::Reoffer>(v)) {
      told.reset();
      continue;
    }
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return std::move(*step.end);
  }
}

}  // namespace kivo::engine::receive
