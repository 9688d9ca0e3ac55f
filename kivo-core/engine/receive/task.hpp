#pragma once
// The receive task: one per incoming transfer, from the offer (or a restore) to its end.
// It alone changes the transfer's state; everything else posts InMsg commands on the
// transfer's channel, which the task takes one at a time.
//
// Phases: deciding (the user has not answered; the sender is told `defer`), accepting
// (names and part files reserved, the record stored), the transfer phase (transfer.cpp),
// and the end (tombstone, clean-up, final state).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/hold/held.hpp"
#include "kivo-core/engine/hold/hold_window.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/receive/pull/lanes.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-proto/peer/values.hpp"

namespace kivo::engine::receive {

// How a task starts.
struct Begin {
  // A peer's offer; `ask`: the user decides, while the sender is told `reason`.
  struct Offer {
    bool ask = false;
    DeferReason reason = DeferReason::Other;
  };
  // A transfer known only from held copies.
  struct Held {
    bool ask = false;
    DeferReason reason = DeferReason::Other;
  };
  // A stored transfer, with its stored progress when there was one.
  struct Restored {
    std::optional<store::IncomingState> state;
  };
  std::variant<Offer, Held, Restored> value;
};

// How a phase of the task ends.
struct TaskEnd {
  // The transfer is over; `cancel`: still to be told to the peer and kept.
  struct Final {
    std::optional<store::CancelRecord> cancel;
    TransferState state;
  };
  // The transfer phase finished the transfer and emitted its final state.
  struct Done {};
  // The transfer cannot be taken now: shown as `state` (Paused, Peer, a code), then forgotten.
  struct Later {
    TransferState state;
  };
  // The command channel closed: the engine is going away.
  struct Closed {};

  std::variant<Final, Done, Later, Closed> value;
};

// The answer of on_msg to one command.
struct Step {
  enum class Kind : std::uint8_t { Unchanged, Changed, End };
  Kind kind = Kind::Unchanged;
  std::optional<TaskEnd> end;  // End

  static Step unchanged() { return {}; }
  static Step changed() { return {Kind::Changed, std::nullopt}; }
  static Step ended(TaskEnd e) { return {Kind::End, std::move(e)}; }
};

// Whether a running pull over a session must stop.
struct Interruption {
  enum class Kind : std::uint8_t {
    None,         // go on
    Interrupted,  // the user paused, or the session is no longer the bound, open one
    PeerCode,     // the peer reported a pausing code (taken)
  };
  Kind kind = Kind::None;
  ErrorCode code = ErrorCode::Unknown;  // PeerCode
  bool operator==(const Interruption&) const = default;
};

class Task {
 public:
  Task(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming, async::Receiver<InMsg> commands,
       store::IncomingRecord record);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The whole life of the task.
  boost::asio::awaitable<void> run(Begin begin);

  // Binds a live session (its route is reported); whether it was open. A closed one
  // leaves the task unbound.
  bool bind(std::shared_ptr<Session> s);
  void unbind();
  // The bound session while it is open.
  std::shared_ptr<Session> open_session() const;
  // Whether the bound session is exactly `s` and open.
  bool is_current(const Session& s) const;
  // For a pull over `s`: interrupted, else the pending peer code (taken), else none.
  Interruption interrupted(const Session& s);

  // Emits the state unless it matches the last one emitted in the fields its kind compares
  // and has the same reason.
  void set_state(const TransferState& s, std::optional<std::string> reason = std::nullopt);

  // The reaction to a command common to every phase.
  boost::asio::awaitable<Step> on_msg(InMsg m);
  // The user's pause or resume.
  boost::asio::awaitable<void> set_paused(bool flag);

  // The decision phase: none once the user accepted.
  boost::asio::awaitable<std::optional<TaskEnd>> wait_deferred(DeferReason reason);
  // Reserves names and part files and stores the record: none once accepted.
  boost::asio::awaitable<std::optional<TaskEnd>> accept();
  // Refuses the transfer now because of `e`.
  TaskEnd decline(const TransferError& e);
  // Waits `delay`, or less when a command is a reason to try again at once: none to retry.
  boost::asio::awaitable<std::optional<TaskEnd>> wait_retry(std::chrono::milliseconds delay);
  // The transfer phase (transfer.cpp). `accept_first`: the sender is still owed `accept`.
  boost::asio::awaitable<TaskEnd> transfer(bool accept_first);

  // What the resume handshake leaves the transfer phase to do.
  struct ResumeAnswer {
    // Paused: a local failure that pauses the transfer, waited out as a failed attempt.
    enum class Kind : std::uint8_t { Receive, Loop, Retry, Paused, End };
    Kind kind = Kind::Receive;
    std::optional<TaskEnd> end;          // End
    std::optional<TransferError> error;  // Paused
  };
  // The resume handshake on a new session (resume.cpp).
  boost::asio::awaitable<ResumeAnswer> resume(std::shared_ptr<Session> s);
  // Gives up the files with the code (those neither saved, failed nor being finished) and
  // removes their part files.
  boost::asio::awaitable<TransferResult<void>> fail_files(std::vector<std::uint32_t> files, ErrorCode code);
  // The delivery phase: the outcome shown, then `delivered` until every saved file is
  // acknowledged or the acknowledgement window has passed.
  boost::asio::awaitable<TaskEnd> saved();

  // Held copies (hold/held.cpp). Takes one copy in: refused when it does not match the
  // offer, kept until the pull state exists, its manifest stored, then registered as its
  // file's source.
  boost::asio::awaitable<void> attach_hold(std::shared_ptr<const hold::HoldAttach> copy);
  // Removes the sources of the holds and lets the hold runtime hand them over again.
  void release_holds(const std::vector<HoldId>& holds);
  // The registered sources a held pull can use now: of files that are pending and, with
  // two or more leaves, have their manifest loaded. Empty without a hold runtime.
  hold_recv::Sources hold_sources() const;
  // Releases the copies of pending files that still lack their manifest.
  void release_holds_without_manifest();
  // Gives up every copy: the sources go, the holds are rejected for good, and files not
  // saved lose their hold; `reset_failures`: the per-leaf failure counts start again.
  void drop_holds(bool reset_failures);
  // Reports every saved file with an unconfirmed copy to the server (one confirm task).
  void confirm_holds();
  // Applies one receipt's outcome.
  boost::asio::awaitable<Step> on_confirmed(std::uint32_t file, HoldId hold, ReceiptOutcome outcome);
  // The confirm task ended: after a round with a Retry the back-off grows and the task
  // turns to confirm again (Changed), otherwise it falls back to its minimum.
  Step on_confirm_done();
  // The registered sources, by file index.
  const std::map<std::uint32_t, std::shared_ptr<const hold_recv::Source>>& sources() const { return sources_; }
  bool confirming() const { return confirming_; }
  const std::set<std::uint32_t>& acked() const { return acked_; }
  // The download window the last held pull left.
  const std::optional<hold::Window>& hold_window() const { return hold_window_; }

  const store::IncomingRecord& record() const { return record_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  bool paused() const { return paused_; }
  const std::optional<ErrorCode>& pending_peer_code() const { return pending_peer_code_; }
  // Takes the pending peer code, leaving none.
  std::optional<ErrorCode> take_peer_code() { return std::exchange(pending_peer_code_, std::nullopt); }

 private:
  boost::asio::awaitable<TaskEnd> drive(Begin begin);
  // A new offer or held transfer: decided (when `ask`), accepted, then transferred.
  // `owed_at_once`: whether the sender is owed `accept` when nobody was asked.
  boost::asio::awaitable<TaskEnd> take_new(bool ask, DeferReason reason, bool owed_at_once);
  boost::asio::awaitable<TaskEnd> reload(std::optional<store::IncomingState> state);
  // Builds the pull state from the stored progress and starts its finisher.
  TransferResult<void> share(const store::IncomingState& state);

  // The transfer phase's steps (transfer.cpp).
  struct RouteWait {
    std::optional<TaskEnd> end;
    std::shared_ptr<Session> route;  // none of the three: back to the main loop
    bool held = false;               // the held route
  };
  boost::asio::awaitable<std::optional<TaskEnd>> paused_wait();
  boost::asio::awaitable<RouteWait> wait_route();
  boost::asio::awaitable<PullOutcome> pull(std::shared_ptr<Session> s);
  // How a pull's set-up task ended; none when it was cancelled.
  using SetUpResult = std::optional<TransferResult<void>>;
  // Serves commands until the set-up task reports on `done`: none when it succeeded, else
  // how the pull ends. `s`: the session of a peer pull; none on the held route.
  boost::asio::awaitable<std::optional<PullOutcome>> set_up(async::AbortHandle handle, async::Receiver<SetUpResult> done,
                                                            std::shared_ptr<Session> s);
  // A command during a pull over `s`: none to go on.
  boost::asio::awaitable<std::optional<PullOutcome>> pull_command(InMsg m, std::shared_ptr<Session> s);
  // The held pull (hold/held_pull.cpp) and a command during it: none to go on.
  boost::asio::awaitable<PullOutcome> hold_pull();
  boost::asio::awaitable<std::optional<PullOutcome>> held_command(InMsg m);
  // The end a stopped pull leaves (the command's end, else Closed).
  TaskEnd stopped_end();
  // A failed attempt that pauses: the sender told of a local cause, the state shown with
  // it, then the retry delay waited, or, where this device cannot write, the wait until
  // it can; none to go on. `started`: when the attempt began.
  boost::asio::awaitable<std::optional<TaskEnd>> pause_after(const TransferError& e, async::Clock::time_point started,
                                                             Backoff& delay);
  // Waits until this device can write again after a local failure with `code`: polls the
  // store (a write of what is not stored yet), then the free space after a full disk
  // (`code` storage_full), else the save folder (made again where it is gone), waiting
  // `wait` (growing, never over the engine's `space_poll`) between looks. `told`: the
  // session already told that this side paused.
  boost::asio::awaitable<std::optional<TaskEnd>> wait_for_space(Backoff wait, std::shared_ptr<Session> told,
                                                                ErrorCode code);
  boost::asio::awaitable<void> finish(TaskEnd end);
  boost::asio::awaitable<void> stop(std::optional<store::CancelRecord> cancel, TransferState state);
  // Answers what is still queued once the task has ended, without waiting.
  void drain();
  void send(peer::ControlMessage m) const;
  const TransferId& id() const { return incoming_->id; }

  std::shared_ptr<Inner> engine_;
  std::shared_ptr<IncomingTransfer> incoming_;
  async::Receiver<InMsg> commands_;
  store::IncomingRecord record_;
  // Held copies waiting for the transfer phase.
  std::vector<std::shared_ptr<const hold::HoldAttach>> pending_holds_;
  // The registered held copies, at most one per file.
  std::map<std::uint32_t, std::shared_ptr<const hold_recv::Source>> sources_;
  // A confirm task runs.
  bool confirming_ = false;
  // The running round of confirmations found the server unreachable.
  bool confirm_retry_ = false;
  // The wait after such a round (the engine's retry waits).
  Backoff confirm_wait_;
  // The download window of the last held pull, where the next one starts.
  std::optional<hold::Window> hold_window_;
  std::optional<InMsg::ResumeAck> resume_answer_;
  std::optional<TransferState> last_state_;
  std::optional<std::string> last_reason_;
  // Files whose delivery is acknowledged: by the sender, or through a confirmed hold.
  std::set<std::uint32_t> acked_;
  std::shared_ptr<Session> session_;
  // The progress the transfer phase starts from: set once the transfer is accepted or
  // reloaded. The pull state is built from it.
  std::optional<store::IncomingState> progress_;
  // The pull state, once the transfer is accepted or reloaded.
  std::shared_ptr<Shared> shared_;
  // How a command ended a pull.
  std::optional<TaskEnd> pull_end_;
  bool paused_ = false;
  // The last pausing code the peer reported that nobody has taken yet.
  std::optional<ErrorCode> pending_peer_code_;
};

// The session bound to the transfer now, for messages sent outside the task.
inline std::shared_ptr<Session> current_session(const IncomingTransfer& t) { return t.session.get(); }

// A coroutine that owns the task and runs it.
boost::asio::awaitable<void> run_task(std::unique_ptr<Task> task, Begin begin);

// Whether the code ends a transfer (else it pauses it and the transfer is tried again).
inline bool is_failing(ErrorCode c) { return is_fatal(c); }

// The transfer ends because of `e`: Failed with its code, and a cancel to tell the peer
// (reason failed, the same code) exactly when the error is local.
TaskEnd failed(const TransferError& e);
// A blocking job that could not complete, as a local storage error.
TransferError join_error(const IoError& e);
// Why a local storage or store failure keeps the transfer waiting, with the folder or
// file concerned; none for other failures.
std::optional<std::string> local_reason(const TransferError& e, const std::filesystem::path& save_dir);
// Whether files can land in the folder now (the engine's check, made again where gone).
IoResult<void> landing_check(const EngineConfig& config, const std::filesystem::path& dir);
// Whether the failure is this device's own (its sources, its disk, its store), which
// the sender is told about and waited out here.
bool is_local_pause(const TransferError& e);

}  // namespace kivo::engine::receive
