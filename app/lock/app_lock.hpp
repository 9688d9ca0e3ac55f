#pragma once
// The lock over the whole UI. The app starts locked and asks the system's device-owner
// prompt to unlock it; it locks again when the user comes back after at least 300 seconds
// away.
//
// States: locked -> unlocking (a prompt is open) -> unlocked when the prompt answers
// unlocked, else locked again with the outcome kept (unavailable: the lock screen shows the
// no-screen-lock notice and "Try again"). unlocked -> away (the first moment of leaving the
// foreground is kept) -> resumed: unlocked under 300 s, locked with a new prompt at 300 s
// and more. Time away while a prompt is open does not count, and every prompt's end
// forgets the time away. Everything runs on the UI thread; at most one prompt is open.

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/lock/lifecycle.hpp"
#include "app/lock/unlocker.hpp"

namespace kivo::ui {

// Now, as time since the Unix epoch. The wall clock: time asleep counts as time away.
using MicroClock = std::function<std::chrono::microseconds()>;
std::chrono::microseconds wallClockMicros();

class AppLock : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool locked READ locked NOTIFY changed)
  Q_PROPERTY(bool unlocking READ unlocking NOTIFY changed)
  // The last prompt found no way to authenticate the owner.
  Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)

 public:
  static constexpr std::chrono::microseconds relockDelay = std::chrono::seconds(300);

  AppLock(std::shared_ptr<Unlocker> unlocker, std::shared_ptr<LifecycleSource> lifecycle,
          MicroClock clock = wallClockMicros, QObject* parent = nullptr);
  ~AppLock() override;

  // Listens to the lifecycle (the first call only), then, while locked, starts an unlock
  // without waiting for it.
  void start();

  // Shows the prompt and gives its outcome; none at once, changing nothing, when not
  // locked or while a prompt is open. A prompt that throws is failed. Ends with the time
  // away forgotten, and unlocked when the outcome is.
  QCoro::Task<std::optional<UnlockOutcome>> unlock();
  // unlock() without waiting: the lock screen's button.
  Q_INVOKABLE void startUnlock();

  // The relock rule. resumed: the time away is taken and forgotten; when there was one,
  // the app is unlocked and it is relockDelay or more, the app locks and a prompt starts.
  // Any other state, while no prompt is open and no time away is kept, keeps now.
  void lifecycleChanged(LifecycleState state);

  bool locked() const { return locked_; }
  bool unlocking() const { return unlocking_; }
  bool unavailable() const { return lastOutcome_ == UnlockOutcome::unavailable; }
  std::optional<UnlockOutcome> lastOutcome() const { return lastOutcome_; }
  std::optional<std::chrono::microseconds> awaySince() const { return awaySince_; }

 Q_SIGNALS:
  // After every change of locked, unlocking or the last outcome.
  void changed();

 private:
  static QCoro::Task<std::optional<UnlockOutcome>> prompt(QPointer<AppLock> self, std::shared_ptr<Unlocker> unlocker);

  const std::shared_ptr<Unlocker> unlocker_;
  const std::shared_ptr<LifecycleSource> lifecycle_;
  const MicroClock clock_;
  bool locked_ = true;
  bool unlocking_ = false;
  std::optional<std::chrono::microseconds> awaySince_;
  std::unique_ptr<LifecycleListener> listener_;
  std::optional<UnlockOutcome> lastOutcome_;
};

}  // namespace kivo::ui
