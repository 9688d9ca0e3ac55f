/*
 * Picks fixed wording for a device without a screen lock; desktop is tested first, so it wins when
 * both flags are set.
 */
#include "app/lock/no_screen_lock_notice.hpp"

namespace kivo::ui {

NoScreenLockNotice noScreenLockNotice(bool desktop, bool ios) {
  if (desktop) return {QStringLiteral("Set a login password in System Settings to use Kivo."), QString()};
  if (ios) return {QStringLiteral("Set a screen lock to use Kivo."), QString()};
  return {QStringLiteral("Set a screen lock to use Kivo."),
          QStringLiteral("Kivo uses your PIN, pattern or fingerprint to protect your key.")};
}

}  // namespace kivo::ui
