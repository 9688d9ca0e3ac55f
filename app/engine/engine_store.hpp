#pragma once
// The UI's mirror of the core's state. The store loads one snapshot, then folds the
// core's numbered events into its EngineState and signals each new state.
//
// Contract:
// - Thread: the UI thread only; every signal is emitted synchronously from the call or
//   the event that caused it.
// - The backend is shared: the store keeps it for its whole life, and a snapshot call in
//   flight keeps it too, so a reply that arrives after the store has gone is safe.
// - start(): the first call subscribes to the engine's events (from then on they are held
//   back), then loads a snapshot; later calls return the same future. The future finishes
//   once the first snapshot is folded, or at dispose(). It never fails: a failed load is
//   tried again after 0.5 s, doubling up to 10 s, for as long as events are held back
//   (each failure writes a diagnostic line).
// - Loading a snapshot: one below the last sequence number (an older load answering after
//   a newer one, or one that misses held-back events that were dropped) is stale and
//   dropped; otherwise its state and sequence number replace the store's, the held-back
//   events above that number fold in arrival order, and the state is signalled once.
// - Events: while a load runs they are held back (at most 10,000: the next one drops them
//   all and starts a new load, whose snapshot must cover them); otherwise each event
//   numbered above the last one folds at once, and a fold that replaced the state
//   signals it. ResyncNeeded starts a load; guest events and notices are passed on and
//   leave the state as it is (a notice may carry a new identity).
// - The transfer list: a known transfer is replaced in its row; a new one goes to its
//   place by created time, ties by the id's bytes (transferOrderLess); a removed one
//   leaves its row. transfersChanged tells each such change before stateChanged, and a
//   loaded snapshot tells a reset.
// - Errors of the event stream are signalled on errorOccurred; the subscription stays.
// - dispose(): the store stops: the subscription is cancelled, a late snapshot is
//   dropped and nothing is signalled afterwards. The destructor disposes.

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/engine_backend.hpp"
#include "app/engine/engine_error.hpp"
#include "app/engine/engine_state.hpp"

namespace kivo::ui {

// What one fold did to the state's transfer list.
struct TransfersChange {
  enum class Kind { updated, inserted, removed, reset };
  Kind kind = Kind::reset;
  qsizetype row = -1;  // updated, inserted: the row now; removed: the row it had; reset: -1

  bool operator==(const TransfersChange&) const = default;
};

class EngineStore : public QObject {
  Q_OBJECT

 public:
  // Runs fn once, after delay, on the UI thread. The retry waits through it; tests give
  // one that records the delays and runs fn when they say.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  static constexpr qsizetype kMaxHeldEvents = 10'000;
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLastRetry{10'000};

  // Nothing is called yet. Without a scheduler, retries wait on a timer of the store.
  explicit EngineStore(std::shared_ptr<EngineBackend> engine, QObject* parent = nullptr);
  EngineStore(std::shared_ptr<EngineBackend> engine, Scheduler scheduler, QObject* parent = nullptr);
  ~EngineStore() override;

  QFuture<void> start();
  // Holds events back and loads a snapshot; fails with the load's EngineError (the store
  // then goes on trying). Returns at once after dispose().
  QCoro::Task<> resync();
  void dispose();

  // The empty state until the first snapshot.
  const EngineState& state() const { return state_; }
  // -1 until the first snapshot.
  qint64 lastSequence() const { return lastSequence_; }
  bool isDisposed() const { return disposed_; }
  // Events held back now (0 when folding at once).
  qsizetype heldEvents() const { return buffer_ ? buffer_->size() : 0; }

  // Calls onState with the current state now and with every state signalled after, and
  // onError with every stream error, until context is destroyed or the connections are
  // disconnected.
  struct Watch {
    QMetaObject::Connection state;
    QMetaObject::Connection error;
  };
  Watch watch(const QObject* context, std::function<void(const EngineState&)> onState,
              std::function<void(const EngineError&)> onError = {});

 Q_SIGNALS:
  void stateChanged(const kivo::ui::EngineState& state);
  // Emitted after the state's list changed and before stateChanged.
  void transfersChanged(const kivo::ui::TransfersChange& change);
  void noticeReceived(kivo::ui::EngineNotice notice);
  void guestEvent(const kivo::ui::GuestEvent& event);
  void errorOccurred(const kivo::ui::EngineError& error);

 private:
  QCoro::Task<> load();
  void loadDetached();
  void applySnapshot(EngineSnapshot snapshot);
  void onEvent(const EngineEvent& event);
  // Folds one event; true when the state was replaced. report: tell row changes.
  bool apply(const EngineEvent& event, bool report);
  bool applyTransfer(const Transfer& transfer, bool report);
  bool applyTransferRemoved(const QString& id, bool report);
  void rebuildRows();
  void keepTrying();
  void retryNow();
  void emitState();

  std::shared_ptr<EngineBackend> engine_;
  Scheduler schedule_;
  std::unique_ptr<EngineSubscription> subscription_;
  EngineState state_;
  qint64 lastSequence_ = -1;
  // A snapshot must be numbered at least this to cover the held-back events dropped.
  qint64 coveredSequence_ = -1;
  std::optional<QList<EngineEvent>> buffer_;  // none: events fold at once
  QHash<QString, qsizetype> rows_;            // transfer id -> row in state_.transfers
  QPromise<void> started_;
  QFuture<void> startFuture_;
  bool startCalled_ = false;
  bool disposed_ = false;
  int loading_ = 0;  // loads in flight
  bool retryPending_ = false;
  std::chrono::milliseconds nextRetry_ = kFirstRetry;
};

}  // namespace kivo::ui
