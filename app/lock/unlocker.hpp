#pragma once
// What unlocks the app: the system's device-owner prompt. ChannelUnlocker asks the
// platform-keys plug-in for it ("unlock" {"title", "reason"}).

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/method_channel.hpp"

namespace kivo::ui {

namespace unlock_enums {
Q_NAMESPACE

// unavailable: the system has no way to authenticate the owner (no login password).
enum class UnlockOutcome { unlocked, cancelled, unavailable, failed };
Q_ENUM_NS(UnlockOutcome)

}  // namespace unlock_enums

using unlock_enums::UnlockOutcome;

class Unlocker {
 public:
  virtual ~Unlocker() = default;
  // Shows the prompt and gives how it ended. Called on the UI thread; may throw.
  virtual QCoro::Task<UnlockOutcome> unlock() = 0;
};

// The plug-in's answer status as an outcome: "unlocked", "cancelled" and "unavailable" are
// theirs; every other status is failed.
UnlockOutcome unlockOutcomeOf(const QString& status);

// Never throws: a missing plug-in, a malformed answer or a platform error is failed (the
// failed answers of callNative). The channel outlives every call.
class ChannelUnlocker final : public Unlocker {
 public:
  ChannelUnlocker(MethodChannel& channel, PromptText prompt);

  QCoro::Task<UnlockOutcome> unlock() override;

 private:
  MethodChannel& channel_;
  const PromptText prompt_;
};

}  // namespace kivo::ui
