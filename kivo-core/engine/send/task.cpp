/*
 * Drives one outgoing transfer from preparation or restore to its final state. The free run()
 * builds a Task and hands it the command queue; Task::run then takes one command or timer at a
 * time, so handlers change files_, status_ and paused_ without locks. A handler usually stores the
 * new state first, then tells the peer or the engine, and returns a Flow that either goes on or
 * ends the task. After a command that goes on, steer() chooses between serving over a live session
 * and uploading held copies to the server. On the way out holds are released before end_task()
 * answers the queue and forgets the transfer.
 */
#include "kivo-core/engine/send/task.hpp"

#include <algorithm>

#include "kivo-core/engine/hold/hold_send.hpp"
#include "kivo-core/engine/send/lane.hpp"
#include "kivo-core/engine/send/recheck.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-proto/hold/receipt.hpp"

namespace kivo::engine::send {

using boost::asio::awaitable;
using store::OutgoingStatus;

namespace {

// Runs as its own coroutine so that run() can go on reading commands meanwhile and can abort it.
// The result travels through a one-slot channel; if nobody waits for it any more, it is dropped.
awaitable<void> prepare_task(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                             Start::New start, async::BoundedSender<TransferResult<Prepared>> done) {
  auto r = co_await prepare(engine, transfer, std::move(start));
  (void)done.try_send(std::move(r));
}

}  // namespace

// ---- Building the task ----

std::optional<Task> Task::make(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                               store::OutgoingRecord record, store::OutgoingState state) {
  // One layout per offered file, in offer order, so the same index serves layouts_, files_ and the
  // offer. A single size and leaf_log2 pair that LeafLayout rejects refuses the whole task.
  std::vector<LeafLayout> layouts;
  for (const auto& f : record.offer.files) {
    auto l = LeafLayout::make(f.size, f.leaf_log2);
    if (!l) return std::nullopt;
    layouts.push_back(*l);
  }
  return Task(std::move(engine), std::move(transfer), std::move(record), std::move(state), std::move(layouts));
}

// backoff_ reads the member engine_, because the parameter of that role has been moved from by
// then. Members are initialised in the order the class declares them, so engine_ must stay
// declared before backoff_.
Task::Task(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer, store::OutgoingRecord record,
           store::OutgoingState state, std::vector<LeafLayout> layouts)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      record_(std::move(record)),
      files_(std::move(state.files)),
      status_(state.status),
      deferred_(state.deferred),
      paused_(state.paused),
      cancel_(state.cancel),
      layouts_(std::move(layouts)),
      backoff_(engine_->config.limits.retry_min, engine_->config.limits.retry_max) {
  // A state whose file list does not match the offer starts over.
  if (files_.size() != record_.offer.files.size()) files_.assign(record_.offer.files.size(), {});
  // Sizes come from the offer, so files that fail later still count in the total given with each
  // progress event.
  for (const auto& f : record_.offer.files) total_ += f.size;
}

// ---- The main loop ----

awaitable<Flow> Task::run(async::Receiver<OutMsg>& commands) {
  // A session that is already up is taken here, since a SessionUp message for it may never arrive.
  // The expiry timer and steer() must run before the first wait, because they set the times
  // next_deadline() reads.
  if (auto s = session::live(*engine_, transfer_->peer)) {
    on_session(s);
  } else {
    seek_session();
  }
  schedule_expiry_check();
  steer();
  for (;;) {
    std::optional<OutMsg> command;
    // With no deadline the loop waits on commands alone. A timer win leaves no command to handle,
    // so the loop starts over after steer(). That call matters: on_timer() does nothing for the
    // hold deadline, and it is steer() that starts the upload then due.
    if (const auto deadline = next_deadline()) {
      auto r = co_await async::first_of(commands.recv(), engine_->config.test.send_sleep_until(*deadline));
      if (r.index() == 1) {
        on_timer();
        steer();
        continue;
      }
      command = std::move(std::get<0>(r));
    } else {
      command = co_await commands.recv();
    }
    // An empty receive means the channel is closed, so no command could end the task any more.
    if (!command) co_return Flow::end(TransferState::failed(ErrorCode::Internal));
    auto flow = co_await handle(std::move(*command));
    if (flow.ends()) co_return flow;
    steer();
  }
}

// The earliest of the offer retry, the start of the held fallback and the expiry check. With a
// retry due in 8 s, a hold in 5 s and no expiry check, the loop sleeps 5 s.
std::optional<async::Clock::time_point> Task::next_deadline() const {
  std::optional<async::Clock::time_point> out = retry_at_;
  for (const auto& t : {hold_deadline(), expiry_check_at_}) {
    if (t && (!out || *t < *out)) out = t;
  }
  return out;
}

// When the held fallback falls due, or nothing if it cannot apply: no hold support, a session, an
// upload already running, a pause, or all pending files held.
std::optional<async::Clock::time_point> Task::hold_deadline() const {
  if (!engine_->hold || !alone_since_ || upload_ || session_ || paused_) return std::nullopt;
  if (all_pending_held()) return std::nullopt;
  const auto at = *alone_since_ + engine_->hold->limits().hold_after;
  // A time already reached is not returned. Sleeping until it would end at once, and the loop
  // would spin whenever steer() finds nothing to upload, for example when the pending files are
  // all unconfirmed.
  if (at <= engine_->config.test.send_clock->now()) return std::nullopt;
  return at;
}

void Task::on_timer() {
  const auto now = engine_->config.test.send_clock->now();
  if (expiry_check_at_ && now >= *expiry_check_at_) {
    // The first check is timed from the earliest expiry; from then on it repeats every 60 s, which
    // also covers holds whose status could not be read.
    expiry_check_at_ = now + std::chrono::seconds(60);
    if (engine_->hold) check_holds();
  }
  if (retry_at_ && now >= *retry_at_) {
    // Cleared before the offer goes out, or next_deadline() would keep returning a past time.
    // Another retry is set only by a further refusal, through receiver_cannot_accept().
    retry_at_.reset();
    if (status_ == OutgoingStatus::Offered && !paused_) {
      if (auto s = open_session()) send_offer(*s);
    }
  }
}

void Task::send_offer(Session& s) const { s.send(record_.offer); }

// Applies one command and says whether the task goes on. A state is reported through set_state()
// mostly after saving, and not while the user has paused, so that a message from the peer does not
// hide the pause.
awaitable<Flow> Task::handle(OutMsg m) {
  const auto& id = transfer_->id;
  if (std::holds_alternative<OutMsg::Accepted>(m.value)) {
    retry_at_.reset();
    status_ = OutgoingStatus::Accepted;
    deferred_.reset();
    // Sending is shown only once the acceptance is stored; on a storage failure save_or_pause()
    // has already shown its own state.
    if (co_await save_or_pause() && !paused_) set_state(TransferState::sending());
  } else if (const auto* d = std::get_if<OutMsg::Deferred>(&m.value)) {
    retry_at_.reset();
    status_ = OutgoingStatus::Deferred;
    deferred_ = d->reason;
    if (co_await save_or_pause() && !paused_) set_state(TransferState::paused_deferred(d->reason));
  } else if (const auto* dc = std::get_if<OutMsg::Declined>(&m.value)) {
    // A fatal refusal ends the send at once. Any other keeps the transfer and schedules the same
    // offer again.
    if (is_fatal(dc->code)) co_return Flow::end(TransferState::failed(dc->code));
    receiver_cannot_accept(dc->code);
  } else if (const auto* e = std::get_if<OutMsg::PeerError>(&m.value)) {
    if (is_fatal(e->code)) co_return Flow::end(TransferState::failed(e->code));
    // While the offer is still open, an error from the peer counts as a refusal and is retried.
    // After that it only changes the shown state, and no retry timer is set.
    if (status_ == OutgoingStatus::Offered) {
      receiver_cannot_accept(e->code);
    } else if (!paused_) {
      set_state(TransferState::paused_peer(e->code));
    }
  } else if (const auto* le = std::get_if<OutMsg::LaneError>(&m.value)) {
    if (le->code == ErrorCode::SourceChanged && le->file < files_.size()) {
      // A changed source fails its file alone, as the re-check after a restart does; the
      // receiver hears of it in the answer to its next resume. The send ends only when no
      // file is left.
      if (!pending(le->file)) co_return Flow::go_on();
      fail_file(le->file, ErrorCode::SourceChanged);
      (void)co_await save_or_pause();
      co_return co_await end_if_nothing_left();
    }
    // Unlike a refusal by the peer, this failure arose on the sending side, so it goes through
    // cancel(), which stores it and tells the receiver.
    if (is_fatal(le->code)) co_return co_await cancel(peer::CancelReason::Failed, le->code);
    if (!paused_) set_state(TransferState::paused_peer(le->code));
  } else if (const auto* u = std::get_if<OutMsg::PeerUnreachable>(&m.value)) {
    // Reports of an unreachable peer can be outdated; with an open session they are ignored.
    if (!open_session()) co_return Flow::end(TransferState::failed(u->code));
  } else if (const auto* pc = std::get_if<OutMsg::PeerCancel>(&m.value)) {
    co_return peer_cancel(pc->reason, pc->code);
  } else if (auto* r = std::get_if<OutMsg::PeerResume>(&m.value)) {
    co_return co_await on_resume(std::move(r->files));
  } else if (const auto* p = std::get_if<OutMsg::PeerProgress>(&m.value)) {
    note_progress(p->files);
    if (co_await save_or_pause()) {
      report_progress();
      if (!paused_) set_state(TransferState::sending());
    }
  } else if (auto* dl = std::get_if<OutMsg::Delivered>(&m.value)) {
    co_return co_await on_delivered(std::move(dl->files), true);
  } else if (std::holds_alternative<OutMsg::Cancel>(m.value)) {
    co_return co_await cancel(peer::CancelReason::User, std::nullopt);
  } else if (std::holds_alternative<OutMsg::Pause>(m.value)) {
    // A repeated pause changes nothing and sends no second notice to the peer.
    if (paused_) co_return Flow::go_on();
    paused_ = true;
    // The atomics on the transfer mirror paused_ for code outside this task. The result of the
    // save is ignored: the pause holds in memory even if it could not be stored.
    transfer_->paused.store(true);
    transfer_->wants_session.store(false);
    (void)co_await save();
    set_state(TransferState::paused_user());
    if (auto s = open_session()) s->send_error(id, ErrorCode::Paused, std::string(kPausedBySenderDetail));
  } else if (std::holds_alternative<OutMsg::Resume>(m.value)) {
    if (!paused_) co_return Flow::go_on();
    paused_ = false;
    transfer_->paused.store(false);
    (void)co_await save();
    // With a session open, the offer is sent again even if it was accepted before, just as
    // on_session() does for a new session. Without one, the state is shown first and then a
    // session is sought.
    if (auto s = open_session()) {
      set_state(TransferState::sending());
      send_offer(*s);
    } else {
      show_alone();
      seek_session();
    }
  } else if (const auto* up = std::get_if<OutMsg::SessionUp>(&m.value)) {
    on_session(up->session);
  } else if (const auto* closed = std::get_if<OutMsg::SessionClosed>(&m.value)) {
    // Only the loss of the session in use counts. A late close of one already replaced must not
    // drop its successor.
    if (closed->session && closed->session == session_) {
      session_.reset();
      transfer_->session.clear();
      retry_at_.reset();
      show_alone();
      seek_session();
    }
  } else if (std::holds_alternative<OutMsg::PeerAway>(m.value)) {
    if (!open_session()) show_alone();
  } else if (const auto* n = std::get_if<OutMsg::HoldNotice>(&m.value)) {
    co_return co_await on_hold_ended(n->hold, n->outcome);
  } else if (std::holds_alternative<OutMsg::LinkUp>(m.value)) {
    // A waiting upload starts afresh at once now that the server may be reachable.
    if (upload_waiting_) stop_upload();
  } else if (const auto* presence = std::get_if<OutMsg::PresenceChanged>(&m.value)) {
    if (presence->online && !open_session()) seek_session();
  } else if (auto* upload = std::get_if<OutMsg::Upload>(&m.value)) {
    co_return co_await on_upload(std::move(upload->msg), upload->generation);
  }
  co_return Flow::go_on();
}

// ---- Sessions ----

void Task::on_session(const std::shared_ptr<Session>& s) {
  // The session in use may be announced again; returning here keeps the offer from being sent
  // twice.
  if (!s || s == session_) return;
  // bind() can refuse. On success the waits of the previous session end: the time alone, the
  // pending retry and the grown backoff. On refusal both references are cleared before another
  // session is sought.
  if (session::bind(*engine_, transfer_->id, transfer_->session, s)) {
    session_ = s;
    alone_since_.reset();
    retry_at_.reset();
    backoff_.reset();
    if (paused_) {
      s->send_error(transfer_->id, ErrorCode::Paused, std::string(kPausedBySenderDetail));
    } else {
      send_offer(*s);
    }
  } else {
    transfer_->session.clear();
    session_.reset();
    seek_session();
  }
}

// The flag is written in both cases, so calling this while paused also withdraws an earlier wish
// for a session.
void Task::seek_session() {
  transfer_->wants_session.store(!paused_);
  if (!paused_) session::want_session(engine_, transfer_->peer);
}

// session_ can still be set after the session has closed, until SessionClosed is handled. Code
// that needs a working session therefore asks here instead of testing session_.
std::shared_ptr<Session> Task::open_session() const { return session_ && session_->is_open() ? session_ : nullptr; }

// ---- States, progress and storing ----

void Task::set_state(const TransferState& s) {
  // Handlers may call this freely, since repeats of the last state are not emitted. run() seeds
  // last_state_ with what was shown before the task existed.
  if (s.same_as(last_state_)) return;
  last_state_ = s;
  engine_->emit_state(transfer_->id, s);
}

// Sums progress over all files and emits the compression and held figures only when they changed.
void Task::report_progress() {
  const auto n = std::min(files_.size(), layouts_.size());
  std::uint64_t done = 0;
  std::uint64_t held = 0;
  std::uint64_t held_total = 0;
  bool any_hold = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = files_[i];
    const auto& layout = layouts_[i];
    const auto h = held_bytes(layout, f.hold);
    // The larger of the two counts, not their sum, because receiver and server may have the same
    // bytes. A 100-byte file with 30 bytes verified and 50 held counts 50. A delivered file counts
    // in full.
    done += f.delivered ? layout.file_size() : std::max(verified_bytes(layout, f.verified), h);
    if (f.hold) {
      any_hold = true;
      held += h;
      held_total += layout.file_size();
    }
  }
  engine_->emit(TransferEvent{TransferEvent::Progress{transfer_->id, done, total_}});
  const std::pair<std::uint64_t, std::uint64_t> traffic{transfer_->served_raw.load(), transfer_->served_wire.load()};
  if (traffic != last_traffic_) {
    last_traffic_ = traffic;
    engine_->emit(TransferEvent{TransferEvent::Compression{transfer_->id, traffic.first, traffic.second}});
  }
  if (!any_hold) {
    // Forgotten when no hold is left, so that a later hold with the same figures is reported
    // again.
    last_held_.reset();
    return;
  }
  const std::pair<std::uint64_t, std::uint64_t> now{held, held_total};
  if (last_held_ != now) {
    last_held_ = now;
    engine_->emit(TransferEvent{TransferEvent::HeldProgress{transfer_->id, held, held_total}});
  }
}

// Writes a snapshot of the task's state. The reason for deferral is stored only with the Deferred
// status, so an outdated one is not kept.
awaitable<store::StoreResult<void>> Task::save() {
  store::OutgoingState state;
  state.status = status_;
  if (status_ == OutgoingStatus::Deferred) state.deferred = deferred_;
  state.files = files_;
  state.paused = paused_;
  state.cancel = cancel_;
  // The job owns its copies of the id and the state and refers to nothing in the task, as it is
  // run by the store and not here.
  auto job = [id = transfer_->id, state = std::move(state)](store::TransferStore& st) {
    return st.save_outgoing_state(id, state);
  };
  co_return co_await engine_->store_op(std::move(job));
}

// False means the change exists in memory only. The caller must then not confirm it to the peer,
// and some callers also undo it. This shows a paused state but leaves paused_ alone, which is for
// the user's pause.
awaitable<bool> Task::save_or_pause() {
  auto r = co_await save();
  if (r) co_return true;
  log::warn("send {}: state not stored: {}", transfer_->id, r.error().text());
  set_state(TransferState::paused_peer(r.error().storage_full ? ErrorCode::StorageFull : ErrorCode::Internal));
  co_return false;
}

// ---- Reactions to the receiver ----

void Task::receiver_cannot_accept(ErrorCode code) {
  if (!paused_) set_state(TransferState::paused_peer(code));
  // The wait is taken before the backoff grows, so the first refusal waits the current step and
  // the next one a longer step, up to the maximum. on_session() resets it.
  retry_at_ = engine_->config.test.send_clock->now() + std::min(backoff_.current(), backoff_.max());
  backoff_.grow();
}

// Takes over what the receiver has verified. An entry counts only if its index exists and its root
// equals the offered one, so progress on other content is skipped. The set replaces the old one
// and may therefore shrink.
void Task::note_progress(const std::vector<peer::FileProgress>& files) {
  const auto& offered = record_.offer.files;
  for (const auto& p : files) {
    const auto i = p.file_index;
    if (i < offered.size() && i < files_.size() && p.root == offered[i].root) files_[i].verified = p.verified;
  }
}

// Answers the receiver's request to resume with one ResumeAck, unless the task ends or no session
// is open. The sources are checked again before that, as they may have changed since the offer.
awaitable<Flow> Task::on_resume(std::vector<peer::FileProgress> files) {
  retry_at_.reset();
  // Held in a local for the whole call: checking the sources can take long, and the answer belongs
  // to the session that was open at the start.
  auto s = open_session();
  if (!s) co_return Flow::go_on();
  const auto& id = transfer_->id;
  const auto& offered = record_.offer.files;
  // All entries are compared with the offer before any work is done. One wrong index or root
  // rejects the whole request, and no file state is touched.
  for (const auto& p : files) {
    if (p.file_index >= offered.size() || !(p.root == offered[p.file_index].root)) {
      s->send(peer::ResumeAck{id, ErrorCode::UnknownTransfer, {}});
      co_return Flow::go_on();
    }
  }
  if (paused_) {
    s->send(peer::ResumeAck{id, ErrorCode::Paused, {}});
    co_return Flow::go_on();
  }
  auto check = co_await check_sources();
  // Manifests reach the serving list before the ack goes out, so they are in place when the
  // receiver starts to ask for data.
  if (auto list = transfer_->files()) {
    for (std::size_t i = 0; i < check.manifests.size() && i < list->size(); ++i) {
      if (check.manifests[i]) (*list)[i]->set_manifest(check.manifests[i]);
    }
  }
  note_progress(files);
  // A resume implies that the receiver took the offer, so it replaces Offered or Deferred even if
  // no Accepted message came.
  status_ = OutgoingStatus::Accepted;
  deferred_.reset();
  if (!co_await save_or_pause()) {
    s->send(peer::ResumeAck{id, ErrorCode::Internal, {}});
    co_return Flow::go_on();
  }
  // check_sources() may have failed the last pending file; the send then ends here instead of
  // acknowledging a resume with nothing to serve.
  if (auto flow = co_await end_if_nothing_left(); flow.ends()) co_return flow;
  // A source that cannot be checked now is not failed. The receiver gets an error and the files
  // stay as they are for a later resume.
  if (check.unavailable) {
    s->send(peer::ResumeAck{id, ErrorCode::SourceUnavailable, {}});
    set_state(TransferState::paused_peer(ErrorCode::SourceUnavailable));
    co_return Flow::go_on();
  }
  // Failed files are named in a successful ack, so that the receiver can leave them out. With
  // three files of which the second failed, the list is {1}.
  std::vector<std::uint32_t> unavailable;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].failed) unavailable.push_back(static_cast<std::uint32_t>(i));
  }
  s->send(peer::ResumeAck{id, std::nullopt, std::move(unavailable)});
  report_progress();
  set_state(TransferState::sending());
  co_return Flow::go_on();
}

// Marks files delivered, either on the receiver's word, which is acknowledged, or on a verified
// hold receipt, which is not. Delivery overrides an earlier failure of the file.
awaitable<Flow> Task::on_delivered(std::vector<std::uint32_t> indexes, bool acknowledge) {
  std::vector<std::uint32_t> acked;
  std::vector<std::uint32_t> newly;
  std::vector<store::OutgoingFileState> before;
  std::vector<HoldId> holds;
  // Indexes outside the offer are dropped. One already delivered is acknowledged again but reports
  // no second event: with three files, {0, 0, 9} gives acked {0, 0} and newly {0}.
  for (const auto i : indexes) {
    if (i >= files_.size()) continue;
    acked.push_back(i);
    auto& f = files_[i];
    if (!f.delivered) {
      // Kept in step with newly, entry for entry, so that a failed save can put the old values
      // back.
      before.push_back(f);
      f.delivered = true;
      f.failed.reset();
      f.verified = i < layouts_.size() ? IndexSet::full(layouts_[i].leaf_count()) : IndexSet{};
      newly.push_back(i);
    }
    // Outside the check above, so a hold left on a file delivered earlier is cleaned up too.
    // Taking it off the file keeps release_holds() from queueing it a second time.
    if (f.hold) {
      holds.push_back(f.hold->hold_id);
      f.hold.reset();
    }
  }
  co_await queue_deletes(*engine_, std::move(holds));
  const auto status_before = status_;
  // Set before the save, so that the last delivery and the final status are stored together. After
  // a restart recover() then ends the task at once.
  if (finished()) status_ = OutgoingStatus::Delivered;
  if (!newly.empty()) {
    if (!co_await save_or_pause()) {
      // Not stored: the files stay pending, and the receiver's delivery unacknowledged.
      for (std::size_t k = 0; k < newly.size(); ++k) {
        auto& f = files_[newly[k]];
        f.delivered = false;
        f.failed = before[k].failed;
        f.verified = before[k].verified;
      }
      status_ = status_before;
      co_return Flow::go_on();
    }
    for (const auto i : newly) engine_->emit(TransferEvent{TransferEvent::FileDone{transfer_->id, i, std::nullopt}});
  }
  // Sent after the save, so the receiver is not told of a delivery that a restart here would
  // forget.
  if (acknowledge && session_) session_->send(peer::DeliveredAck{transfer_->id, std::move(acked)});
  report_progress();
  if (!finished()) {
    if (!open_session()) {
      show_alone();
    } else if (!paused_) {
      set_state(TransferState::sending());
    }
    co_return Flow::go_on();
  }
  co_return Flow::end(final_state());
}

// The receiver ended the transfer. It gets its ack and the task ends without a tombstone, as there
// is nothing left to tell it. A reason other than User becomes a failure, with Cancelled as the
// code if none was given.
Flow Task::peer_cancel(peer::CancelReason reason, std::optional<ErrorCode> code) {
  if (session_) session_->send(peer::CancelAck{transfer_->id});
  if (reason == peer::CancelReason::User) return Flow::end(TransferState::cancelled(true));
  return Flow::end(TransferState::failed(code.value_or(ErrorCode::Cancelled)));
}

// Fails one file and leaves the others running. The check for pending keeps a second report from
// emitting another event or replacing the first code. Nothing is stored here; the callers save.
void Task::fail_file(std::uint32_t i, ErrorCode code) {
  if (i >= files_.size() || !pending(i)) return;
  files_[i].failed = code;
  // The shared entry is flagged as well, because code that serves files sees the list and not
  // files_.
  if (auto list = transfer_->files(); list && i < list->size()) (*list)[i]->failed.store(true);
  engine_->emit(TransferEvent{TransferEvent::FileFailed{transfer_->id, i, code}});
}

// ---- Cancelling and ending ----

awaitable<Flow> Task::cancel(peer::CancelReason reason, std::optional<ErrorCode> code) {
  // Set before the first suspension, so that others holding the transfer see the cancellation
  // while it is still being stored.
  transfer_->cancelled.store(true);
  cancel_ = store::CancelRecord{reason, code};
  const auto final = reason == peer::CancelReason::User ? TransferState::cancelled(false)
                                                        : TransferState::failed(code.value_or(ErrorCode::Cancelled));
  const peer::Cancel message{transfer_->id, reason, code};
  // Only a stored cancellation becomes a tombstone. The tombstone makes end_task() keep the stored
  // transfer, and lets the cancellation be sent again to a session that comes up later.
  if (co_await save()) {
    engine_->add_tombstone(transfer_->id, transfer_->peer, *cancel_);
    auto s = open_session();
    // The task may have no session of its own although the peer is connected, so any live one will
    // do for the message.
    if (!s) s = session::live(*engine_, transfer_->peer);
    if (s) {
      s->send(message);
    } else {
      session::want_session(engine_, transfer_->peer);
    }
    co_return Flow::end_with_tombstone(final);
  }
  // Without a stored record there is nothing to repeat later: the message goes out once if a
  // session is open, and the transfer is forgotten.
  if (auto s = open_session()) s->send(message);
  co_return Flow::end(final);
}

// Ends the send once no file is pending. One failed file is enough to end it as a failure through
// cancel(), so that the receiver hears of it: with one file delivered and one SourceChanged, the
// reason is Failed with that code.
awaitable<Flow> Task::end_if_nothing_left() {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (pending(i)) co_return Flow::go_on();
  }
  if (auto code = first_failure()) co_return co_await cancel(peer::CancelReason::Failed, *code);
  co_return Flow::end(TransferState::delivered());
}

// True as well for an empty file list.
bool Task::finished() const {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (pending(i)) return false;
  }
  return true;
}

TransferState Task::final_state() const {
  if (auto code = first_failure()) return TransferState::failed(*code);
  return TransferState::delivered();
}

// First by position in the offer, not by time. With several failed files this code stands for the
// whole transfer.
std::optional<ErrorCode> Task::first_failure() const {
  for (const auto& f : files_) {
    if (f.failed) return f.failed;
  }
  return std::nullopt;
}

// ---- Held fallback and source re-check touch points ----

bool Task::all_pending_held() const {
  // Stays false when nothing is pending, so a finished send is not shown as held. An expiry time
  // is what marks a hold as complete, since it is set when the server has the whole file.
  bool any = false;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!pending(i)) continue;
    any = true;
    if (!files_[i].hold || !files_[i].hold->expires_at) return false;
  }
  return any;
}

// Brings the upload in line with the current situation. It runs after every handled command or
// timer that does not end the task, so handlers need not start uploads themselves. Calling it
// again with nothing changed has no effect.
void Task::steer() {
  if (open_session()) alone_since_.reset();
  if (!engine_->hold) return;
  // A direct session takes precedence: the upload stops, while the holds stay on their files and
  // can be continued later.
  if (open_session()) {
    stop_upload();
    return;
  }
  const auto now = engine_->config.test.send_clock->now();
  // Set once when the session is lost and then kept, so that repeated calls do not push the
  // fallback back.
  if (!alone_since_) alone_since_ = now;
  bool any_pending = false;
  for (std::size_t i = 0; i < files_.size(); ++i) any_pending = any_pending || pending(i);
  if (paused_ || !transfer_->files() || !any_pending) {
    stop_upload();
    return;
  }
  if (all_pending_held()) {
    stop_upload();
    show_alone();
    return;
  }
  if (upload_) return;
  const auto presence = engine_->hold->service()->peer_presence(transfer_->peer);
  // A peer known to be offline gets held copies at once; otherwise the session has hold_after to
  // return. With 30 s and alone since second 100, nothing starts at 120, and the upload starts at
  // 130.
  if (presence == PeerPresence::Offline || now - *alone_since_ >= engine_->hold->limits().hold_after) start_upload();
}

// Plans an upload of what the server still lacks and starts it. Failed, delivered and unconfirmed
// files and completed holds are left out; a hold begun earlier goes along in its job, so its
// upload can continue.
void Task::start_upload() {
  hold_send::UploadPlan plan;
  const auto& offer = record_.offer;
  for (std::uint32_t i = 0; i < files_.size() && i < offer.files.size(); ++i) {
    const auto& f = files_[i];
    if (f.failed || f.delivered || f.unconfirmed || (f.hold && f.hold->expires_at)) continue;
    plan.jobs.push_back(hold_send::UploadJob{offer.files[i], f.hold, layouts_[i], i});
  }
  if (plan.jobs.empty()) return;
  plan.note = offer.note;
  plan.sent_at = offer.sent_at;
  // The number of files in the whole offer, not of the jobs, which may be fewer.
  plan.file_count = static_cast<std::uint32_t>(offer.files.size());
  plan.album = offer.album;
  // A new number for each run lets on_upload() tell messages of this upload from those an aborted
  // one left in the queue.
  ++upload_generation_;
  upload_ = engine_->spawn_abortable(hold_send::run(std::move(plan), engine_, transfer_, upload_generation_));
  upload_waiting_ = false;
  engine_->emit(TransferEvent{TransferEvent::Route{transfer_->id, Route::Held}});
  if (!paused_) set_state(TransferState::sending());
}

// Safe to call with no upload running. Messages already queued still arrive, but with upload_
// empty they no longer count as current.
void Task::stop_upload() {
  if (upload_) {
    upload_->abort();
    upload_.reset();
  }
  upload_waiting_ = false;
}

// Shows the state that fits a send without a session: held if all pending files are on the server,
// sending while an upload makes headway, otherwise offline. A user's pause stays as shown.
void Task::show_alone() {
  if (paused_) return;
  if (all_pending_held()) {
    std::optional<std::int64_t> earliest;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!pending(i)) continue;
      // all_pending_held() has just established that each pending file has a hold with an expiry
      // time, so both can be read without a test.
      const auto at = *files_[i].hold->expires_at;
      earliest = earliest ? std::min(*earliest, at) : at;
    }
    // The earliest expiry is what limits the whole send. A negative time is raised to 0 first,
    // since the cast to unsigned would turn -1 into a huge value.
    set_state(TransferState::held(static_cast<std::uint64_t>(std::max<std::int64_t>(earliest.value_or(0), 0))));
    return;
  }
  if (upload_ && !upload_waiting_) {
    set_state(TransferState::sending());
    return;
  }
  set_state(TransferState::paused_offline());
}

// Finds a file's hold only if it is still the one named. Messages about a hold that has been
// replaced or removed thus get null and change nothing.
const store::HoldUpload* Task::hold_of(std::uint32_t file, const HoldId& hold) const {
  if (file >= files_.size() || !files_[file].hold || !(files_[file].hold->hold_id == hold)) return nullptr;
  return &*files_[file].hold;
}

// Sets the time of the next check from the earliest expiry, or none if no hold is complete. It
// must run again when a hold completes.
void Task::schedule_expiry_check() {
  std::optional<std::int64_t> earliest;
  for (const auto& f : files_) {
    if (f.hold && f.hold->expires_at) earliest = earliest ? std::min(*earliest, *f.hold->expires_at) : *f.hold->expires_at;
  }
  if (!earliest) {
    expiry_check_at_.reset();
    return;
  }
  const auto now = std::max<std::int64_t>(engine_->config.test.clock->unix_seconds(), 0);
  // Expiry times are wall-clock seconds while the loop sleeps on another clock, so the gap is
  // converted. An expiry at 1000 seen at 900 gives 105 s; one already past gives 5 s, not a
  // negative delay.
  const auto delay = std::chrono::seconds(*earliest >= now ? (*earliest - now) + 5 : 5);
  expiry_check_at_ = engine_->config.test.send_clock->now() + delay;
}

namespace {

// Asks the server for each completed hold and posts what ended to the send itself.
awaitable<void> check_task(std::shared_ptr<hold::Runtime> runtime, std::shared_ptr<OutgoingTransfer> transfer,
                           std::vector<HoldId> holds) {
  // Results are posted as messages because this runs beside the task and must not touch its state.
  // Errors other than Expired or Gone, and states not listed here, post nothing; the hold is asked
  // about again at the next check.
  for (const auto& id : holds) {
    auto st = co_await runtime->service()->status(id);
    std::optional<hold::HoldOutcome> outcome;
    if (!st) {
      const auto kind = st.error().kind;
      if (kind == HoldError::Kind::Expired || kind == HoldError::Kind::Gone) outcome = {hold::HoldOutcome::Expired{}};
    } else if (st->state == api::HoldState::Delivered) {
      std::optional<std::vector<std::uint8_t>> receipt;
      if (st->receipt) receipt = st->receipt->data;
      outcome = {hold::HoldOutcome::Delivered{std::move(receipt)}};
    } else if (st->state == api::HoldState::Expired) {
      outcome = {hold::HoldOutcome::Expired{}};
    } else if (st->state == api::HoldState::Cancelled) {
      outcome = {hold::HoldOutcome::Cancelled{}};
    }
    if (outcome) transfer->send(OutMsg{OutMsg::HoldNotice{id, std::move(*outcome)}});
  }
}

}  // namespace

// Only completed holds are asked about, as the uploader reports on the rest. The check is spawned
// so that a slow server does not block the command loop.
void Task::check_holds() {
  std::vector<HoldId> holds;
  for (const auto& f : files_) {
    if (f.hold && f.hold->expires_at) holds.push_back(f.hold->hold_id);
  }
  engine_->spawn(check_task(engine_->hold, transfer_, std::move(holds)));
}

// Checks that the receiver itself confirmed this hold, transfer, file and content. The server's
// word alone does not mark a file delivered.
bool Task::receipt_verifies(std::uint32_t file, const HoldId& hold,
                            const std::optional<std::vector<std::uint8_t>>& receipt) const {
  const auto& offered = record_.offer.files;
  if (file >= offered.size()) return false;
  // The higher of the generations known from the peer's certificate and from its sessions is
  // required: with 3 and 5, a receipt needs at least 5. With neither known the minimum is 0.
  std::uint32_t min_generation = 0;
  if (engine_->hold) {
    if (auto cert = engine_->hold->service()->peer_cert(transfer_->peer)) min_generation = cert->generation;
  }
  if (auto seen = engine_->sessions.generation(transfer_->peer)) min_generation = std::max(min_generation, *seen);
  // A missing receipt goes to the verifier as empty bytes, so there is a single place that
  // decides.
  const std::span<const std::uint8_t> bytes = receipt ? std::span<const std::uint8_t>(*receipt)
                                                      : std::span<const std::uint8_t>();
  return hold::verify_hold_receipt(bytes, transfer_->peer, min_generation, hold, transfer_->id, file,
                                   offered[file].root)
      .has_value();
}

// Handles the end of a hold, learned from check_task() or from the uploader. Both may report the
// same one; the second finds no file with that id and is ignored.
awaitable<Flow> Task::on_hold_ended(const HoldId& hold, const hold::HoldOutcome& outcome) {
  std::optional<std::uint32_t> found;
  for (std::uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].hold && files_[i].hold->hold_id == hold) {
      found = i;
      break;
    }
  }
  if (!found) co_return Flow::go_on();
  const auto i = *found;
  // Taken off the file before the cases divide, as the hold is over in all of them. The parameter
  // refers to the message and not to this field, so it can still be read below.
  files_[i].hold.reset();
  if (std::holds_alternative<hold::HoldOutcome::Cancelled>(outcome.value)) {
    (void)co_await save();
    // The running upload was planned with the hold that is gone. Once it is stopped, steer() can
    // plan a new one.
    stop_upload();
    co_return Flow::go_on();
  }
  if (std::holds_alternative<hold::HoldOutcome::Expired>(outcome.value)) {
    // With no session open an expired hold ends the whole send. With one, the file can still go
    // directly, so only the loss of the hold is stored.
    if (!open_session()) co_return Flow::end(TransferState::expired());
    (void)co_await save();
    co_return Flow::go_on();
  }
  const auto& delivered = std::get<hold::HoldOutcome::Delivered>(outcome.value);
  if (receipt_verifies(i, hold, delivered.receipt)) {
    // The file's hold is no longer its own, so on_delivered does not see it: the server
    // copy of the delivered file is queued for deletion here.
    std::vector<HoldId> ids{hold};
    co_await queue_deletes(*engine_, std::move(ids));
    std::vector<std::uint32_t> one{i};
    co_return co_await on_delivered(std::move(one), false);
  }
  log::warn("send {}: held file reported delivered without a valid receipt", transfer_->id);
  // Keeps start_upload() from uploading the file again, while it is not marked delivered either. A
  // direct session can still settle it.
  files_[i].unconfirmed = true;
  (void)co_await save();
  if (!open_session()) show_alone();
  co_return Flow::go_on();
}

// Takes the uploader's messages. Those about a hold are matched by its id and count even from an
// older run, because what the server has stored stays true; those about the run itself count only
// if it is current.
awaitable<Flow> Task::on_upload(hold_send::UploadMsg m, std::uint64_t generation) {
  using M = hold_send::UploadMsg;
  const bool current = upload_ && generation == upload_generation_;
  auto matching = [&](std::uint32_t file, const HoldId& id) -> store::HoldUpload* {
    return hold_of(file, id) ? &*files_[file].hold : nullptr;
  };
  if (auto* c = std::get_if<M::Created>(&m.value)) {
    bool taken = false;
    // A new hold is taken only by a pending file that has none, and only if it could be stored.
    // Otherwise its server copy is queued for deletion, since no file would refer to it any more.
    if (c->file < files_.size() && !files_[c->file].hold && pending(c->file)) {
      files_[c->file].hold = c->hold;
      taken = static_cast<bool>(co_await save());
      if (!taken) files_[c->file].hold.reset();
    }
    if (!taken) {
      std::vector<HoldId> ids{c->hold.hold_id};
      co_await queue_deletes(*engine_, std::move(ids));
    }
    // The uploader learns the outcome after the save, so a positive answer means that the hold
    // would survive a restart.
    c->reply.answer(taken);
  } else if (auto* se = std::get_if<M::Sealed>(&m.value)) {
    bool stored = false;
    auto* h = matching(se->file, se->hold_id);
    // The sealing data is taken once. A hold that is complete or already has a wrapped key is left
    // as it is and the answer is false, so keys in use are not replaced.
    if (h && !h->expires_at && h->wrapped_key.data.empty()) {
      h->enc = ByteBuf{se->enc};
      h->wrapped_key = ByteBuf{se->wrapped_key};
      h->sealed_digest = se->sealed_digest;
      h->hold_key = se->hold_key;
      stored = static_cast<bool>(co_await save());
      if (!stored) {
        // Looked up again after the suspension instead of reusing the pointer from before it. The
        // fields go back to empty, which lets a later Sealed message pass the check above.
        h = matching(se->file, se->hold_id);
        if (h) {
          h->enc = {};
          h->wrapped_key = {};
          h->sealed_digest.reset();
          h->hold_key.reset();
        }
      }
    }
    se->reply.answer(stored);
  } else if (auto* st = std::get_if<M::ServerState>(&m.value)) {
    if (auto* h = matching(st->file, st->hold_id)) {
      h->header_uploaded = st->header_uploaded;
      // The server's list replaces the local one, in contrast to SegmentStored, which adds a
      // single segment to it.
      h->uploaded = st->uploaded;
      if (co_await save_or_pause()) report_progress();
    }
  } else if (auto* hs = std::get_if<M::HeaderStored>(&m.value)) {
    if (auto* h = matching(hs->file, hs->hold_id)) {
      h->header_uploaded = true;
      (void)co_await save();
    }
  } else if (auto* sg = std::get_if<M::SegmentStored>(&m.value)) {
    if (auto* h = matching(sg->file, sg->hold_id)) {
      h->uploaded.insert(sg->segment);
      if (co_await save_or_pause()) {
        report_progress();
        if (current && !open_session() && !paused_) set_state(TransferState::sending());
      }
    }
  } else if (auto* cp = std::get_if<M::Completed>(&m.value)) {
    bool stored = false;
    if (auto* h = matching(cp->file, cp->hold_id)) {
      // A full copy, because completion changes several fields that must be put back together if
      // the save fails. Otherwise the file would count as held in memory but not in the store.
      const auto before = *h;
      h->expires_at = cp->expires_at;
      h->header_uploaded = true;
      h->uploaded = IndexSet::full(layouts_[cp->file].segment_count());
      h->wrapped_key = {};
      stored = static_cast<bool>(co_await save());
      if (stored) {
        report_progress();
        // This hold may be the first to expire, so the timer is set anew.
        schedule_expiry_check();
      } else if (auto* again = matching(cp->file, cp->hold_id)) {
        *again = before;
      }
    }
    cp->reply.answer(stored);
  } else if (auto* ab = std::get_if<M::Abandoned>(&m.value)) {
    // Queued for deletion even if no file refers to the hold any more, as the server may still
    // have it.
    std::vector<HoldId> ids{ab->hold_id};
    co_await queue_deletes(*engine_, std::move(ids));
    if (matching(ab->file, ab->hold_id)) {
      files_[ab->file].hold.reset();
      (void)co_await save();
    }
    ab->reply.answer(true);
  } else if (auto* en = std::get_if<M::Ended>(&m.value)) {
    co_return co_await on_hold_ended(en->hold_id, en->outcome);
  } else if (std::holds_alternative<M::Waiting>(m.value)) {
    if (current) {
      upload_waiting_ = true;
      if (!open_session()) show_alone();
    }
  } else if (std::holds_alternative<M::Retrying>(m.value)) {
    if (current) {
      upload_waiting_ = false;
      if (!open_session()) show_alone();
    }
  } else if (auto* f = std::get_if<M::Failed>(&m.value)) {
    if (f->file) {
      // The failure of a single file counts whichever run reports it, and the other files go on.
      // One without a file concerns the whole upload, so it cancels the send, but only if it comes
      // from the current run.
      if (*f->file < files_.size()) {
        fail_file(*f->file, f->code);
        (void)co_await save_or_pause();
        co_return co_await end_if_nothing_left();
      }
    } else if (current) {
      co_return co_await cancel(peer::CancelReason::Failed, f->code);
    }
  } else if (std::holds_alternative<M::Finished>(m.value)) {
    if (current) {
      // The run has ended by itself, so the handle is dropped without an abort. steer() runs next
      // and may start another upload for files still not held.
      upload_.reset();
      upload_waiting_ = false;
    }
  }
  co_return Flow::go_on();
}

// Called once the task's flow has ended. The upload stops first, so that it does not go on filling
// holds whose deletion is being queued.
awaitable<void> Task::release_holds() {
  stop_upload();
  std::vector<HoldId> holds;
  for (auto& f : files_) {
    if (f.hold) {
      holds.push_back(f.hold->hold_id);
      f.hold.reset();
    }
  }
  co_await queue_deletes(*engine_, std::move(holds));
}

// Checks the pending sources one after another. The manifests line up with files_ by index and
// stay null for files that were skipped, changed or could not be checked.
awaitable<SourceCheck> Task::check_sources() {
  SourceCheck out;
  out.manifests.resize(files_.size());
  bool refreshed = false;
  const auto& offered = record_.offer.files;
  for (std::uint32_t i = 0; i < files_.size() && i < offered.size(); ++i) {
    if (!pending(i)) continue;
    std::optional<store::SourceFile> source;
    if (i < record_.sources.size()) source = record_.sources[i];
    // The job runs on the blocking pool, so it takes copies and a shared hold on the store rather
    // than references into the task.
    auto job = [store = engine_->config.seams.store, id = transfer_->id, i, entry = offered[i], layout = layouts_[i],
                source = std::move(source)] { return check_source(*store, id, i, entry, layout, source); };
    auto checked = co_await engine_->blocking(std::move(job));
    // A job that did not run says nothing about the file, so it counts as unavailable and not as
    // changed.
    if (!checked) {
      out.unavailable = true;
      continue;
    }
    auto& v = checked->value;
    if (std::holds_alternative<Checked::Unavailable>(v)) {
      out.unavailable = true;
    } else if (std::holds_alternative<Checked::Changed>(v)) {
      fail_file(i, ErrorCode::SourceChanged);
      out.changed.push_back(i);
    } else if (auto* same = std::get_if<Checked::Unchanged>(&v)) {
      out.manifests[i] = std::move(same->manifest);
    } else if (auto* fresh = std::get_if<Checked::Refreshed>(&v)) {
      out.manifests[i] = std::move(fresh->manifest);
      if (i < record_.sources.size()) {
        // With the new time stored, the next check finds the file unchanged and need not hash it
        // again.
        record_.sources[i].mtime = fresh->mtime;
        refreshed = true;
      }
    }
  }
  if (refreshed) {
    auto job = [id = transfer_->id, record = record_](store::TransferStore& st) { return st.save_outgoing(id, record); };
    // One write covers all refreshed files. If it fails the send goes on, as the cost is only
    // another hashing later.
    if (auto saved = co_await engine_->store_op(std::move(job)); !saved) {
      log::warn("send {}: refreshed source times not stored: {}", transfer_->id, saved.error().text());
    }
  }
  co_return out;
}

// Prepares a restored transfer for serving before its main loop starts: checks the sources, builds
// the serving list and ends at once if nothing is left to send.
awaitable<Flow> Task::recover() {
  if (status_ == OutgoingStatus::Delivered || finished()) co_return Flow::end(final_state());
  auto check = co_await check_sources();
  auto list = std::make_shared<ServingList>();
  // Every offered file gets an entry, even a failed one or one without a stored source, so that
  // positions in the list equal file indexes.
  for (std::size_t i = 0; i < record_.offer.files.size(); ++i) {
    const auto& entry = record_.offer.files[i];
    std::optional<std::filesystem::path> path;
    if (i < record_.sources.size()) path = record_.sources[i].reference.path;
    auto f = std::make_shared<OutFile>(path, entry.size, entry.leaf_log2, entry.root,
                                       i < check.manifests.size() ? check.manifests[i] : nullptr, entry.name);
    // Needed also for files found changed a moment ago: fail_file() ran before this list existed
    // and could not flag its entries.
    if (files_[i].failed) f->failed.store(true);
    list->push_back(std::move(f));
  }
  (void)transfer_->set_files(std::move(list));
  if (!check.changed.empty()) (void)co_await save_or_pause();
  co_return co_await end_if_nothing_left();
}

// ---- The task's body ----

namespace {

// Stands in for the result when the channel closes without one, so that run() ends as a failed
// preparation instead of waiting on.
TransferResult<Prepared> lost_preparation() {
  return std::unexpected(TransferError::storage(IoError::make(IoKind::Other, "preparation lost")));
}

// The end of a task: out of the engine's map, the final state, answers to what is still
// queued, and the stored transfer forgotten unless a tombstone keeps it.
awaitable<void> end_task(Inner& engine, OutgoingTransfer& transfer, async::Receiver<OutMsg>& commands, Flow flow) {
  // The order matters: the transfer leaves the engine's map before the queue is closed, so whoever
  // is refused a command finds no trace of it on looking again. The two hand_over() calls mark the
  // start and the end of that span.
  const auto& id = transfer.id;
  transfer.wants_session.store(false);
  transfer.cancelled.store(true);
  engine.hand_over(Inner::HandOver::Leaving, id);
  engine.remove_outgoing(id);
  engine.emit_state(id, flow.state);
  std::optional<Tombstone> tomb;
  if (flow.kind == Flow::Kind::EndWithTombstone) tomb = engine.tombstone(id);
  auto s = transfer.session.get();
  // Out of the map, the channel closes with what it holds: a later command is refused
  // to its dispatcher, which looks again and finds a successor or none.
  for (auto& m : commands.close_and_take()) {
    // Requests that expect an answer still get one, so the peer is not left waiting. A resume is
    // told Cancelled if a tombstone exists, otherwise that the transfer is unknown.
    if (std::holds_alternative<OutMsg::PeerResume>(m.value)) {
      if (s) s->send(peer::ResumeAck{id, tomb ? ErrorCode::Cancelled : ErrorCode::UnknownTransfer, {}});
    } else if (auto* d = std::get_if<OutMsg::Delivered>(&m.value)) {
      if (s) s->send(peer::DeliveredAck{id, std::move(d->files)});
    } else if (std::holds_alternative<OutMsg::PeerCancel>(m.value)) {
      if (s) s->send(peer::CancelAck{id});
    } else if (auto* up = std::get_if<OutMsg::SessionUp>(&m.value)) {
      // Later answers go to the new session, as the old one may be gone. It has not heard of a
      // cancellation yet, so the tombstone's is sent.
      s = up->session;
      if (s && tomb) s->send(peer::Cancel{id, tomb->cancel.reason, tomb->cancel.code});
    }
  }
  engine.hand_over(Inner::HandOver::Closed, id);
  transfer.session.clear();
  if (!tomb) co_await engine.forget(id);
}

}  // namespace

// The body of the task for both kinds of start. A new send is prepared first while commands are
// already read; a restored one goes through recover(). Both paths leave through end_task().
awaitable<void> run(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                    async::Receiver<OutMsg> commands, Start start) {
  Flow flow;
  if (auto* fresh = std::get_if<Start::New>(&start.value)) {
    auto [done_tx, done_rx] = async::bounded_channel<TransferResult<Prepared>>(1);
    auto preparing = engine->spawn_abortable(prepare_task(engine, transfer, std::move(*fresh), std::move(done_tx)));
    std::optional<TransferResult<Prepared>> prepared;
    bool cancelled = false;
    // A pause or resume is shown at once, though the task takes it over only later.
    auto shown = TransferState::sending();
    auto show = [&](bool paused) {
      transfer->paused.store(paused);
      const auto now = paused ? TransferState::paused_user() : TransferState::sending();
      if (now.same_as(shown)) return;
      shown = now;
      engine->emit_state(transfer->id, now);
    };
    // Waits for the result and for commands together. Apart from pause, resume and cancel,
    // commands read here are dropped, as there is no Task yet to apply them to.
    while (!prepared && !cancelled) {
      auto w = co_await async::first_of(done_rx.recv(), commands.recv());
      if (w.index() == 0) {
        auto r = std::move(std::get<0>(w));
        prepared = r ? std::move(*r) : lost_preparation();
        continue;
      }
      auto& c = std::get<1>(w);
      // A closed queue would win every further race at once, so the result is awaited alone.
      if (!c) {
        // No command can come any more: only the preparation is left to wait for.
        auto r = co_await done_rx.recv();
        prepared = r ? std::move(*r) : lost_preparation();
      } else if (std::holds_alternative<OutMsg::Pause>(c->value)) {
        show(true);
      } else if (std::holds_alternative<OutMsg::Resume>(c->value)) {
        show(false);
      } else if (std::holds_alternative<OutMsg::Cancel>(c->value)) {
        preparing.abort();
        cancelled = true;
      }
    }
    if (cancelled) {
      // Ends without a tombstone or a message to the peer, because no offer has been sent yet.
      flow = Flow::end(TransferState::cancelled(false));
    } else if (!*prepared) {
      log::warn("send {}: preparation failed: {}", transfer->id, prepared->error().text());
      flow = Flow::end(TransferState::failed(prepared->error().code().value_or(ErrorCode::Internal)));
    } else {
      // A pause or resume taken while the preparation ran may have come after it stored
      // its state: the task applies it before any later command, and stores it.
      const bool stored_paused = (*prepared)->state.paused;
      auto task = Task::make(engine, transfer, std::move((*prepared)->record), std::move((*prepared)->state));
      if (!task) {
        flow = Flow::end(TransferState::failed(ErrorCode::Internal));
      } else {
        task->set_last_state(shown);
        if (const bool paused = transfer->paused.load(); paused != stored_paused) {
          // Put back to the stored value first, so that flag and task agree and handle() makes the
          // change itself. If the preparation stored false and the user paused since, this writes
          // false and the Pause command then sets and saves true.
          transfer->paused.store(stored_paused);
          flow = co_await task->handle(paused ? OutMsg{OutMsg::Pause{}} : OutMsg{OutMsg::Resume{}});
        }
        if (!flow.ends()) flow = co_await task->run(commands);
        // Runs even if the flow had ended before the main loop.
        co_await task->release_holds();
      }
    }
  } else {
    auto& restored = std::get<Start::Restored>(start.value);
    // A record stored without a state starts with a fresh one sized to its offer.
    auto state = restored.state ? std::move(*restored.state) : store::OutgoingState::make(restored.record.offer.files.size());
    transfer->paused.store(state.paused);
    // Offline is shown until a session or an upload proves otherwise. The same value goes to
    // set_last_state(), so the task does not emit it again.
    const auto shown = state.paused ? TransferState::paused_user() : TransferState::paused_offline();
    engine->emit_state(transfer->id, shown);
    auto task = Task::make(engine, transfer, std::move(restored.record), std::move(state));
    if (!task) {
      flow = Flow::end(TransferState::failed(ErrorCode::Internal));
    } else {
      task->set_last_state(shown);
      flow = co_await task->recover();
      if (!flow.ends()) {
        task->report_progress();
        flow = co_await task->run(commands);
      }
      co_await task->release_holds();
    }
  }
  co_await end_task(*engine, *transfer, commands, flow);
}

}  // namespace kivo::engine::send
