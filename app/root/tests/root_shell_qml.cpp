// The root's navigator with the app shell in the screen rig: an invite link given while
// the account waits for approval is kept and opens over the shell once it can be used; a
// blank one is ignored; losing the identity pops every pushed page and brings a later
// shell back to Chats with the empty pane, losing only the use of the app pops and keeps
// the shell's state.
#include <QPointer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app/components/overlays/toast_host.hpp"
#include "app/engine/engine_scope.hpp"
#include "app/platform/entries.hpp"
#include "app/root/root_state.hpp"
#include "app/screens/navigation/navigation.hpp"
#include "app/state/drafts.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace root_shell_qml {

const char* const kReadyView = R"(
import QtQuick
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Root

Item {
    id: holder

    required property EngineReady ready
    readonly property var navigation: Navigation
    readonly property var toasts: KivoOverlays.toasts

    EngineReadyView {
        anchors.fill: parent
        ready: holder.ready
    }
}
)";

Identity anna(AccountStatus status) {
  return Identity{.kind = IdentityKind::registered, .username = QStringLiteral("anna"), .accountStatus = status};
}

struct Rig {
  // The view goes before the root's state it reads.
  ~Rig() { delete holder; }

  bool start(Identity identity, QSize size) {
    EngineSnapshot s = fakes::snapshotOf(seq++);
    s.state.identity = std::move(identity);
    s.state.contacts.contacts = {Contact{.username = QStringLiteral("bob")}};
    screen.engine->scriptSnapshot(s);
    if (!screen.start()) return false;
    root = std::make_unique<KivoRoot>(screen.app(), share, shell);
    if (!ScreenRig::waitFor([&] { return root->ready() && root->ready()->loaded(); })) return false;
    holder = screen.load(QString::fromLatin1(kReadyView), size, {{"ready", QVariant::fromValue(root->ready())}});
    if (!holder) return false;
    navigation = holder->property("navigation").value<Navigation*>();
    return navigation && navigation->navigator();
  }
  void identity(Identity identity) { screen.engine->push(EngineEvent{seq++, IdentityChanged{std::move(identity)}}); }
  QQuickItem* shown(const QString& name) const {
    QQuickItem* item = screen.byObjectName(name);
    return item && item->isVisible() ? item : nullptr;
  }
  QQuickItem* top() const { return navigation->navigator()->property("currentItem").value<QQuickItem*>(); }
  bool settled() const { return !navigation->navigator()->property("busy").toBool(); }

  ScreenRig screen;
  PendingShare share;
  ShellNotifier shell;
  std::unique_ptr<KivoRoot> root;
  QPointer<QQuickItem> holder;
  Navigation* navigation = nullptr;
  qint64 seq = 1;
};

}  // namespace root_shell_qml

using namespace root_shell_qml;

class RootShellQml : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void noteDepth() {
    if (depthSeen) depthSeen();
  }

 private:
  std::function<void()> depthSeen;

 private Q_SLOTS:
  void anInviteWaitsForApprovalThenOpensOverTheShell() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::pending), {1000, 700}));
    QVERIFY(rig.shown("AccountStatusScreen"));
    QVERIFY(!rig.screen.byObjectName("AppShell"));
    PendingInvite& pending = *rig.screen.app().pendingInvite();
    rig.navigation->openInvite(QStringLiteral("   "));
    QVERIFY(!pending.pending());
    rig.navigation->openInvite(QStringLiteral(" kivo://i/abc "));
    QCOMPARE(pending.link(), std::optional<QString>(QStringLiteral("kivo://i/abc")));
    QTest::qWait(50);
    QCOMPARE(rig.navigation->depth(), 1);

    // Approved: the shell is the first page, and the link opens over it once the shell
    // has been drawn.
    int frames = 0;
    bool framedBeforeInvite = false;
    connect(rig.screen.window(), &QQuickWindow::frameSwapped, this, [&] {
      if (rig.screen.byObjectName("AppShell") && rig.navigation->depth() == 1) ++frames;
    });
    connect(rig.navigation->navigator(), SIGNAL(depthChanged()), this, SLOT(noteDepth()));
    depthSeen = [&] { framedBeforeInvite = frames > 0; };
    rig.identity(anna(AccountStatus::approved));
    QTRY_VERIFY(rig.screen.byObjectName("AppShell"));
    QTRY_COMPARE(rig.navigation->depth(), 2);
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.top()->objectName(), QStringLiteral("InviteConfirmationScreen"));
    QCOMPARE(rig.top()->property("link").toString(), QStringLiteral("kivo://i/abc"));
    QCOMPARE(rig.top()->property("mine").toBool(), false);
    QVERIFY(!pending.pending());
    QVERIFY(framedBeforeInvite);
    depthSeen = nullptr;

    // A toast shows above the page.
    auto* toasts = rig.holder->property("toasts").value<ToastHost*>();
    QVERIFY(toasts);
    toasts->show(QStringLiteral("Connected with @bob"));
    QQuickItem* toast = rig.screen.byObjectName(QStringLiteral("toast"));
    QTRY_VERIFY(toast && toast->isVisible());
    QVERIFY(toast->z() >= 0 && rig.top()->isVisible());
    const QPoint inToast = toast->mapToScene(QPointF(6, toast->height() / 2)).toPoint();
    QCOMPARE(rig.screen.pixel(inToast).rgba(), 0xFF1E293Bu);
    toasts->hide();

    // Closed: the shell again, nothing reopened.
    QVERIFY(rig.screen.click(rig.top()->findChild<QQuickItem*>(QStringLiteral("notNow"))));
    QTRY_COMPARE(rig.navigation->depth(), 1);
    QTRY_VERIFY(rig.shown("_Sidebar"));
    QTest::qWait(50);
    QCOMPARE(rig.navigation->depth(), 1);

    // An entry from the platform while the shell shows opens at once.
    rig.root->openInvite(QStringLiteral("kivo://i/def"));
    QVERIFY(!rig.screen.app().pendingInvite()->pending());
    QTRY_COMPARE(rig.navigation->depth(), 2);
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.top()->property("link").toString(), QStringLiteral("kivo://i/def"));
  }

  // Files shared into the app open "Send to" over the shell; picking a person adds them to
  // that person's draft and opens the chat.
  void sharedFilesOpenSendToOverTheShell() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::approved), {700, 700}));
    rig.shell.selectTab(KivoTab::you);
    QTRY_VERIFY(rig.shown("YouScreen"));
    rig.share.open({PickedFile{QStringLiteral("/s/a.jpg"), QStringLiteral("a.jpg"), 1}});
    QTRY_VERIFY(rig.shown("shareTarget"));
    QVERIFY(!rig.share.pending());
    QCOMPARE(rig.navigation->depth(), 1);
    QCOMPARE(rig.screen.byObjectName("shareCaption")->property("text").toString(), QStringLiteral("a.jpg"));
    // The sheet slides in: its row is tapped once it is inside the window.
    QTRY_VERIFY(rig.shown("contact:bob"));
    QQuickItem* bob = rig.shown("contact:bob");
    const QRectF window(QPointF(0, 0), QSizeF(rig.screen.window()->size()));
    QTRY_VERIFY(window.contains(bob->mapRectToScene(QRectF(0, 0, bob->width(), bob->height()))));
    QVERIFY(rig.screen.click(bob));
    QTRY_VERIFY(!rig.screen.byObjectName("shareTarget"));
    const QList<PickedFile> files = rig.root->ready()->drafts()->of(QStringLiteral("bob"))->draft().files;
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.front().path, QStringLiteral("/s/a.jpg"));
    QTRY_COMPARE(rig.navigation->depth(), 2);
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.top()->objectName(), QStringLiteral("ConversationScreen"));
    QCOMPARE(rig.top()->property("peer").toString(), QStringLiteral("bob"));
  }

  void losingTheIdentityPopsAndResetsTheShell() {
    Rig rig;
    QVERIFY(rig.start(anna(AccountStatus::approved), {700, 700}));
    QTRY_VERIFY(rig.shown("_TabBar"));
    rig.shell.selectTab(KivoTab::you);
    rig.shell.showPane(ChatPane{QStringLiteral("bob")});
    QTRY_VERIFY(rig.shown("YouScreen"));
    rig.navigation->openChat(rig.holder, QStringLiteral("bob"));
    rig.navigation->openInvite(QStringLiteral("kivo://i/abc"));
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.navigation->depth(), 3);

    // Disabled: the pages go, the shell's state stays.
    rig.identity(anna(AccountStatus::disabled));
    QTRY_COMPARE(rig.navigation->depth(), 1);
    QTRY_VERIFY(rig.shown("AccountStatusScreen"));
    QTRY_VERIFY(!rig.screen.byObjectName("AppShell"));
    QCOMPARE(rig.shell.state(), (ShellState{KivoTab::you, ChatPane{QStringLiteral("bob")}}));

    // Approved again, a page pushed; then the identity is lost: popped, and reset.
    rig.identity(anna(AccountStatus::approved));
    QTRY_VERIFY(rig.shown("YouScreen"));
    rig.navigation->openAddPerson(rig.holder);
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.navigation->depth(), 2);
    rig.identity(Identity{});
    QTRY_COMPARE(rig.navigation->depth(), 1);
    QTRY_VERIFY(rig.shown("SetUpScreen"));
    QTRY_VERIFY(!rig.screen.byObjectName("AppShell"));
    QTRY_VERIFY(!rig.screen.byObjectName("AddPersonScreen"));
    QCOMPARE(rig.shell.state(), ShellState{});

    // Registered again: the shell starts on Chats, and wide with the empty pane.
    rig.identity(anna(AccountStatus::approved));
    QTRY_VERIFY(rig.shown("ChatsScreen"));
    QVERIFY(rig.screen.byObjectName("tab:chats")->property("selected").toBool());
    rig.screen.resize({1000, 700});
    QTRY_VERIFY(rig.shown("_EmptyPane"));
    QVERIFY(!rig.screen.byObjectName("ConversationScreen"));
  }
};

KIVO_UI_RIG_MAIN(RootShellQml)
#include "root_shell_qml.moc"
