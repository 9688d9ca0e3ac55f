/*
 * Keeps an EngineState current by joining a snapshot from the backend with the numbered events
 * that follow it. While buffer_ exists, events are held; an accepted snapshot replaces the state,
 * the held events are replayed on it, and later ones go straight through apply(). lastSequence_
 * and coveredSequence_ decide which events and snapshots are too old. When a load fails or its
 * snapshot is refused, it is tried again with growing delays for as long as buffer_ stays open.
 */
#include "app/engine/engine_store.hpp"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/engine/ui_mapping.hpp"

namespace kivo::ui {

namespace {

// Merges the lambdas into one callable for std::visit. An event kind without a lambda of its own
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A change of one part.
template <class T, class V>
EngineStateChange only(std::optional<T> EngineStateChange::*part, V&& value) {
  EngineStateChange change;
  change.*part = std::forward<V>(value);
  return change;
}

}  // namespace

EngineStore::EngineStore(std::shared_ptr<EngineBackend> engine, QObject* parent)
    : EngineStore(std::move(engine), Scheduler{}, parent) {}

EngineStore::EngineStore(std::shared_ptr<EngineBackend> engine, Scheduler scheduler, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), schedule_(std::move(scheduler)), startFuture_(started_.future()) {
  if (!schedule_) {
    // With this as the timer's context, a wait still running when the store is destroyed never
    // fires.
    schedule_ = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      QTimer::singleShot(delay, this, std::move(fn));
    };
  }
}

EngineStore::~EngineStore() { dispose(); }

QFuture<void> EngineStore::start() {
  // A repeated call gets the same future and does not subscribe again. The future finishes when
  // the first snapshot is accepted or on dispose(); a failed load leaves it pending.
  if (startCalled_) return startFuture_;
  startCalled_ = true;
  started_.start();
  if (disposed_) {
    started_.finish();
    return startFuture_;
  }
  // Opened before subscribing, so an event that comes ahead of the snapshot is held rather than
  // applied to a state not yet loaded.
  buffer_.emplace();
  subscription_ = engine_->events(EngineListener{
      [this](const EngineEvent& e) { onEvent(e); },
      [this](const EngineError& e) {
        if (!disposed_) Q_EMIT errorOccurred(e);
      },
  });
  loadDetached();
  return startFuture_;
}

// Holds events back from now on and waits for the load. A failed snapshot is thrown to the
// awaiting caller, after load() has seen to the retry.
QCoro::Task<> EngineStore::resync() {
  if (disposed_) co_return;
  if (!buffer_) buffer_.emplace();
  co_await load();
}

void EngineStore::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  buffer_.reset();
  // Releases those still waiting on start() when no snapshot was accepted.
  if (startCalled_ && !startFuture_.isFinished()) started_.finish();
}

EngineStore::Watch EngineStore::watch(const QObject* context, std::function<void(const EngineState&)> onState,
                                      std::function<void(const EngineError&)> onError) {
  Watch w;
  onState(state_);
  w.state = connect(this, &EngineStore::stateChanged, context, std::move(onState));
  if (onError) w.error = connect(this, &EngineStore::errorOccurred, context, std::move(onError));
  return w;
}

QCoro::Task<> EngineStore::load() {
  const QPointer self(this);
  const auto engine = engine_;  // the reply may come after the store has gone
  ++loading_;
  std::optional<EngineSnapshot> snapshot;
  std::exception_ptr failure;
  try {
    snapshot = co_await engine->snapshot();
  } catch (...) {
    failure = std::current_exception();
  }
  // The store may have been destroyed during the wait, so no member is touched before this check.
  if (!self) co_return;
  --loading_;
  if (disposed_) co_return;
  if (snapshot) {
    applySnapshot(std::move(*snapshot));
    if (!self) co_return;  // a listener let the store go
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const EngineError&) {
      qWarning("Kivo: loading the engine state failed (EngineError)");
    } catch (...) {
      qWarning("Kivo: loading the engine state failed (unknown)");
    }
  }
  // Needed after success too: the snapshot may have been refused as stale, or the replay may have
  // opened buffer_ again.
  keepTrying();
  if (failure) std::rethrow_exception(failure);
}

void EngineStore::loadDetached() {
  // Runs on by itself; a failure is logged and retried by load().
  [[maybe_unused]] auto task = load();
}

void EngineStore::applySnapshot(EngineSnapshot snapshot) {
  // Example: events up to 120 were dropped, so coveredSequence_ is 120. A snapshot at 110 lacks
  // 111 to 120 and is refused, leaving buffer_ open for keepTrying(); one at 120 passes.
  if (snapshot.seq < std::max(lastSequence_, coveredSequence_)) return;  // stale
  lastSequence_ = snapshot.seq;
  state_ = std::move(snapshot.state);
  rebuildRows();
  nextRetry_ = kFirstRetry;
  // The held events are taken out and buffer_ closed before the replay, because a ResyncNeeded
  // among them opens a new buffer_ that must stay. Row changes are not reported one by one here;
  // the single reset covers them.
  QList<EngineEvent> held = buffer_ ? std::move(*buffer_) : QList<EngineEvent>{};
  buffer_.reset();
  for (const auto& e : held) apply(e, false);
  Q_EMIT transfersChanged(TransfersChange{TransfersChange::Kind::reset, -1});
  emitState();
  if (startCalled_ && !startFuture_.isFinished()) started_.finish();
}

void EngineStore::onEvent(const EngineEvent& event) {
  if (disposed_) return;
  if (buffer_) {
    if (buffer_->size() < kMaxHeldEvents) {
      buffer_->append(event);
      return;
    }
    // Too many held back: drop them; only a snapshot taken after them can stand in.
    qint64 last = event.seq;
    for (const auto& e : *buffer_) last = std::max(last, e.seq);
    coveredSequence_ = std::max(coveredSequence_, last);
    buffer_->clear();
    // buffer_ stays open but empty. A load already under way may bring a snapshot below
    // coveredSequence_, so another is started.
    loadDetached();
    return;
  }
  if (apply(event, true)) emitState();
}

bool EngineStore::apply(const EngineEvent& event, bool report) {
  // Skips duplicates and what the snapshot already includes: after a snapshot at 40, held events
  // 39 and 40 are passed over and 41 is applied. The result says whether stateChanged is due.
  if (event.seq <= lastSequence_) return false;
  lastSequence_ = event.seq;
  return std::visit(Overloaded{
                        [&](const TransferUpdated& e) { return applyTransfer(e.transfer, report); },
                        [&](const TransferRemoved& e) { return applyTransferRemoved(e.transferId, report); },
                        [&](const ContactsChanged& e) {
                          state_ = state_.copyWith(only(&EngineStateChange::contacts, e.contacts));
                          return true;
                        },
                        [&](const NoticeEvent& e) {
                          const bool replaced = e.identity.has_value();
                          if (replaced) state_ = state_.copyWith(only(&EngineStateChange::identity, *e.identity));
                          // Sent after the identity is replaced, so state_ is already new when
                          // listeners run.
                          if (!disposed_) Q_EMIT noticeReceived(e.notice);
                          return replaced;
                        },
                        [&](const LinkChanged& e) {
                          state_ = state_.copyWith(only(&EngineStateChange::link, e.link));
                          return true;
                        },
                        [&](const IdentityChanged& e) {
                          state_ = state_.copyWith(only(&EngineStateChange::identity, e.identity));
                          return true;
                        },
                        [&](const ResyncNeeded&) {
                          // Started, not awaited; held back from here until its snapshot.
                          if (!buffer_) buffer_.emplace();
                          loadDetached();
                          return false;
                        },
                        [&](const GuestWaiting& e) {
                          if (!disposed_) Q_EMIT guestEvent(GuestEvent{e});
                          return false;
                        },
                        [&](const GuestGone& e) {
                          if (!disposed_) Q_EMIT guestEvent(GuestEvent{e});
                          return false;
                        },
                        [&](const GuestEnded& e) {
                          if (!disposed_) Q_EMIT guestEvent(GuestEvent{e});
                          return false;
                        },
                        [&](const AlbumUpdated& e) {
                          QList<Album> albums = state_.albums;
                          const auto it = std::find_if(albums.begin(), albums.end(),
                                                       [&](const Album& a) { return a.id == e.album.id; });
                          if (it != albums.end())
                            *it = e.album;
                          else
                            albums.append(e.album);
                          state_ = state_.copyWith(only(&EngineStateChange::albums, std::move(albums)));
                          return true;
                        },
                        [&](const AlbumRemoved& e) {
                          QList<Album> albums = state_.albums;
                          albums.removeIf([&](const Album& a) { return a.id == e.albumId; });
                          state_ = state_.copyWith(only(&EngineStateChange::albums, std::move(albums)));
                          return true;
                        },
                    },
                    event.kind);
}

bool EngineStore::applyTransfer(const Transfer& transfer, bool report) {
  TransferList transfers = state_.transfers;
  TransfersChange change;
  if (const auto it = rows_.constFind(transfer.id); it != rows_.cend()) {
    // A known transfer keeps its row, even when its created time changed.
    change = {TransfersChange::Kind::updated, *it};
    transfers.replace(*it, transfer);
  } else {
    // A new one goes after every transfer that does not sort after it.
    qsizetype lo = 0;
    qsizetype hi = transfers.size();
    // Example: created times 10, 20, 20, 30 and a new 20 with the highest id. Row 2 does not sort
    // after it, so lo becomes 3; row 3 does, so hi becomes 3 and the new row is 3.
    while (lo < hi) {
      const qsizetype mid = lo + (hi - lo) / 2;
      if (transferOrderLess(transfer, transfers.at(mid)))
        hi = mid;
      else
        lo = mid + 1;
    }
    change = {TransfersChange::Kind::inserted, lo};
    transfers.insert(lo, transfer);
    // Rows from lo on move up by one before the new id is added, otherwise its own entry would be
    // shifted as well.
    for (auto& row : rows_)
      if (row >= lo) ++row;
    rows_.insert(transfer.id, lo);
  }
  state_ = state_.copyWith(only(&EngineStateChange::transfers, std::move(transfers)));
  if (report && !disposed_) Q_EMIT transfersChanged(change);
  return true;
}

bool EngineStore::applyTransferRemoved(const QString& id, bool report) {
  const auto it = rows_.constFind(id);
  if (it == rows_.cend()) {
    state_ = state_.copyWith(EngineStateChange{});  // the list holds no such transfer
    return true;
  }
  const qsizetype row = *it;
  rows_.erase(it);
  TransferList transfers = state_.transfers;
  transfers.removeAt(row);
  // Removing row 1 of four turns rows 2 and 3 into 1 and 2.
  for (auto& r : rows_)
    if (r > row) --r;
  state_ = state_.copyWith(only(&EngineStateChange::transfers, std::move(transfers)));
  if (report && !disposed_) Q_EMIT transfersChanged({TransfersChange::Kind::removed, row});
  return true;
}

// Maps each id to its place in the list. The count includes repeated entries, so later ids keep
// their true positions.
void EngineStore::rebuildRows() {
  rows_.clear();
  rows_.reserve(state_.transfers.size());
  qsizetype row = 0;
  for (const auto& t : state_.transfers) {
    if (!rows_.contains(t.id)) rows_.insert(t.id, row);  // the first of a repeated id
    ++row;
  }
}

void EngineStore::keepTrying() {
  // Events are held back for a snapshot that nothing is loading any more.
  if (disposed_ || !buffer_ || loading_ > 0 || retryPending_) return;
  retryPending_ = true;
  const auto delay = nextRetry_;
  // Waits double from kFirstRetry up to kLastRetry; an accepted snapshot sets them back to the
  // start.
  nextRetry_ = std::min(nextRetry_ * 2, kLastRetry);
  // A scheduler passed in by the caller may run this after the store has gone, hence the guarded
  // pointer.
  schedule_(delay, [self = QPointer(this)] {
    if (self) self->retryNow();
  });
}

void EngineStore::retryNow() {
  // Cleared first so that a further failure can schedule again. The conditions are checked anew
  // because a resync may have finished or begun loading during the wait.
  retryPending_ = false;
  if (disposed_ || !buffer_ || loading_ > 0) return;
  loadDetached();
}

void EngineStore::emitState() {
  if (!disposed_) Q_EMIT stateChanged(state_);
}

}  // namespace kivo::ui
