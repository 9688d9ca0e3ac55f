/*
 * Drives the lock from two sides: prompt() runs the unlocker and applies its outcome, while
 * lifecycleChanged() measures absences and starts a new prompt after a long one. unlocking_ ties
 * them together, barring a second prompt and stopping absences from being recorded during one.
 */
#include "app/lock/app_lock.hpp"

#include <utility>

namespace kivo::ui {

std::chrono::microseconds wallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
}

AppLock::AppLock(std::shared_ptr<Unlocker> unlocker, std::shared_ptr<LifecycleSource> lifecycle, MicroClock clock,
                 QObject* parent)
    : QObject(parent), unlocker_(std::move(unlocker)), lifecycle_(std::move(lifecycle)), clock_(std::move(clock)) {}

AppLock::~AppLock() = default;

void AppLock::start() {
  if (!listener_) {
    listener_ = lifecycle_->listen([this](LifecycleState s) { lifecycleChanged(s); });
  }
  if (locked_) startUnlock();
}

QCoro::Task<std::optional<UnlockOutcome>> AppLock::unlock() { return prompt(QPointer<AppLock>(this), unlocker_); }

void AppLock::startUnlock() { unlock(); }

// Static, with its arguments held by value, so the unlocker lives through the wait even if the
// AppLock is destroyed meanwhile; self then reads null.
QCoro::Task<std::optional<UnlockOutcome>> AppLock::prompt(QPointer<AppLock> self, std::shared_ptr<Unlocker> unlocker) {
  // Up to the first wait this runs inside the call.
  if (!self->locked_ || self->unlocking_) co_return std::nullopt;
  self->unlocking_ = true;
  Q_EMIT self->changed();

  UnlockOutcome outcome = UnlockOutcome::failed;
  try {
    auto call = unlocker->unlock();
    outcome = co_await call;
  } catch (...) {
    outcome = UnlockOutcome::failed;
  }
  if (!self) co_return outcome;

  self->unlocking_ = false;
  self->lastOutcome_ = outcome;
  self->awaySince_.reset();
  if (outcome == UnlockOutcome::unlocked) self->locked_ = false;
  Q_EMIT self->changed();
  co_return outcome;
}

void AppLock::lifecycleChanged(LifecycleState state) {
  if (state == LifecycleState::resumed) {
    // Taken on every return, so absences do not add up: two of 200 s each never lock.
    const auto since = std::exchange(awaySince_, std::nullopt);
    if (since && !locked_ && clock_() - *since >= relockDelay) {
      locked_ = true;
      Q_EMIT changed();
      startUnlock();
    }
    return;
  }
  // Only the first away state sets the time: inactive at 10 s, hidden at 12 s and resumed at 310 s
  // make 300 s, which locks.
  if (!unlocking_ && !awaySince_) awaySince_ = clock_();
}

}  // namespace kivo::ui
