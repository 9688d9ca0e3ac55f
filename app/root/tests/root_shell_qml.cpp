// The root's navigator with the app shell in the screen rig: an invite link given while
// the account waits for approval is kept and opens over the shell once it can be used; a
// blank one is ignored; losing the identity pops every pushed page and brings a later
// shell back to Chats with the empty pane, losing only the use of the app pops and keeps
// the shell's state. By keys alone: the lock page, set-up, the add-person screen, a send
// and a sheet closed with Escape, each control showing its focus ring.
#include <QPointer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app/components/overlays/toast_host.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/lock/app_lock.hpp"
#include "app/state/entry_router.hpp"
#include "app/root/root_state.hpp"
#include "app/root/screen_modules.hpp"
#include "app/screens/navigation/navigation.hpp"
#include "app/state/drafts.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"
#include "app/theme/palette.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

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

// The ready view under the lock's gate, as Main.qml has it.
const char* const kLockedView = R"(
import QtQuick
import Kivo.Lock
import Kivo.Navigation
import Kivo.Root

Item {
    id: holder

    required property EngineReady ready
    required property AppLock lock
    readonly property var navigation: Navigation

    AppLockGate {
        anchors.fill: parent
        lock: holder.lock

        EngineReadyView {
            anchors.fill: parent
            ready: holder.ready
        }
    }
}
)";

class Lifecycle final : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)>) override {
    return std::make_unique<LifecycleListener>();
  }
};

Identity anna(AccountStatus status) {
  return Identity{.kind = IdentityKind::registered, .username = QStringLiteral("anna"), .accountStatus = status};
}

struct Rig {
  // The view goes before the root's state it reads.
  ~Rig() { delete holder; }

  // With a lock: the ready view under the lock's gate.
  bool start(Identity identity, QSize size, AppLock* lock = nullptr) {
    EngineSnapshot s = fakes::snapshotOf(seq++);
    s.state.identity = std::move(identity);
    s.state.contacts.contacts = {Contact{.username = QStringLiteral("bob")}};
    screen.engine->scriptSnapshot(s);
    if (!screen.start()) return false;
    ScreenParts parts;
    parts.picker = [this]() -> QCoro::Task<QList<PickedFile>> { co_return QList<PickedFile>(toPick); };
    root = std::make_unique<KivoRoot>(screen.app(), share, shell, std::move(parts));
    if (!ScreenRig::waitFor([&] { return root->ready() && root->ready()->loaded(); })) return false;
    QVariantMap properties{{"ready", QVariant::fromValue(root->ready())}};
    if (lock) properties.insert(QStringLiteral("lock"), QVariant::fromValue(lock));
    holder = screen.load(QString::fromLatin1(lock ? kLockedView : kReadyView), size, properties);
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

  // Presses Tab until the item of that name (or a control inside it) has the focus; false
  // when it never does.
  bool tabTo(const QString& name) {
    for (int i = 0; i < 60; ++i) {
      QQuickItem* item = screen.byObjectName(name);
      QQuickItem* focus = screen.window()->activeFocusItem();
      if (item && focus && (item == focus || item->isAncestorOf(focus))) return true;
      screen.key(Qt::Key_Tab);
    }
    qWarning().noquote() << "Tab never reached" << name << "; the focus is on"
                         << describe(screen.window()->activeFocusItem());
    return false;
  }
  // Tab to the item, then Enter.
  bool press(const QString& name) {
    if (!tabTo(name)) return false;
    screen.key(Qt::Key_Return);
    return true;
  }

  ScreenRig screen;
  QList<PickedFile> toPick;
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

  // The first minute and a send, by keys alone: Enter on the lock page unlocks; the
  // username field has the focus once open and takes the name; in the shell Tab reaches
  // "Add a person" (its ring drawn) and the add-person screen's back, a chat, its attach
  // button and Send; "New album" opens a sheet that Escape closes.
  void aKeyboardAloneWalksFromTheLockToASend() {
    std::unique_ptr<AppLock> lock;  // outlives the view that shows it
    Rig rig;
    int prompts = 0;
    rig.screen.platformKeys.answerWith(QStringLiteral("unlock"), [&](const QVariant&) -> ChannelReply {
      ++prompts;
      return QVariant(QVariantMap{{QStringLiteral("status"), prompts == 1 ? "cancelled" : "unlocked"}});
    });
    lock = std::make_unique<AppLock>(
        std::make_shared<ChannelUnlocker>(rig.screen.platformKeys.ui(), PromptText{"Unlock Kivo", "unlock Kivo"}),
        std::make_shared<Lifecycle>(), rig.screen.clock.micros());
    QVERIFY(rig.start(Identity{}, {1000, 700}, lock.get()));
    lock->start();
    QTRY_COMPARE(prompts, 1);
    QTRY_VERIFY(rig.screen.byObjectName("unlockButton")->hasActiveFocus());
    rig.screen.grab(QStringLiteral("lock"));
    rig.screen.key(Qt::Key_Return);
    QTRY_VERIFY(!lock->locked());
    QCOMPARE(prompts, 2);

    // Set-up: the field has the focus and takes what is typed.
    QTRY_VERIFY(rig.shown("SetUpScreen"));
    QQuickItem* field = rig.screen.byObjectName("usernameField");
    QTRY_VERIFY(field->findChild<QQuickItem*>("input")->hasActiveFocus());
    rig.screen.type(QStringLiteral("anna"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("anna"));
    rig.screen.grab(QStringLiteral("set-up"));

    // The shell: "Add a person" and back, by Tab and Enter.
    rig.identity(anna(AccountStatus::approved));
    QTRY_VERIFY(rig.shown("_Sidebar"));
    QVERIFY(rig.tabTo(QStringLiteral("sidebarAddPerson")));
    QQuickItem* add = rig.screen.byObjectName("sidebarAddPerson");
    QQuickItem* ring = add->findChild<QQuickItem*>("focusMark");
    QVERIFY(ring && ring->isVisible());
    const QPoint ringTop = add->mapToScene(QPointF(add->width() / 2, 1)).toPoint();
    QCOMPARE(rig.screen.pixel(ringTop), QColor::fromRgba(palette::accent));
    rig.screen.grab(QStringLiteral("shell-focus"));
    rig.screen.key(Qt::Key_Return);
    QTRY_VERIFY(rig.shown("AddPersonScreen"));
    rig.screen.grab(QStringLiteral("add-person"));
    QVERIFY(rig.press(QStringLiteral("back")));
    QTRY_VERIFY(rig.shown("_EmptyPane"));

    // A send: the chat, the attach button (the picker's file joins the draft), Send.
    rig.toPick = {PickedFile{QStringLiteral("/p/a.txt"), QStringLiteral("a.txt"), 5}};
    QVERIFY(rig.press(QStringLiteral("contact:bob")));
    QTRY_VERIFY(rig.shown("ConversationScreen"));
    QVERIFY(rig.press(QStringLiteral("attachButton")));
    QTRY_VERIFY(rig.shown("sendButton") && rig.shown("sendButton")->isEnabled());
    QVERIFY(rig.press(QStringLiteral("sendButton")));
    QTRY_VERIFY(!rig.screen.engine->calls.filter(QStringLiteral("send bob /p/a.txt")).isEmpty());
    rig.screen.grab(QStringLiteral("sent"));

    // A sheet: "New album" opens it with its name field focused; Escape closes it.
    QVERIFY(rig.press(QStringLiteral("newAlbum")));
    QTRY_VERIFY(rig.shown("newAlbumSheet"));
    QTRY_VERIFY(rig.screen.byObjectName("albumName")->findChild<QQuickItem*>("input")->hasActiveFocus());
    rig.screen.grab(QStringLiteral("sheet"));
    rig.screen.key(Qt::Key_Escape);
    QTRY_VERIFY(!rig.screen.byObjectName("newAlbumSheet"));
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
