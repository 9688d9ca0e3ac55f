/*
 * Builds each new ShellState from the current one and passes it to set(), which stores it before
 * emitting changed(), so a watcher that reads tab, paneKind or paneKey during the signal gets the
 * new values.
 */
#include "app/state/shell_state.hpp"

#include <utility>

namespace kivo::ui {

QString ShellNotifier::paneKey() const {
  if (const auto* chat = std::get_if<ChatPane>(&state_.pane)) return chat->username;
  if (const auto* album = std::get_if<AlbumPane>(&state_.pane)) return album->albumId;
  return {};
}

ShellState ShellNotifier::selectTab(KivoTab tab) { return set(state_.withTab(tab)); }

ShellState ShellNotifier::showPane(DesktopPane pane) { return set(state_.withPane(std::move(pane))); }

ShellState ShellNotifier::reset() { return set(ShellState{}); }

ShellState ShellNotifier::set(ShellState next) {
  if (next != state_) {
    state_ = std::move(next);
    Q_EMIT changed();
  }
  return state_;
}

}  // namespace kivo::ui
