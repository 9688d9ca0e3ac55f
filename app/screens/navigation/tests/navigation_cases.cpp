// The navigation over a real StackView in the screen rig: the wide test, the chat, album
// and add-person pages pushed in the narrow layout and the panes shown in the wide one, a
// blank invite ignored, a link kept while it cannot be shown and pushed once it can, and
// the stack's own operations.
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/boot/engine_scope.hpp"
#include "app/screens/navigation/navigation.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace navigation_cases {

// The root navigator with pages that show what they were made with.
const char* const kNavigator = R"(
import QtQuick
import QtQuick.Controls
import Kivo.Navigation

StackView {
    id: nav

    required property EngineScope scope
    required property ShellNotifier shell
    required property PendingInvite pendingInvite
    readonly property var navigation: Navigation

    property RoutePages pages: RoutePages {
        conversation: Component {
            Rectangle { required property string peer; objectName: "conversation:" + peer; color: "#0B0F17" }
        }
        album: Component {
            Rectangle { required property string albumId; objectName: "album:" + albumId; color: "#0B0F17" }
        }
        addPerson: Component {
            Rectangle { objectName: "addPerson"; color: "#0B0F17" }
        }
        invite: Component {
            Rectangle {
                required property string link
                required property bool mine
                objectName: "invite:" + link + (mine ? ":mine" : "")
                color: "#0B0F17"
            }
        }
    }

    initialItem: Rectangle { objectName: "first"; color: "#0B0F17" }
    Component.onCompleted: Navigation.install(nav, pages, shell, scope, pendingInvite)
}
)";

Identity anna(AccountStatus status) {
  return Identity{.kind = IdentityKind::registered, .username = QStringLiteral("anna"), .accountStatus = status};
}

struct Rig {
  bool start(Identity identity, QSize size) {
    EngineSnapshot s = fakes::snapshotOf(seq++);
    s.state.identity = std::move(identity);
    screen.engine->scriptSnapshot(s);
    if (!screen.start()) return false;
    root = screen.load(QString::fromLatin1(kNavigator), size,
                       {{"scope", QVariant::fromValue(screen.scope())},
                        {"shell", QVariant::fromValue(&shell)},
                        {"pendingInvite", QVariant::fromValue(screen.app().pendingInvite())}});
    if (!root) return false;
    navigation = root->property("navigation").value<Navigation*>();
    return navigation && navigation->navigator() == root;
  }
  void identity(Identity identity) { screen.engine->push(EngineEvent{seq++, IdentityChanged{std::move(identity)}}); }
  // The top page's object name, once the stack has settled.
  QString top() const {
    auto* item = root->property("currentItem").value<QQuickItem*>();
    return item ? item->objectName() : QString();
  }
  bool settled() const { return !root->property("busy").toBool(); }

  ScreenRig screen;
  ShellNotifier shell;
  QQuickItem* root = nullptr;
  Navigation* navigation = nullptr;
  qint64 seq = 1;
};

}  // namespace navigation_cases

using namespace navigation_cases;

class NavigationCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theWideTestIsTheWindows() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::approved), {720, 600}));
    QVERIFY(Navigation::isDesktopWidth(rig.root));
    rig.screen.resize({719, 600});
    QVERIFY(!Navigation::isDesktopWidth(rig.root));
    QVERIFY(!Navigation::isDesktopWidth(nullptr));
    QQuickItem loose;
    QVERIFY(!Navigation::isDesktopWidth(&loose));
  }

  // Wide: panes, nothing pushed. Narrow: a page each, popped by pop, the pane untouched.
  void chatsAlbumsAndAddPersonByWidth() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::approved), {1000, 600}));
    rig.navigation->openChat(rig.root, QStringLiteral("bob"));
    QCOMPARE(rig.shell.state().pane, DesktopPane(ChatPane{QStringLiteral("bob")}));
    rig.navigation->openAlbum(rig.root, QStringLiteral("A1"));
    QCOMPARE(rig.shell.state().pane, DesktopPane(AlbumPane{QStringLiteral("A1")}));
    rig.navigation->openAddPerson(rig.root);
    QCOMPARE(rig.shell.state().pane, DesktopPane(AddPersonPane{}));
    QCOMPARE(rig.navigation->depth(), 1);

    rig.screen.resize({700, 600});
    rig.shell.showPane(ChatPane{QStringLiteral("bob")});
    struct Case {
      std::function<void()> open;
      const char* page;
    };
    const Case cases[] = {
        {[&] { rig.navigation->openChat(rig.root, QStringLiteral("#guest")); }, "conversation:#guest"},
        {[&] { rig.navigation->openAlbum(rig.root, QStringLiteral("A2")); }, "album:A2"},
        {[&] { rig.navigation->openAddPerson(rig.root); }, "addPerson"},
    };
    for (const auto& c : cases) {
      c.open();
      QCOMPARE(rig.navigation->depth(), 2);
      QTRY_VERIFY(rig.settled());
      QCOMPARE(rig.top(), QString::fromLatin1(c.page));
      rig.navigation->pop();
      QTRY_VERIFY(rig.settled());
      QCOMPARE(rig.top(), QStringLiteral("first"));
    }
    QCOMPARE(rig.shell.state().pane, DesktopPane(ChatPane{QStringLiteral("bob")}));

    // The first page is never popped; popToFirst takes every other one; replace swaps the top.
    rig.navigation->pop();
    QCOMPARE(rig.navigation->depth(), 1);
    rig.navigation->openChat(rig.root, QStringLiteral("a"));
    rig.navigation->openChat(rig.root, QStringLiteral("b"));
    QTRY_VERIFY(rig.settled());
    QVERIFY(rig.navigation->replace(rig.navigation->inviteRoute(QStringLiteral("kivo://i/x"), true)));
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.navigation->depth(), 3);
    QCOMPARE(rig.top(), QStringLiteral("invite:kivo://i/x:mine"));
    rig.navigation->popToFirst();
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.navigation->depth(), 1);
    QCOMPARE(rig.top(), QStringLiteral("first"));
  }

  // A blank link does nothing; while the account waits for approval a link is kept
  // (a later one replacing it) and nothing is pushed; once the app can be used it opens.
  void invites() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::pending), {1000, 600}));
    PendingInvite& pending = *rig.screen.app().pendingInvite();
    rig.navigation->openInvite(QStringLiteral(" \t "));
    QVERIFY(!pending.pending());
    rig.navigation->openInvite(QStringLiteral(" kivo://i/one "));
    rig.navigation->openInvite(QStringLiteral("kivo://i/two\n"));
    QCOMPARE(pending.link(), std::optional<QString>(QStringLiteral("kivo://i/two")));
    QCOMPARE(rig.navigation->depth(), 1);

    rig.identity(anna(AccountStatus::approved));
    QTRY_VERIFY(rig.navigation->canShowInvite());
    rig.navigation->openInvite(QStringLiteral("  kivo://i/three "));
    QCOMPARE(rig.navigation->depth(), 2);
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.top(), QStringLiteral("invite:kivo://i/three"));
    QCOMPARE(pending.link(), std::optional<QString>(QStringLiteral("kivo://i/two")));  // the root takes that one

    // Without a navigator a link waits again.
    rig.navigation->uninstall(rig.root);
    QVERIFY(!rig.navigation->canShowInvite());
    rig.navigation->openInvite(QStringLiteral("kivo://i/four"));
    QCOMPARE(pending.link(), std::optional<QString>(QStringLiteral("kivo://i/four")));
    QVERIFY(!rig.navigation->push(rig.navigation->inviteRoute(QStringLiteral("kivo://i/five"))));
    QCOMPARE(rig.root->property("depth").toInt(), 2);
  }
};

KIVO_UI_RIG_MAIN(NavigationCases)
#include "navigation_cases.moc"
