/*
 * Turns a list of transfers into one background status for the platform and passes platform hints
 * on to the engine. BackgroundBridge::update stores the list and either stops the timer and pushes
 * the inactive status or keeps ticks running. A tick sums the speeds of the moving transfers,
 * builds the status with backgroundStatusOf, and push hands it to sendStatus unless it equals the
 * last one. Coroutines here can outlive the object that started them, so they work on copies or on
 * a QPointer and look again after each wait. After dispose, push sends nothing more.
 */
#include "app/state/background.hpp"

#include <QHashFunctions>
#include <QStringList>

#include <cmath>
#include <limits>
#include <utility>

#include "app/engine/engine_store.hpp"
#include "app/engine/platform_keys.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/platform/kivo_platform.hpp"

namespace kivo::ui {

namespace {

// A 128-bit integer holds any qint64 times 100. __extension__ keeps pedantic builds from warning
// about the non-standard type.
__extension__ using Wide = __int128;

qint64 saturatingAdd(qint64 a, qint64 b) {
  qint64 r = 0;
  // Two numbers can only overflow when they have the same sign, so the sign of b alone tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

bool movesBytes(TransferPhase phase) { return phase == TransferPhase::sending || phase == TransferPhase::receiving; }

// "Sending <files> · <percent>" over the busy transfers of one direction; none without one.
std::optional<QString> directionLine(const BackgroundTexts& texts, const QList<const Transfer*>& busy,
                                     TransferDirection direction) {
  qint64 files = 0;
  qint64 done = 0;
  qint64 total = 0;
  bool any = false;
  for (const Transfer* t : busy) {
    if (t->direction != direction) continue;
    any = true;
    files += t->files.size();
    done = saturatingAdd(done, t->bytesDone);
    total = saturatingAdd(total, t->bytesTotal);
  }
  // No transfer in this direction is different from transfers at 0 %: the caller uses the missing
  // value to decide which line becomes the title.
  if (!any) return std::nullopt;
  const QString count = texts.fileCount(files);
  const QString head = direction == TransferDirection::outgoing ? texts.bgSending(count) : texts.bgReceiving(count);
  return head + QStringLiteral(" · ") + texts.percent(backgroundPercent(done, total));
}

// A background call that nobody waits for: its failure is only written.
QCoro::Task<void> sendStatus(KivoPlatform& platform, QVariantMap status) {
  // The returned task is dropped by the callers, so an exception has to end here; nothing outside
  // would see it.
  try {
    co_await platform.setBackground(std::move(status));
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: setBackground failed (" << currentExceptionTypeName() << ")";
  }
}

}  // namespace

// ---- engine lifecycle ----

EngineLifecycle::EngineLifecycle(std::shared_ptr<EngineBackend> engine, QPointer<EngineStore> store)
    : engine_(std::move(engine)), store_(std::move(store)) {}

QCoro::Task<void> EngineLifecycle::networkChanged() {
  // The local shared_ptr lives in the coroutine frame, so the engine stays alive during the wait
  // even if this object is destroyed meanwhile.
  auto engine = engine_;
  co_await engine->networkChanged();
}

QCoro::Task<void> EngineLifecycle::setPushToken(QString token) {
  auto engine = engine_;
  co_await engine->setPushToken(std::move(token));
}

QCoro::Task<void> EngineLifecycle::setMetered(bool metered) {
  auto engine = engine_;
  // Copied before the wait because this object may be gone afterwards. The QPointer turns null
  // when the store is destroyed, which the check after the wait relies on.
  QPointer<EngineStore> store = store_;
  co_await engine->setMetered(metered);
  if (store && !store->isDisposed()) co_await store->resync();
}

// ---- the status ----

bool keepsBackgroundAlive(const Transfer& t) {
  if (!t.live) return false;
  const TransferPhase phase = t.status.phase;
  if (isFinished(phase)) return false;
  if (movesBytes(phase)) return true;
  if (phase == TransferPhase::paused && t.direction == TransferDirection::incoming && t.route == TransferRoute::held &&
      t.status.pauseKind != PauseKind::user) {
    return !t.status.waitingForWifi;
  }
  return false;
}

QVariantMap BackgroundStatus::toMap() const {
  return QVariantMap{
      {QStringLiteral("active"), active},
      {QStringLiteral("title"), title},
      {QStringLiteral("text"), text},
      {QStringLiteral("progress"), progress ? QVariant(*progress) : QVariant()},
      {QStringLiteral("menuTitle"), menuTitle},
      {QStringLiteral("channelName"), labels.channelName},
      {QStringLiteral("pauseAllLabel"), labels.pauseAllLabel},
      {QStringLiteral("openLabel"), labels.openLabel},
      {QStringLiteral("quitLabel"), labels.quitLabel},
  };
}

size_t qHash(const BackgroundStatus& s, size_t seed) {
  // Hashes the same fields that operator== compares, so a field added to the struct belongs here
  // too. has_value() goes in separately to tell no progress from a progress of 0.
  return qHashMulti(seed, s.active, s.title, s.text, s.progress.has_value(), s.progress.value_or(0), s.menuTitle,
                    s.labels.channelName, s.labels.pauseAllLabel, s.labels.openLabel, s.labels.quitLabel);
}

QDebug operator<<(QDebug d, const BackgroundStatus& s) {
  QDebugStateSaver saver(d);
  d.noquote().nospace() << "BackgroundStatus(" << (s.active ? "true" : "false") << ", " << s.title << ", " << s.text
                        << ", " << s.menuTitle << ")";
  return d;
}

int backgroundPercent(qint64 done, qint64 total) {
  if (total <= 0) return 0;
  // Multiplying before dividing keeps the whole percent: 1 of 3 gives 100 / 3 = 33, whereas 1 / 3
  // first would give 0. The clamps below cover counts that are negative or where done exceeds
  // total.
  const Wide p = static_cast<Wide>(done) * 100 / total;
  if (p < 0) return 0;
  if (p > 100) return 100;
  return static_cast<int>(p);
}

BackgroundStatus backgroundStatusOf(const BackgroundTexts& texts, const QList<Transfer>& transfers,
                                    std::optional<double> speed) {
  // The pointers refer into the caller's list, which stays unchanged for the whole call.
  QList<const Transfer*> busy;
  for (const auto& t : transfers) {
    if (keepsBackgroundAlive(t)) busy.append(&t);
  }
  if (busy.isEmpty()) return BackgroundStatus::inactive();

  BackgroundStatus s;
  s.active = true;
  s.labels = BackgroundLabels{QStringLiteral("Transfers"), QStringLiteral("Pause all"), QStringLiteral("Open Kivo"),
                              QStringLiteral("Quit")};

  const auto sending = directionLine(texts, busy, TransferDirection::outgoing);
  const auto receiving = directionLine(texts, busy, TransferDirection::incoming);
  if (sending) {
    s.title = *sending;
    s.text = receiving.value_or(QString());
  } else {
    s.title = receiving.value_or(QString());
  }

  qint64 done = 0;
  qint64 total = 0;
  for (const Transfer* t : busy) {
    done = saturatingAdd(done, t->bytesDone);
    total = saturatingAdd(total, t->bytesTotal);
  }
  // An unknown or zero total leaves progress unset instead of showing 0 %.
  if (total >= 1) s.progress = backgroundPercent(done, total);

  // The counts are taken from the whole list, not just from the busy transfers the title and
  // progress are built from.
  const TransferCounts counts = TransferCounts::of(transfers);
  if (!counts.moving.isEmpty()) {
    s.menuTitle = texts.transfersActive(counts.moving.size());
    if (speed && *speed >= 1.0) {
      const double rounded = std::round(*speed);
      // Converting a double beyond the qint64 range is undefined behaviour. The bound lies a
      // little under 2^63 (about 9.22e18), so every value that reaches the cast fits.
      const qint64 bytes = rounded >= 9.2e18 ? std::numeric_limits<qint64>::max() : static_cast<qint64>(rounded);
      s.menuTitle += QStringLiteral(" · ") + texts.speed(texts.bytes(bytes));
    }
  } else {
    s.menuTitle = texts.transfersWaiting(counts.waiting);
  }
  return s;
}

// ---- the bridge ----

BackgroundBridge::BackgroundBridge(const BackgroundTexts& texts, std::function<QCoro::Task<void>()> pauseAll,
                                   KivoPlatform& platform, SpeedLookup speed, std::chrono::milliseconds tick,
                                   QObject* parent)
    : QObject(parent), texts_(texts), pauseAll_(std::move(pauseAll)), platform_(platform), speed_(std::move(speed)) {
  timer_.setInterval(tick);
  connect(&timer_, &QTimer::timeout, this, [this] { runTick(QPointer<BackgroundBridge>(this)); });
  commands_ = connect(&platform_, &KivoPlatform::commands, this, [this](PlatformCommand command) {
    if (command == PlatformCommand::pauseAll && pauseAll_) runPauseAll(pauseAll_);
  });
}

BackgroundBridge::~BackgroundBridge() { dispose(); }

void BackgroundBridge::update(QList<Transfer> transfers) {
  transfers_ = std::move(transfers);
  bool busy = false;
  for (const auto& t : transfers_) {
    if (keepsBackgroundAlive(t)) {
      busy = true;
      break;
    }
  }
  if (!busy) {
    timer_.stop();
    push(BackgroundStatus::inactive());
    return;
  }
  // The first status goes out without waiting for a timer interval. last_ changes only in push, so
  // while the first lookups are still pending another update starts a further run; equal results
  // are still sent once.
  if (!last_ || !last_->active) runTick(QPointer<BackgroundBridge>(this));
  // A running timer is left alone, since start() would begin its interval anew and frequent
  // updates could put off the tick again and again.
  if (!timer_.isActive() && !disposed_) timer_.start();
}

QCoro::Task<void> BackgroundBridge::tick() { return runTick(QPointer<BackgroundBridge>(this)); }

// Static with a QPointer instead of a member using this: the bridge may be destroyed during any of
// the lookups, and the pointer then reads as null.
QCoro::Task<void> BackgroundBridge::runTick(QPointer<BackgroundBridge> self) {
  if (!self) co_return;
  std::optional<double> speed;
  if (self->speed_) {
    // The callable and the list are copied into the frame. An update during a lookup replaces
    // transfers_, which would break a loop running over it, and the callable must outlive the
    // coroutine it started.
    const SpeedLookup lookup = self->speed_;
    const QList<Transfer> list = self->transfers_;
    double sum = 0;
    for (const auto& t : list) {
      if (!movesBytes(t.status.phase)) continue;
      try {
        const auto s = co_await lookup(t.id);
        sum += s.value_or(0);
      } catch (...) {
        // A failed lookup counts as no speed for that transfer.
      }
      if (!self) co_return;
    }
    speed = sum;
  }
  if (!self || self->disposed_) co_return;
  // Uses the current transfers_, not the copy the speeds were looked up for, so a list that
  // arrived during the lookups already counts.
  self->push(backgroundStatusOf(self->texts_, self->transfers_, speed));
}

// Takes the function by value so that the callable lives as long as the coroutine, even when the
// bridge goes first.
QCoro::Task<void> BackgroundBridge::runPauseAll(std::function<QCoro::Task<void>()> pauseAll) {
  try {
    co_await pauseAll();
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: pause all failed (" << currentExceptionTypeName() << ")";
  }
}

void BackgroundBridge::push(const BackgroundStatus& status) {
  if (disposed_ || last_ == status) return;
  // Recorded before the call is made and kept even if it fails, so an equal status is not sent
  // again.
  last_ = status;
  sendStatus(platform_, status.toMap());
}

void BackgroundBridge::dispose() {
  if (std::exchange(disposed_, true)) return;
  timer_.stop();
  disconnect(commands_);
  // Sent directly, because push refuses everything once disposed_ is set.
  sendStatus(platform_, BackgroundStatus::inactive().toMap());
}

}  // namespace kivo::ui
