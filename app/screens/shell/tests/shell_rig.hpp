#pragma once
// The app shell as the root shows it, in the screen rig: the root navigator with the
// shell's pages and AppShell as its first page, over the rig's scope, a shell state of its
// own, the app context's pending invite and transfer services over the rig's clock whose
// toasts and opened chats the rig records, with a picker that gives what the test sets.

#include <QQuickItem>
#include <QString>

#include <QStringList>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <utility>

#include "app/boot/engine_scope.hpp"
#include "app/screens/navigation/navigation.hpp"
#include "app/screens/setup/setup_services.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "app/state/shell_state.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// The QML modules the shell's pages import, linked in statically: one source of a program
// includes this header.
Q_IMPORT_QML_PLUGIN(Kivo_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ConversationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_PeoplePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_SetupPlugin)

namespace shell_rig {

inline const char* const kShellNavigator = R"(
import QtQuick
import QtQuick.Controls
import Kivo.Navigation
import Kivo.Setup
import Kivo.Shell
import Kivo.Transfers

StackView {
    id: nav

    required property EngineScope scope
    required property ShellNotifier shell
    required property PendingInvite pendingInvite
    required property TransferServices transferServices
    required property SetupServices setupServices
    readonly property var navigation: Navigation

    property ShellRoutes routes: ShellRoutes {
        scope: nav.scope
        transferServices: nav.transferServices
    }

    initialItem: AppShell {
        scope: nav.scope
        shell: nav.shell
        transferServices: nav.transferServices
        setupServices: nav.setupServices
    }
    Component.onCompleted: Navigation.install(nav, routes, shell, scope, pendingInvite)
}
)";

inline kivo::ui::Contact contact(const QString& username) {
  return kivo::ui::Contact{.username = username, .since = QDateTime::fromMSecsSinceEpoch(1000)};
}

inline kivo::ui::Transfer guestTransfer(const char* id) {
  using namespace kivo::ui;
  return Transfer{.id = QString::fromLatin1(id),
                  .direction = TransferDirection::incoming,
                  .status = TransferStatus{.phase = TransferPhase::saved},
                  .files = {TransferFile{.name = QStringLiteral("a.jpg"), .size = 3, .phase = TransferPhase::saved}},
                  .created = QDateTime::fromMSecsSinceEpoch(2000),
                  .updated = QDateTime::fromMSecsSinceEpoch(2000),
                  .live = true,
                  .fromGuest = true};
}

struct Rig {
  // Booted with that state, the shell loaded in a window of that size.
  bool start(kivo::ui::EngineState state, QSize size) {
    kivo::ui::EngineSnapshot s = kivo::ui::fakes::snapshotOf(seq++);
    s.state = std::move(state);
    screen.engine->scriptSnapshot(s);
    if (!screen.start()) return false;
    kivo::ui::TransferServices::Parts parts;
    parts.scope = screen.scope();
    parts.clock = screen.clock.clock();
    parts.drafts = &drafts;
    parts.openChat = [this](const QString& peer) { chatsOpened.append(peer); };
    parts.picker = [this]() -> QCoro::Task<QList<kivo::ui::PickedFile>> {
      ++picks;
      co_return QList<kivo::ui::PickedFile>(toPick);
    };
    services = std::make_unique<kivo::ui::TransferServices>(std::move(parts));
    QObject::connect(services.get(), &kivo::ui::TransferServices::toast,
                     [this](const QString& text) { toasts.append(text); });
    kivo::ui::SetupServices::Parts setupParts;
    setupParts.scope = screen.scope();
    setupParts.clock = screen.clock.clock();
    setup = std::make_unique<kivo::ui::SetupServices>(std::move(setupParts));
    root = screen.load(QString::fromLatin1(kShellNavigator), size,
                       {{"scope", QVariant::fromValue(screen.scope())},
                        {"shell", QVariant::fromValue(&shell)},
                        {"pendingInvite", QVariant::fromValue(screen.app().pendingInvite())},
                        {"transferServices", QVariant::fromValue(services.get())},
                        {"setupServices", QVariant::fromValue(setup.get())}});
    if (!root) return false;
    navigation = root->property("navigation").value<kivo::ui::Navigation*>();
    return navigation != nullptr;
  }
  static kivo::ui::EngineState stateOf(QList<kivo::ui::Contact> contacts, QList<kivo::ui::Transfer> transfers = {},
                                       std::optional<QString> username = QStringLiteral("anna")) {
    kivo::ui::EngineState s;
    s.identity = kivo::ui::Identity{.kind = kivo::ui::IdentityKind::registered,
                                    .username = std::move(username),
                                    .accountStatus = kivo::ui::AccountStatus::approved};
    s.contacts.contacts = std::move(contacts);
    s.transfers = kivo::ui::TransferList(std::move(transfers));
    return s;
  }
  void push(kivo::ui::EngineEventKind event) { screen.engine->push(kivo::ui::EngineEvent{seq++, std::move(event)}); }

  // A shown item of that name, or null.
  QQuickItem* shown(const QString& name) const {
    QQuickItem* item = screen.byObjectName(name);
    return item && item->isVisible() ? item : nullptr;
  }
  QString text(const QString& name) const {
    QQuickItem* item = screen.byObjectName(name);
    return item ? item->property("title").toString() : QString();
  }
  bool settled() const { return !root->property("busy").toBool(); }
  QQuickItem* top() const { return root->property("currentItem").value<QQuickItem*>(); }

  kivo::uitest::ScreenRig screen;
  kivo::ui::ShellNotifier shell;
  kivo::ui::Drafts drafts;
  std::unique_ptr<kivo::ui::TransferServices> services;
  std::unique_ptr<kivo::ui::SetupServices> setup;
  QStringList toasts;
  QStringList chatsOpened;
  // What the picker gives, and how often it was asked.
  QList<kivo::ui::PickedFile> toPick;
  int picks = 0;
  QQuickItem* root = nullptr;
  kivo::ui::Navigation* navigation = nullptr;
  qint64 seq = 1;
};

}  // namespace shell_rig
