#pragma once
// What the app says when the system has no way to authenticate the owner: the lock screen
// (in its desktop wording) and the set-up screen (with the platform's flags) show it.

#include <QString>

namespace kivo::ui {

struct NoScreenLockNotice {
  QString text;
  QString caption;  // empty when there is none

  bool operator==(const NoScreenLockNotice&) const = default;
};

// desktop: "Set a login password in System Settings to use Kivo."; elsewhere "Set a screen
// lock to use Kivo.", with a caption about the PIN except on iOS.
NoScreenLockNotice noScreenLockNotice(bool desktop, bool ios);

}  // namespace kivo::ui
