#pragma once
// The state types screens are given, by their QML names; the app makes them all.

#include <QObject>
#include <QtQml/qqml.h>

#include "app/boot/engine_scope.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"

namespace kivo::ui::navigation_qml {

struct EngineScopeForeign {
  Q_GADGET
  QML_FOREIGN(kivo::ui::EngineScope)
  QML_NAMED_ELEMENT(EngineScope)
  QML_UNCREATABLE("The app context makes one per booted engine.")
};

struct ShellNotifierForeign {
  Q_GADGET
  QML_FOREIGN(kivo::ui::ShellNotifier)
  QML_NAMED_ELEMENT(ShellNotifier)
  QML_UNCREATABLE("The app makes its one shell state.")
};

struct PendingInviteForeign {
  Q_GADGET
  QML_FOREIGN(kivo::ui::PendingInvite)
  QML_NAMED_ELEMENT(PendingInvite)
  QML_UNCREATABLE("The app context keeps the one pending invite.")
};

}  // namespace kivo::ui::navigation_qml
