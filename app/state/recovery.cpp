/*
 * Both setters go through replace(), which stores the outcome before it signals and ignores an
 * equal one.
 */
#include "app/state/recovery.hpp"

namespace kivo::ui {

void RecoveryNotice::set(RecoveryState state) { replace(state); }

void RecoveryNotice::clear() { replace(std::nullopt); }

void RecoveryNotice::replace(std::optional<RecoveryState> state) {
  if (state == state_) return;
  state_ = state;
  Q_EMIT changed();
}

}  // namespace kivo::ui
