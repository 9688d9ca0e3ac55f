#pragma once
// The send task: one per outgoing transfer, from preparation (or a restored record) to its
// final state. It alone changes the send's state, stores it, emits its events and talks
// to the receiver; everything else posts OutMsg commands to it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/send/prepare.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::send {

// Texts the send task puts in its error messages to the receiver.
inline constexpr std::string_view kPausedBySenderDetail = "paused by the sender";

// What handling one command leaves the task with.
struct Flow {
  enum class Kind : std::uint8_t { Continue, End, EndWithTombstone };
  Kind kind = Kind::Continue;
  TransferState state;  // the final state of End and EndWithTombstone

  static Flow go_on() { return {}; }
  static Flow end(TransferState s) { return {Kind::End, s}; }
  static Flow end_with_tombstone(TransferState s) { return {Kind::EndWithTombstone, s}; }
  bool ends() const { return kind != Kind::Continue; }
};

// The outcome of re-checking the sources of a send.
struct SourceCheck {
  std::vector<std::uint32_t> changed;  // failed with source_changed, in file order
  bool unavailable = false;
  std::vector<files::ManifestRef> manifests;  // one per file; null where none was found
};

// The body of a send task, spawned with Inner::spawn.
boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                                 async::Receiver<OutMsg> commands, Start start);

class Task {
 public:
  // A task over a prepared or restored send; none when a file's layout cannot be built.
  static std::optional<Task> make(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                                  store::OutgoingRecord record, store::OutgoingState state);

  // The main loop; never Continue.
  boost::asio::awaitable<Flow> run(async::Receiver<OutMsg>& commands);
  // Start-up of a restored send.
  boost::asio::awaitable<Flow> recover();
  boost::asio::awaitable<Flow> handle(OutMsg m);

  void on_timer();
  std::optional<async::Clock::time_point> next_deadline() const;
  void on_session(const std::shared_ptr<Session>& s);
  void seek_session();
  std::shared_ptr<Session> open_session() const;
  void set_state(const TransferState& s);
  void report_progress();
  boost::asio::awaitable<store::StoreResult<void>> save();
  boost::asio::awaitable<bool> save_or_pause();

  // Reactions to the receiver.
  void receiver_cannot_accept(ErrorCode code);
  void note_progress(const std::vector<peer::FileProgress>& files);
  boost::asio::awaitable<Flow> on_resume(std::vector<peer::FileProgress> files);
  boost::asio::awaitable<Flow> on_delivered(std::vector<std::uint32_t> indexes, bool acknowledge);
  Flow peer_cancel(peer::CancelReason reason, std::optional<ErrorCode> code);
  void fail_file(std::uint32_t i, ErrorCode code);

  // Cancelling and ending.
  boost::asio::awaitable<Flow> cancel(peer::CancelReason reason, std::optional<ErrorCode> code);
  boost::asio::awaitable<Flow> end_if_nothing_left();
  bool finished() const;
  TransferState final_state() const;
  std::optional<ErrorCode> first_failure() const;

  // The held fallback; without a hold runtime steer starts nothing.
  void steer();
  void start_upload();
  void stop_upload();
  void show_alone();
  const store::HoldUpload* hold_of(std::uint32_t file, const HoldId& hold) const;
  void schedule_expiry_check();
  void check_holds();
  bool receipt_verifies(std::uint32_t file, const HoldId& hold,
                        const std::optional<std::vector<std::uint8_t>>& receipt) const;
  boost::asio::awaitable<Flow> on_hold_ended(const HoldId& hold, const hold::HoldOutcome& outcome);
  boost::asio::awaitable<Flow> on_upload(hold_send::UploadMsg m, std::uint64_t generation);
  boost::asio::awaitable<void> release_holds();
  // Re-checks the live sources before they are served again.
  boost::asio::awaitable<SourceCheck> check_sources();

  const TransferState& last_state() const { return last_state_; }
  void set_last_state(const TransferState& s) { last_state_ = s; }

 private:
  Task(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer, store::OutgoingRecord record,
       store::OutgoingState state, std::vector<LeafLayout> layouts);

  bool pending(std::size_t i) const { return !files_[i].delivered && !files_[i].failed; }
  // At least one pending file, and every pending one with a completed hold.
  bool all_pending_held() const;
  // When the hold delay of a send without a session ends, while it still matters.
  std::optional<async::Clock::time_point> hold_deadline() const;
  void send_offer(Session& s) const;

  std::shared_ptr<Inner> engine_;
  std::shared_ptr<OutgoingTransfer> transfer_;
  store::OutgoingRecord record_;
  std::vector<store::OutgoingFileState> files_;
  store::OutgoingStatus status_ = store::OutgoingStatus::Offered;
  std::optional<DeferReason> deferred_;
  bool paused_ = false;
  std::optional<store::CancelRecord> cancel_;
  std::vector<LeafLayout> layouts_;
  std::uint64_t total_ = 0;
  Backoff backoff_;
  std::optional<async::Clock::time_point> retry_at_;
  std::optional<async::Clock::time_point> alone_since_;
  std::optional<async::Clock::time_point> expiry_check_at_;
  std::optional<async::AbortHandle> upload_;
  std::uint64_t upload_generation_ = 0;
  bool upload_waiting_ = false;
  TransferState last_state_ = TransferState::sending();
  std::shared_ptr<Session> session_;
  std::pair<std::uint64_t, std::uint64_t> last_traffic_{0, 0};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_held_;
};

}  // namespace kivo::engine::send
