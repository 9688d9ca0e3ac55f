/*
 * Runs the "unlock" call on the channel and reduces its answer to an outcome. The status has to
 * match exactly, case included; whatever is not recognised becomes failed, so an unexpected answer
 * never reads as unlocked.
 */
#include "app/lock/unlocker.hpp"

#include <utility>

namespace kivo::ui {

UnlockOutcome unlockOutcomeOf(const QString& status) {
  if (status == QLatin1String("unlocked")) return UnlockOutcome::unlocked;
  if (status == QLatin1String("cancelled")) return UnlockOutcome::cancelled;
  if (status == QLatin1String("unavailable")) return UnlockOutcome::unavailable;
  return UnlockOutcome::failed;
}

ChannelUnlocker::ChannelUnlocker(MethodChannel& channel, PromptText prompt)
    : channel_(channel), prompt_(std::move(prompt)) {}

QCoro::Task<UnlockOutcome> ChannelUnlocker::unlock() {
  // No bound: the prompt stays open as long as the user leaves it.
  auto call = callNative(channel_, QStringLiteral("unlock"), promptArguments(prompt_));
  const NativeAnswer answer = co_await call;
  co_return unlockOutcomeOf(answer.status);
}

}  // namespace kivo::ui
