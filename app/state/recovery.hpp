#pragma once
// The outcome of a finished recovery request that the set-up screen still has to show,
// and how often a waiting request is polled.

#include <QObject>

#include <chrono>
#include <optional>

#include "app/engine/models.hpp"

namespace kivo::ui {

// The recovery status screen asks for the request's state at this interval.
inline constexpr std::chrono::seconds recoveryPollInterval{30};

// Set by the recovery status screen when a poll reports rejected or closed, shown and
// cleared by the set-up screen (when the user edits the username or starts a
// registration or recovery). It lives in the app context, so it survives screen changes
// and engine boots; initially none.
class RecoveryNotice : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool present READ present NOTIFY changed)
  // The outcome; pending while there is none.
  Q_PROPERTY(kivo::ui::RecoveryState state READ stateOrPending NOTIFY changed)

 public:
  using QObject::QObject;

  const std::optional<RecoveryState>& state() const { return state_; }
  bool present() const { return state_.has_value(); }
  RecoveryState stateOrPending() const { return state_.value_or(RecoveryState::pending); }

  Q_INVOKABLE void set(kivo::ui::RecoveryState state);
  Q_INVOKABLE void clear();

 Q_SIGNALS:
  // Only when the outcome changes.
  void changed();

 private:
  void replace(std::optional<RecoveryState> state);

  std::optional<RecoveryState> state_;
};

}  // namespace kivo::ui
