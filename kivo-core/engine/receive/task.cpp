/*
 * Runs one incoming transfer from its first offer or a restart to its end. `run` lets `drive`
 * choose the phases, and whatever `TaskEnd` comes out goes through `finish`. Commands arrive on
 * one channel; the waiting loops pass most of them to `on_msg` and act on the returned `Step`:
 * carry on, look again, or end. Until acceptance the task has only `record_`; `share` then builds
 * the shared pull state and starts the finisher, which `finish` has to stop before part files are
 * removed.
 */
#include "kivo-core/engine/receive/task.hpp"

#include <utility>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/receive/finish.hpp"
#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/recover.hpp"
#include "kivo-core/engine/receive/reserve.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// Joins the lambdas into one visitor for std::visit. A message kind without a matching lambda does
// not compile, so a new one has to be handled in `on_msg`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Closes every part file of the pull (in the finisher's turn).
awaitable<void> close_parts(std::shared_ptr<Shared> shared) {
  for (std::uint32_t i = 0; i < shared->files.size(); ++i) shared->close_part(i);
  co_return;
}

}  // namespace

// `confirm_wait_` reads the member `engine_`, as the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so `engine_` has to be declared
// before it.
Task::Task(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming, async::Receiver<InMsg> commands,
           store::IncomingRecord record)
    : engine_(std::move(engine)),
      incoming_(std::move(incoming)),
      commands_(std::move(commands)),
      record_(std::move(record)),
      confirm_wait_(engine_->config.limits.retry_min, engine_->config.limits.retry_max) {}

// The coroutine holds the task as its own parameter, which keeps the object alive until `run` is
// over.
awaitable<void> run_task(std::unique_ptr<Task> task, Begin begin) { co_await task->run(std::move(begin)); }

awaitable<void> Task::run(Begin begin) {
  auto end = co_await drive(std::move(begin));
  co_await finish(std::move(end));
}

// ---- sessions and states ----

bool Task::bind(std::shared_ptr<Session> s) {
  const bool open = session::bind(*engine_, id(), incoming_->session, s);
  if (open) {
    session_ = std::move(s);
  } else {
    // A session that cannot be bound leaves the task with none; the previous one is not kept.
    unbind();
  }
  return open;
}

// Clears both places that hold the session: the task's own pointer and the one in `incoming_`.
void Task::unbind() {
  session_.reset();
  incoming_->session.clear();
}

std::shared_ptr<Session> Task::open_session() const {
  if (session_ && session_->is_open()) return session_;
  return nullptr;
}

// Compares identity as well as openness, so code still working with an earlier session notices
// that another one has taken its place.
bool Task::is_current(const Session& s) const { return session_.get() == &s && s.is_open(); }

Interruption Task::interrupted(const Session& s) {
  // Tested before the peer's code, so a code that arrived meanwhile is not taken when a pause or a
  // lost session already explains the interruption.
  if (paused_ || !is_current(s)) return {Interruption::Kind::Interrupted};
  if (auto c = take_peer_code()) return {Interruption::Kind::PeerCode, *c};
  return {};
}

// Without an open session the message is dropped, not queued. A caller whose message must arrive
// has to send it again, as `wait_deferred` does for each new session.
void Task::send(peer::ControlMessage m) const {
  if (auto s = open_session()) s->send(std::move(m));
}

void Task::set_state(const TransferState& s, std::optional<std::string> reason) {
  // An event goes out only when the state or its reason differs from the last one, so repeated
  // tries with the same outcome stay quiet. `finish` and `stop` emit through the engine directly
  // and pass by this filter.
  if (last_state_ && s.same_as(*last_state_) && reason == last_reason_) return;
  last_state_ = s;
  last_reason_ = reason;
  engine_->emit_state(id(), s, std::move(reason));
}

// ---- the phases ----

awaitable<TaskEnd> Task::drive(Begin begin) {
  if (const auto* offer = std::get_if<Begin::Offer>(&begin.value)) {
    co_return co_await take_new(offer->ask, offer->reason, true);
  }
  if (const auto* held = std::get_if<Begin::Held>(&begin.value)) {
    // Accepted at once, held files need no `accept`: the sender left them on the server.
    co_return co_await take_new(held->ask, held->reason, false);
  }
  auto& restored = std::get<Begin::Restored>(begin.value);
  // The names are filled in by `reserve_names` on acceptance, so an empty list is read as an offer
  // nobody has accepted yet.
  if (record_.names.empty()) {
    // Never accepted: the user is asked again; the stored record stays as it is.
    if (auto end = co_await wait_deferred(record_.deferred.value_or(DeferReason::Other))) co_return std::move(*end);
    if (auto end = co_await accept()) co_return std::move(*end);
    co_return co_await transfer(true);
  }
  co_return co_await reload(std::move(restored.state));
}

// With `ask` unset the offer is accepted at once and `owed_at_once` is passed on to `transfer`.
// With `ask` set the user decides first, and `transfer` then gets true whatever the caller passed.
awaitable<TaskEnd> Task::take_new(bool ask, DeferReason reason, bool owed_at_once) {
  if (!ask) {
    // Accepting stores the record.
    if (auto end = co_await accept()) co_return std::move(*end);
    co_return co_await transfer(owed_at_once);
  }
  // Stored undecided first, so that a restart finds the offer still waiting for the user.
  record_.deferred = reason;
  auto save = [id = id(), record = record_](store::TransferStore& s) { return s.save_incoming(id, record); };
  auto saved = co_await engine_->store_op(std::move(save));
  if (!saved) co_return decline(TransferError::from_store(saved.error()));
  if (auto end = co_await wait_deferred(reason)) co_return std::move(*end);
  if (auto end = co_await accept()) co_return std::move(*end);
  co_return co_await transfer(true);
}

awaitable<TaskEnd> Task::reload(std::optional<store::IncomingState> state) {
  const auto n = record_.offer.files.size();
  // Progress is matched to files by index, so a stored state of another length cannot be used:
  // with 3 offered files and 2 stored entries, a fresh state for 3 files takes its place.
  auto progress = state && state->files.size() == n ? std::move(*state) : store::IncomingState::make(n);
  paused_ = progress.paused;
  set_state(paused_ ? TransferState::paused_user() : TransferState::paused_offline());
  progress_ = std::move(progress);
  if (auto built = share(*progress_); !built) co_return failed(built.error());
  // A failed recovery is tried again when the pull is set up.
  if (auto r = co_await recover_files(engine_, shared_); !r) {
    log::warn("receive {}: part files not recovered: {}", id(), r.error().text());
  }
  // After recovery, so that a file found complete under its final name is shown too.
  for (const auto& [i, saved] : shared_->saved_files()) {
    engine_->emit(TransferEvent{TransferEvent::FileDone{id(), i, (record_.save_dir / saved).string()}});
  }
  // Whatever fails here is tried again by the transfer phase.
  (void)co_await persist(engine_, incoming_, shared_, true);
  // Comes after recovery, which may just have counted the last leaves a file was waiting for.
  shared_->queue_complete();
  co_return co_await transfer(false);
}

// Returns nothing once the user accepts, or the end that came first. There is no time limit: the
// offer waits for as long as the channel stays open.
awaitable<std::optional<TaskEnd>> Task::wait_deferred(DeferReason reason) {
  const auto defer = [&] { send(peer::Defer{id(), reason}); };
  defer();
  set_state(TransferState::paused_deferred(reason));
  for (;;) {
    auto m = co_await commands_.recv();
    if (!m) co_return TaskEnd{TaskEnd::Closed{}};
    auto& v = m->value;
    if (std::holds_alternative<InMsg::Accept>(v)) co_return std::nullopt;
    // Remembered only: accepting starts the transfer paused.
    if (std::holds_alternative<InMsg::Pause>(v)) {
      paused_ = true;
      continue;
    }
    if (std::holds_alternative<InMsg::Resume>(v)) {
      paused_ = false;
      continue;
    }
    // `on_msg` would end the transfer as failed here when no session is open. An offer still
    // waiting for the user outlives an unreachable sender.
    if (std::holds_alternative<InMsg::PeerUnreachable>(v)) continue;
    // Worked out before `m` is moved into `on_msg`. After a re-offer or a new session the sender
    // is told once more that the decision is pending.
    const bool again = std::holds_alternative<InMsg::Reoffer>(v) || std::holds_alternative<InMsg::SessionUp>(v);
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return std::move(step.end);
    if (again) defer();
  }
}

awaitable<std::optional<TaskEnd>> Task::accept() {
  Backoff delay(engine_->config.limits.retry_min, engine_->config.limits.retry_max);
  std::shared_ptr<Session> told;  // the session told that it cannot be accepted now
  for (;;) {
    // Held across both the choice of names and the creation of the part files, so two transfers
    // cannot pick the same free name.
    auto guard = co_await engine_->accept_lock.lock();
    // Every try works on a copy, so `record_` keeps its deferral and its empty names until a
    // reservation succeeds. `paused_` is also read afresh, so a pause heard between tries reaches
    // the stored state.
    auto record = record_;
    record.deferred.reset();
    auto reserve = [engine = engine_, id = id(), record = std::move(record), paused = paused_]() mutable
        -> TransferResult<store::IncomingRecord> {
      if (auto ready = landing_check(engine->config, record.save_dir); !ready) {
        return std::unexpected(TransferError::storage(ready.error()));
      }
      return reserve_names(*engine->config.seams.store, id, std::move(record), paused);
    };
    auto job = co_await engine_->blocking(std::move(reserve));
    // Released before any waiting, so a transfer held up by a full disk does not keep others from
    // being accepted.
    guard.unlock();
    TransferResult<store::IncomingRecord> reserved =
        job ? std::move(*job) : TransferResult<store::IncomingRecord>(std::unexpected(join_error(job.error())));
    if (reserved) {
      record_ = std::move(*reserved);
      break;
    }
    const TransferError& e = reserved.error();
    // Only trouble of this device that may pass is waited out; everything else turns the offer
    // down.
    if (!is_local_pause(e) || e.state().kind == StateKind::Failed) co_return decline(e);
    // This device cannot write now: the transfer stays, shows why, and is accepted once
    // writing works again, tried at every look.
    const auto code = e.code().value_or(ErrorCode::Internal);
    // Each session hears about the delay once, however many tries follow; a new session is told
    // again.
    if (auto s = open_session(); s && s != told) {
      s->send_error(id(), code, "could not accept now");
      told = s;
    }
    log::info("receive {}: not accepted yet: {}", id(), e.text());
    set_state(e.state(), local_reason(e, record_.save_dir));
    // The backoff keeps growing, but `space_poll` caps the wait. If the backoff stood at 60 s and
    // the cap at 10 s, the next try would come after 10 s.
    const auto poll = std::min(delay.current(), engine_->config.test.timing.space_poll);
    if (auto end = co_await wait_retry(poll)) co_return std::move(*end);
    delay.grow();
  }
  auto progress = store::IncomingState::make(record_.offer.files.size());
  progress.paused = paused_;
  progress_ = std::move(progress);
  if (auto built = share(*progress_); !built) co_return failed(built.error());
  co_return std::nullopt;
}

// Called once per task, from `accept` or from `reload`, since each successful call spawns another
// finisher. The input only points at `record_` and `state`, so both must outlive the call to
// `receive::share`.
TransferResult<void> Task::share(const store::IncomingState& state) {
  ShareInput in{id(), record_.save_dir, &record_.offer.files, &record_.names, &state, &engine_->config};
  auto built = receive::share(in);
  if (!built) return std::unexpected(built.error());
  shared_ = std::move(built->shared);
  shared_->space_budget = engine_->config.test.receive_space_budget;
  shared_->space_source = engine_->config.test.free_space;
  engine_->spawn(finisher(engine_, incoming_, shared_, std::move(built->finisher)));
  return {};
}

// ---- commands ----

awaitable<void> Task::set_paused(bool flag) {
  if (paused_ == flag) co_return;
  paused_ = flag;
  // Where the pause is kept depends on the stage: in the shared state once it exists, before that
  // in the stored progress, and with neither of them in `paused_` alone, which `accept` stores
  // later. A failed save is only logged; the pause still holds in memory.
  if (shared_) {
    shared_->set_paused(flag);
    if (auto saved = co_await persist(engine_, incoming_, shared_, true); !saved) {
      log::warn("receive {}: pause not stored: {}", id(), saved.error().text());
    }
  } else if (progress_) {
    progress_->paused = flag;
    auto save = [id = id(), state = *progress_](store::TransferStore& s) { return s.save_incoming_state(id, state); };
    if (auto saved = co_await engine_->store_op(std::move(save)); !saved) {
      log::warn("receive {}: pause not stored: {}", id(), saved.error().text());
    }
  }
  // Only a pause is announced to the sender from here; a resume sends nothing.
  if (flag) {
    if (auto s = open_session()) s->send_error(id(), ErrorCode::Paused, "paused by the receiver");
  }
}

// The lambdas settle whatever needs no waiting. They take the message by reference and return no
// step for kinds that need a co_await, so the message is still whole for the branches further
// down.
awaitable<Step> Task::on_msg(InMsg m) {
  using Cancelled = TaskEnd::Final;
  auto react = Overloaded{
      [&](InMsg::Accept&) -> std::optional<Step> { return Step::unchanged(); },
      [&](InMsg::Cancel&) -> std::optional<Step> {
        return Step::ended(TaskEnd{Cancelled{store::CancelRecord{peer::CancelReason::User, std::nullopt},
                                             TransferState::cancelled(false)}});
      },
      [&](InMsg::Pause&) -> std::optional<Step> { return std::nullopt; },
      [&](InMsg::Resume&) -> std::optional<Step> { return std::nullopt; },
      [&](InMsg::PeerCancel& c) -> std::optional<Step> {
        send(peer::CancelAck{id()});
        const bool by_user = c.reason == peer::CancelReason::User;
        const auto code = c.code.value_or(ErrorCode::Cancelled);
        // A cancel by the sender's user ends as cancelled, any other reason as failed with the
        // given code. Neither carries a cancel record, so `stop` sends no cancel back and forgets
        // the transfer.
        auto state = by_user ? TransferState::cancelled(true) : TransferState::failed(code);
        return Step::ended(TaskEnd{TaskEnd::Final{std::nullopt, state}});
      },
      [&](InMsg::PeerError& e) -> std::optional<Step> {
        if (is_failing(e.code)) {
          return Step::ended(TaskEnd{TaskEnd::Final{std::nullopt, TransferState::failed(e.code)}});
        }
        // A code that is not final is only noted, and the waiting loop decides what to do about
        // it. A later code replaces an earlier one.
        pending_peer_code_ = e.code;
        return Step::changed();
      },
      [&](InMsg::DeliveredAck& a) -> std::optional<Step> {
        acked_.insert(a.files.begin(), a.files.end());
        return Step::changed();
      },
      [&](InMsg::ResumeAck& a) -> std::optional<Step> {
        // Left here for `Task::resume`, which picks it up after this step returns.
        resume_answer_ = std::move(a);
        return Step::changed();
      },
      [&](InMsg::Reoffer&) -> std::optional<Step> { return Step::changed(); },
      [&](InMsg::HoldAttach& h) -> std::optional<Step> {
        if (!h.copy) return Step::unchanged();
        return std::nullopt;
      },
      [&](InMsg::LinkUp&) -> std::optional<Step> { return Step::changed(); },
      [&](InMsg::HoldConfirmed&) -> std::optional<Step> { return std::nullopt; },
      [&](InMsg::ConfirmDone&) -> std::optional<Step> { return on_confirm_done(); },
      [&](InMsg::SessionUp& u) -> std::optional<Step> {
        if (!u.session || session_ == u.session) return Step::unchanged();
        bind(std::move(u.session));
        return Step::changed();
      },
      [&](InMsg::SessionClosed& c) -> std::optional<Step> {
        // The closing of an earlier session may be heard after a newer one was bound; it must not
        // unbind the newer one.
        if (!c.session || session_ != c.session) return Step::unchanged();
        unbind();
        return Step::changed();
      },
      [&](InMsg::PeerAway&) -> std::optional<Step> { return Step::unchanged(); },
      [&](InMsg::PeerUnreachable& u) -> std::optional<Step> {
        // With an open session the report is out of date and is ignored.
        if (open_session()) return Step::unchanged();
        return Step::ended(TaskEnd{TaskEnd::Final{std::nullopt, TransferState::failed(u.code)}});
      },
      [&](InMsg::Request&) -> std::optional<Step> { return std::nullopt; },
  };
  // Messages without a step go on below. Each such kind needs its own branch, because the last
  // lines take whatever is left as a pause or a resume.
  if (auto step = std::visit(react, m.value)) co_return std::move(*step);
  if (auto* h = std::get_if<InMsg::HoldAttach>(&m.value)) {
    auto taken = attach_hold(std::move(h->copy));
    co_await std::move(taken);
    co_return Step::changed();
  }
  if (auto* c = std::get_if<InMsg::HoldConfirmed>(&m.value)) {
    auto applied = on_confirmed(c->file, c->hold, c->outcome);
    co_return co_await std::move(applied);
  }
  if (auto* r = std::get_if<InMsg::Request>(&m.value)) {
    // Stored at once, so that the next start goes on from here.
    if (shared_) (void)co_await persist(engine_, incoming_, shared_, true);
    (void)r->reply.try_send(std::monostate{});
    co_return Step::unchanged();
  }
  // Pause and resume wait for the store.
  co_await set_paused(std::holds_alternative<InMsg::Pause>(m.value));
  co_return Step::changed();
}

// ---- the end ----

awaitable<void> Task::finish(TaskEnd end) {
  incoming_->wants_session.exchange(false);
  // A closed channel is not an end of the transfer: nothing is removed or forgotten, so the stored
  // record and state remain for the next start.
  if (std::holds_alternative<TaskEnd::Closed>(end.value)) co_return;
  if (auto* f = std::get_if<TaskEnd::Final>(&end.value); f && f->cancel) {
    engine_->add_tombstone(id(), incoming_->peer, *f->cancel);
  }
  // The order matters: the transfer leaves the map first, then `drain` empties the channel, and
  // only then is the hand-over reported as closed. Draining earlier would let a dispatcher still
  // find this task and add commands nobody reads.
  engine_->hand_over(Inner::HandOver::Leaving, id());
  engine_->remove_incoming(id());
  drain();
  engine_->hand_over(Inner::HandOver::Closed, id());
  if (!std::holds_alternative<TaskEnd::Later>(end.value)) {
    // Ending as done is not enough, since single files may have failed along the way; the number
    // of saved files has to match as well.
    const bool all_saved = std::holds_alternative<TaskEnd::Done>(end.value) && shared_ &&
                           shared_->saved_files().size() == shared_->files.size();
    co_await note_ended(*engine_, id(), all_saved);
  }
  if (shared_) {
    // Closing the shared state and stopping the finisher come before `stop`, which deletes part
    // files that a running batch could still be using.
    shared_->close();
    shared_->to_finisher(kFinisherStop);
    // Once a running batch is over, nothing writes through the part files any more.
    auto close = shared_->in_finishing_turn(close_parts(shared_));
    co_await std::move(close);
  }
  if (auto* f = std::get_if<TaskEnd::Final>(&end.value)) {
    co_await stop(std::move(f->cancel), f->state);
  } else if (auto* later = std::get_if<TaskEnd::Later>(&end.value)) {
    engine_->emit_state(id(), later->state);
    co_await engine_->forget(id());
  } else {
    co_await engine_->forget(id());
  }
}

void Task::drain() {
  // Out of the map, the channel closes with what it holds: a later command is refused
  // to its dispatcher, which looks again and finds a successor or none.
  for (auto& m : commands_.close_and_take()) {
    if (std::holds_alternative<InMsg::PeerCancel>(m.value)) {
      send(peer::CancelAck{id()});
    } else if (auto* up = std::get_if<InMsg::SessionUp>(&m.value); up && up->session) {
      // A session that came up at the last moment is still bound, so that `stop` can send its
      // cancel message over it.
      bind(std::move(up->session));
    }
  }
}

// With a cancel record this side ended the transfer and the sender has to hear of it, so the
// record is stored with the progress and the transfer is not forgotten. Without one, or when
// storing failed, the transfer is forgotten at the end.
awaitable<void> Task::stop(std::optional<store::CancelRecord> cancel, TransferState state) {
  bool kept = false;
  if (cancel) {
    store::IncomingState kept_state;
    if (shared_) {
      // The shared state is newer than `progress_`, which is just the snapshot it was built from.
      kept_state = shared_->state();
    } else {
      kept_state = progress_ ? *progress_ : store::IncomingState::make(record_.offer.files.size());
    }
    kept_state.cancel = cancel;
    auto save = [id = id(), st = std::move(kept_state)](store::TransferStore& s) {
      return s.save_incoming_state(id, st);
    };
    auto saved = co_await engine_->store_op(std::move(save));
    kept = saved.has_value();
    peer::Cancel message{id(), cancel->reason, cancel->code};
    // Tries the task's own session, then any live one with the same peer. With neither it only
    // asks for a session; the message itself is not queued here, and what remains is the stored
    // record.
    if (auto s = open_session()) {
      s->send(std::move(message));
    } else if (auto live = session::live(*engine_, incoming_->peer)) {
      live->send(std::move(message));
    } else {
      session::want_session(engine_, incoming_->peer);
    }
  }

  std::vector<std::string> unsaved;
  if (shared_) {
    unsaved = shared_->unsaved_names();
  } else {
    // Without a progress entry a file counts as unsaved. Before acceptance there are no names, so
    // nothing is removed.
    for (std::size_t i = 0; i < record_.names.size(); ++i) {
      const bool saved = progress_ && i < progress_->files.size() && progress_->files[i].saved;
      if (!saved) unsaved.push_back(record_.names[i]);
    }
  }
  if (!unsaved.empty()) {
    auto remove = [dir = record_.save_dir, names = std::move(unsaved)] { files::remove_parts(dir, names); };
    (void)co_await engine_->blocking(std::move(remove));
  }

  // Sent only after the part files have been dealt with, so whoever sees the final state does not
  // find the removal still running.
  engine_->emit_state(id(), state);
  if (!kept) co_await engine_->forget(id());
}

// ---- errors ----

TaskEnd Task::decline(const TransferError& e) {
  const auto code = e.code().value_or(ErrorCode::Internal);
  if (is_failing(code)) {
    send(peer::Decline{id(), code});
    return TaskEnd{TaskEnd::Final{std::nullopt, TransferState::failed(code)}};
  }
  if (auto s = open_session()) s->send_error(id(), code, "could not accept now");
  return TaskEnd{TaskEnd::Later{TransferState::paused_peer(code)}};
}

namespace {

// Tells whether the failure arose on this side, in which case `failed` adds a cancel record and
// the sender is informed. There is no default case, so a compiler can warn when a new kind is not
// listed.
bool is_local(const TransferError& e) {
  using K = TransferError::Kind;
  switch (e.kind) {
    case K::VerificationFailed:
    case K::SourceChanged:
    case K::SourceUnavailable:
    case K::Protocol:
    case K::Storage:
    case K::Store: return true;
    case K::Net:
    case K::Peer:
    case K::Refused:
    case K::HoldExpired:
    case K::HoldGone: return false;
  }
  return false;
}

}  // namespace

TaskEnd failed(const TransferError& e) {
  const auto code = e.code().value_or(ErrorCode::Internal);
  std::optional<store::CancelRecord> cancel;
  if (is_local(e)) cancel = store::CancelRecord{peer::CancelReason::Failed, code};
  return TaskEnd{TaskEnd::Final{cancel, TransferState::failed(code)}};
}

// Files a blocking job that did not run to its end under storage, so `is_local_pause` counts it as
// trouble of this device.
TransferError join_error(const IoError& e) { return TransferError::storage(IoError::make(IoKind::Other, e.text())); }

std::optional<std::string> local_reason(const TransferError& e, const std::filesystem::path& save_dir) {
  if (e.kind == TransferError::Kind::Storage) return save_dir.string() + ": " + e.io_error.text();
  if (e.kind == TransferError::Kind::Store) return e.store_error.message;
  return std::nullopt;
}

IoResult<void> landing_check(const EngineConfig& config, const std::filesystem::path& dir) {
  // A check set in the test configuration replaces the real one completely.
  return config.test.landing_check ? config.test.landing_check(dir) : files::landing_ready(dir);
}

// Narrower than `is_local`: failed verification, a changed source and protocol errors are left
// out, because waiting does not cure them.
bool is_local_pause(const TransferError& e) {
  using K = TransferError::Kind;
  return e.kind == K::SourceUnavailable || e.kind == K::Storage || e.kind == K::Store;
}

// Returns nothing when it is time to try again, or the end if one came. The deadline is set once,
// so messages do not stretch the wait: after an unimportant one 4 s into a 10 s delay, 6 s remain.
awaitable<std::optional<TaskEnd>> Task::wait_retry(std::chrono::milliseconds delay) {
  const auto deadline = async::Clock::now() + delay;
  for (;;) {
    auto timer = async::sleep_until(deadline);
    auto next = commands_.recv();
    auto first = co_await async::first_of(std::move(timer), std::move(next));
    if (first.index() == 0) co_return std::nullopt;
    auto m = std::move(std::get<1>(first));
    if (!m) co_return TaskEnd{TaskEnd::Closed{}};
    auto step = co_await on_msg(std::move(*m));
    switch (step.kind) {
      case Step::Kind::Unchanged: continue;
      case Step::Kind::Changed:
        // A further pausing code from the peer does not shorten the wait; any other change
        // (a new session, a resume, a re-offer) is a reason to try at once.
        if (!take_peer_code()) co_return std::nullopt;
        continue;
      case Step::Kind::End: co_return std::move(step.end);
    }
  }
}

}  // namespace kivo::engine::receive
