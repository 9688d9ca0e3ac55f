#pragma once
// Live regions: Qt 6.4 Quick has no way to announce from QML, so a text that appears on
// its own (a toast, an error line) is announced by sending an alert event for its item,
// whose accessible name is the text, to the assistive technology.

#include <QAccessible>
#include <QObject>

namespace kivo::ui {

// Sends QAccessible::Alert for `target` (nothing for null) through the alert sink.
void announce(QObject* target);

// Where alerts go: QAccessible::updateAccessibility, which passes them on while assistive
// technology is active. QAccessible drops every event before its update handler while no
// platform accessibility is active (so always offscreen): tests see the alerts here.
// Returns the sink it replaces; null restores QAccessible.
using AlertSink = QAccessible::UpdateHandler;
AlertSink installAlertSink(AlertSink sink);

}  // namespace kivo::ui
