/*
 * Sends an alert event for an item to the installed sink, or to QAccessible while none is
 * installed.
 */
#include "app/components/overlays/live_region.hpp"

namespace kivo::ui {

namespace {

AlertSink sink = nullptr;

}  // namespace

AlertSink installAlertSink(AlertSink next) {
  const AlertSink previous = sink;
  sink = next;
  return previous;
}

void announce(QObject* target) {
  if (!target) return;
  QAccessibleEvent event(target, QAccessible::Alert);
  if (sink) {
    // The event lives on the stack, so a sink must not keep the pointer.
    sink(&event);
  } else {
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace kivo::ui
