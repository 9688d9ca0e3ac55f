// The app shell in the screen rig, over real QML: the sidebar with no one and with a guest
// transfer, its search, the panes (fresh per chat, kept for the same one, the add-person
// screen closing to the empty pane), the narrow layout's tabs and pushed pages, resizing
// across 720, the summary row, and long lists and names.
#include <QPointer>
#include <QTest>
#include <QWheelEvent>

#include "shell_rig.hpp"

using namespace kivo::ui;
using namespace shell_rig;

namespace shell_qml {

QString peerOf(QQuickItem* screen) { return screen ? screen->property("peer").toString() : QString(); }

bool sound(Rig& rig) {
  const QStringList problems = rig.screen.layoutProblems() + rig.screen.outsideTextProblems();
  if (!problems.isEmpty()) qWarning().noquote() << problems.join(QLatin1Char('\n'));
  return problems.isEmpty();
}

}  // namespace shell_qml

using namespace shell_qml;

class ShellQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // No contacts, no guest transfers: the header with "Add a person", the summary row and
  // the you row, and ChatsEmpty in the pane. A guest transfer adds the list and Search
  // (and, saved, makes the summary "Nothing moving"); the pane keeps ChatsEmpty, since it
  // looks at contacts only.
  void theSidebarWithNoOne() {
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({}), {1000, 700}));
    QVERIFY(rig.shown("_Sidebar"));
    QVERIFY(rig.shown("sidebarAddPerson"));
    QVERIFY(!rig.shown("sidebarSearch"));
    QVERIFY(!rig.shown("sidebarSearchField"));
    QVERIFY(!rig.screen.byObjectName("ChatList"));
    QCOMPARE(rig.text("_TransfersSummaryRow"), QStringLiteral("No transfers"));
    QCOMPARE(rig.text("_YouRow"), QStringLiteral("@anna"));
    QVERIFY(rig.shown("_EmptyPane"));
    QVERIFY(rig.shown("ChatsEmpty"));
    QVERIFY(!rig.shown("pickAChat"));
    QCOMPARE(rig.screen.byAccessibleName(QStringLiteral("Chats"))->objectName(), QStringLiteral("sidebarTitle"));
    QVERIFY(rig.screen.byAccessibleName(QStringLiteral("Add a person")));
    QVERIFY(sound(rig));

    rig.push(TransferUpdated{guestTransfer("g1")});
    QTRY_VERIFY(rig.shown("sidebarSearch"));
    QTRY_VERIFY(rig.shown("guest"));
    QVERIFY(rig.shown("ChatsEmpty"));
    // The saved guest transfer is listed beside the row, which does not deny it.
    QTRY_COMPARE(rig.text("_TransfersSummaryRow"), QStringLiteral("Nothing moving"));

    // A contact: the pane asks to pick a chat.
    rig.push(ContactsChanged{ContactsState{{contact("bob")}}});
    QTRY_VERIFY(rig.shown("pickAChat"));
    QVERIFY(!rig.shown("ChatsEmpty"));
    QTRY_VERIFY(rig.shown("contact:bob"));
    QVERIFY(sound(rig));
  }

  // Closing the search clears the query; reopening starts empty, with the focus.
  void theSidebarsSearch() {
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact("anna"), contact("bob")}), {1000, 700}));
    QVERIFY(rig.screen.click(rig.shown("sidebarSearch")));
    QTRY_VERIFY(rig.shown("sidebarSearchField"));
    QQuickItem* input = rig.screen.byObjectName(QStringLiteral("input"));
    QVERIFY(input);
    QTRY_VERIFY(input->hasActiveFocus());
    rig.screen.type(QStringLiteral("bo"));
    QQuickItem* list = rig.screen.byObjectName(QStringLiteral("ChatList"));
    QTRY_COMPARE(list->property("query").toString(), QStringLiteral("bo"));
    QTRY_VERIFY(!rig.shown("contact:anna"));
    QVERIFY(rig.shown("contact:bob"));

    QVERIFY(rig.screen.click(rig.shown("sidebarSearch")));
    QTRY_VERIFY(!rig.shown("sidebarSearchField"));
    QCOMPARE(list->property("query").toString(), QString());
    QTRY_VERIFY(rig.shown("contact:anna"));

    QVERIFY(rig.screen.click(rig.shown("sidebarSearch")));
    QTRY_VERIFY(rig.shown("sidebarSearchField"));
    input = rig.screen.byObjectName(QStringLiteral("input"));
    QCOMPARE(input->property("text").toString(), QString());
    QTRY_VERIFY(input->hasActiveFocus());
  }

  // Another chat is a fresh conversation; the same chat again keeps it; the add-person
  // screen closes to the empty pane, not to the chat before it; the summary and you rows
  // show their panes.
  void thePanes() {
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact("anna"), contact("bob")}), {1000, 700}));
    QVERIFY(rig.screen.click(rig.shown("contact:anna")));
    QTRY_COMPARE(peerOf(rig.shown("ConversationScreen")), QStringLiteral("anna"));
    QPointer<QQuickItem> first = rig.shown("ConversationScreen");
    QCOMPARE(rig.screen.byObjectName("contact:anna")->property("selected").toBool(), true);

    QVERIFY(rig.screen.click(rig.shown("contact:bob")));
    QTRY_VERIFY(!first);
    QPointer<QQuickItem> second = rig.shown("ConversationScreen");
    QCOMPARE(peerOf(second), QStringLiteral("bob"));
    QVERIFY(rig.screen.click(rig.shown("contact:bob")));
    QTest::qWait(50);
    QVERIFY(second);
    QCOMPARE(rig.shown("ConversationScreen"), second.data());
    rig.shell.selectTab(KivoTab::you);  // the tab is not the pane
    QTest::qWait(50);
    QVERIFY(second);

    QVERIFY(rig.screen.click(rig.shown("sidebarAddPerson")));
    QTRY_VERIFY(!second);
    QQuickItem* addPerson = rig.shown("AddPersonScreen");
    QVERIFY(addPerson);
    QVERIFY(rig.screen.click(addPerson->findChild<QQuickItem*>(QStringLiteral("back"))));
    QTRY_VERIFY(rig.shown("_EmptyPane"));
    QVERIFY(rig.shown("pickAChat"));
    QVERIFY(!rig.shown("ConversationScreen"));
    QCOMPARE(rig.shell.state(), (ShellState{KivoTab::you, EmptyPane{}}));

    QVERIFY(rig.screen.click(rig.shown("_TransfersSummaryRow")));
    QTRY_VERIFY(rig.shown("TransfersScreen"));
    QVERIFY(rig.screen.byObjectName("_TransfersSummaryRow")->property("selected").toBool());
    QVERIFY(rig.screen.click(rig.shown("_YouRow")));
    QTRY_VERIFY(rig.shown("YouScreen"));
    QVERIFY(rig.screen.byObjectName("_YouRow")->property("selected").toBool());
    QCOMPARE(rig.shown("YouScreen")->width(), 560.0);  // 1000 - 250 is wider
    QCOMPARE(rig.shown("YouScreen")->position(), QPointF(0, 0));
    QVERIFY(sound(rig));
  }

  // 719 shows the tabs; a page pushed there covers the tab bar; resizing across 720 keeps
  // the tab, the pane and the pushed page.
  void theNarrowLayout() {
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact("anna"), contact("bob")}), {1000, 700}));
    QVERIFY(rig.screen.click(rig.shown("contact:bob")));
    QTRY_VERIFY(rig.shown("ConversationScreen"));

    rig.screen.resize({719, 700});
    QTRY_VERIFY(rig.shown("_TabBar"));
    QTRY_VERIFY(!rig.screen.byObjectName(QStringLiteral("_Sidebar")));
    QVERIFY(rig.shown("ChatsScreen"));
    QCOMPARE(kivo::uitest::ScreenRig::accessibleName(rig.shown("tab:chats")), QStringLiteral("Chats"));
    QVERIFY(rig.screen.click(rig.shown("tab:transfers")));
    QTRY_VERIFY(rig.shown("TransfersScreen"));
    QCOMPARE(rig.shell.state(), (ShellState{KivoTab::transfers, ChatPane{QStringLiteral("bob")}}));
    QVERIFY(sound(rig));

    // A chat opened here is a page over the whole shell, the tab bar included.
    QQuickItem* tabBar = rig.shown("_TabBar");
    const QPoint besideTabs = tabBar->mapToScene(QPointF(4, tabBar->height() / 2)).toPoint();
    QCOMPARE(rig.screen.pixel(besideTabs).rgba(), 0xFF131B2Eu);
    rig.navigation->openChat(rig.root, QStringLiteral("anna"));
    QTRY_VERIFY(rig.settled());
    QCOMPARE(rig.top()->objectName(), QStringLiteral("ConversationScreen"));
    QCOMPARE(peerOf(rig.top()), QStringLiteral("anna"));
    QTRY_VERIFY(!tabBar->isVisible());
    QCOMPARE(rig.screen.pixel(besideTabs).rgba(), 0xFF0B0F17u);
    QCOMPARE(rig.shell.state().pane, DesktopPane(ChatPane{QStringLiteral("bob")}));

    // Wider: the page stays; closed, the wide shell shows the pane it had.
    rig.screen.resize({1000, 700});
    QTest::qWait(50);
    QCOMPARE(rig.navigation->depth(), 2);
    QVERIFY(rig.screen.click(rig.top()->findChild<QQuickItem*>(QStringLiteral("back"))));
    QTRY_COMPARE(rig.navigation->depth(), 1);
    QTRY_VERIFY(rig.shown("_Sidebar"));
    QCOMPARE(peerOf(rig.shown("ConversationScreen")), QStringLiteral("bob"));

    rig.screen.resize({700, 700});
    QTRY_VERIFY(rig.shown("TransfersScreen"));
    QVERIFY(rig.screen.byObjectName("tab:transfers")->property("selected").toBool());
  }

  // The Transfers pane (wide) and the Transfers tab (narrow) are the transfers screen over
  // the shell's transfer services: the one transfer's row is shown in both.
  void theTransfersScreenInThePaneAndTheTab() {
    const Transfer paused{.id = QStringLiteral("t1"),
                          .peer = QStringLiteral("anna"),
                          .status = TransferStatus{.phase = TransferPhase::paused},
                          .files = {TransferFile{.name = QStringLiteral("a.jpg"), .size = 3}},
                          .created = QDateTime::fromMSecsSinceEpoch(1000),
                          .updated = QDateTime::fromMSecsSinceEpoch(1000),
                          .live = true};
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact("anna")}, {paused}), {1000, 700}));
    QVERIFY(rig.screen.click(rig.shown("_TransfersSummaryRow")));
    QTRY_VERIFY(rig.shown("TransfersScreen"));
    QCOMPARE(rig.shown("TransfersScreen")->property("services").value<TransferServices*>(), rig.services.get());
    QTRY_VERIFY(rig.shown("transferRow:t1"));
    QVERIFY(sound(rig));

    rig.screen.resize({700, 700});
    QTRY_VERIFY(rig.shown("_TabBar"));
    QVERIFY(rig.screen.click(rig.shown("tab:transfers")));
    QTRY_VERIFY(rig.shown("TransfersScreen"));
    QTRY_VERIFY(rig.shown("transferRow:t1"));
    QVERIFY(!rig.screen.byObjectName(QStringLiteral("_Sidebar")));
    QVERIFY(sound(rig));
  }

  // The chats screens in the shell: the sidebar's compact list opens a chat and an album
  // in the pane (the album screen for that album, the row selected); narrow, the Chats
  // tab is the full chats list, and an album opened there is a page that closes back.
  // Either album screen's "Add files" picks in the shell's picker and sends to the album.
  void theChatsScreensInTheShell() {
    EngineState state = Rig::stateOf({contact("anna")});
    state.albums = {Album{.id = QStringLiteral("al1"),
                          .name = QStringLiteral("Trip"),
                          .owner = QStringLiteral("anna"),
                          .members = {QStringLiteral("anna")},
                          .created = QDateTime::fromMSecsSinceEpoch(1000)}};
    Rig rig;
    QVERIFY(rig.start(std::move(state), {1000, 700}));
    QQuickItem* sidebarList = rig.shown("ChatList");
    QVERIFY(sidebarList);
    QCOMPARE(sidebarList->property("compact").toBool(), true);
    QVERIFY(rig.screen.click(rig.shown("contact:anna")));
    QTRY_COMPARE(rig.shell.state().pane, DesktopPane(ChatPane{QStringLiteral("anna")}));
    QTRY_COMPARE(peerOf(rig.shown("ConversationScreen")), QStringLiteral("anna"));

    QVERIFY(rig.screen.click(rig.shown("album:al1")));
    QTRY_COMPARE(rig.shell.state().pane, DesktopPane(AlbumPane{QStringLiteral("al1")}));
    QTRY_VERIFY(rig.shown("AlbumScreen"));
    QCOMPARE(rig.shown("AlbumScreen")->property("albumId").toString(), QStringLiteral("al1"));
    QVERIFY(rig.shown("albumEmpty"));
    QTRY_VERIFY(rig.screen.byObjectName("album:al1")->property("selected").toBool());
    QVERIFY(!rig.screen.byObjectName("contact:anna")->property("selected").toBool());
    QVERIFY(sound(rig));
    // "Add files" picks in the conversation's picker and sends to the album.
    rig.toPick = {PickedFile{QStringLiteral("/p/a.txt"), QStringLiteral("a.txt"), 5}};
    QVERIFY(rig.screen.click(rig.screen.settled(QStringLiteral("addFiles"))));
    QTRY_COMPARE(rig.screen.engine->calls, QStringList{QStringLiteral("send anna /p/a.txt al1")});
    QCOMPARE(rig.picks, 1);

    rig.screen.resize({700, 700});
    QTRY_VERIFY(rig.shown("ChatsScreen"));
    QQuickItem* full = rig.shown("ChatList");
    QVERIFY(full);
    QCOMPARE(full->property("compact").toBool(), false);
    QVERIFY(rig.screen.click(rig.shown("album:al1")));
    QTRY_VERIFY(rig.settled());
    QTRY_COMPARE(rig.navigation->depth(), 2);
    QCOMPARE(rig.top()->objectName(), QStringLiteral("AlbumScreen"));
    QCOMPARE(rig.top()->property("albumId").toString(), QStringLiteral("al1"));
    QVERIFY(sound(rig));
    QVERIFY(rig.screen.click(rig.top()->findChild<QQuickItem*>(QStringLiteral("addFiles"))));
    QTRY_COMPARE(rig.picks, 2);
    QTRY_COMPARE(rig.screen.engine->calls.size(), 2);
    QVERIFY(rig.screen.click(rig.top()->findChild<QQuickItem*>(QStringLiteral("back"))));
    QTRY_COMPARE(rig.navigation->depth(), 1);
    QTRY_VERIFY(rig.shown("ChatsScreen"));
  }

  void theSummaryRowsCounts() {
    auto paused = [](const char* id) {
      return Transfer{.id = QString::fromLatin1(id),
                      .peer = QStringLiteral("anna"),
                      .status = TransferStatus{.phase = TransferPhase::paused},
                      .created = QDateTime::fromMSecsSinceEpoch(1000),
                      .updated = QDateTime::fromMSecsSinceEpoch(1000),
                      .live = true};
    };
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact("anna")}, {paused("a"), paused("b")}), {1000, 700}));
    QCOMPARE(rig.text("_TransfersSummaryRow"), QStringLiteral("2 waiting"));
    Transfer moving = paused("a");
    moving.status.phase = TransferPhase::sending;
    rig.push(TransferUpdated{moving});
    QTRY_COMPARE(rig.text("_TransfersSummaryRow"), QStringLiteral("1 active"));  // the fake knows no speed
  }

  // 300 contacts scroll in the sidebar; a user without a username reads "@".
  void manyContactsAndNoUsername() {
    QList<Contact> many;
    for (int i = 0; i < 300; ++i) many.append(contact(QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0'))));
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf(many, {}, std::nullopt), {1000, 700}));
    QCOMPARE(rig.text("_YouRow"), QStringLiteral("@"));
    QQuickItem* list = rig.shown("chatListView");
    QVERIFY(rig.shown("ChatList"));
    QVERIFY(list);
    QCOMPARE(list->property("count").toInt(), 303);  // the people, "Albums" with "New album", "People"
    QVERIFY(list->property("contentHeight").toReal() > list->height());
    QVERIFY(!rig.shown("contact:c299"));

    const QPoint at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2)).toPoint();
    // The wheel scrolls it; its end shows the last contact inside the list.
    QWheelEvent wheel(at, rig.screen.window()->mapToGlobal(at), QPoint(), QPoint(0, -600), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(rig.screen.window(), &wheel);
    QTRY_VERIFY(list->property("contentY").toReal() > 0);
    QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
    QTRY_VERIFY(rig.shown("contact:c299"));
    // The rows take their heights as they load: once the last ones have, the end is exact.
    QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
    QQuickItem* last = rig.shown("contact:c299");
    QTRY_VERIFY(last->mapRectToScene(QRectF(0, 0, last->width(), last->height())).bottom() <=
                list->mapToScene(QPointF(0, list->height())).y() + 0.5);
    QVERIFY(sound(rig));
  }

  // A 24-character username is elided in the compact rows of the narrowest sidebar.
  void aLongUsernameIsElided() {
    const QString name = QStringLiteral("abcdefghijklmnopqrstuvwx");
    QCOMPARE(name.size(), 24);
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({contact(name)}, {}, name), {720, 700}));
    for (const QString& row : {QStringLiteral("_YouRow"), QStringLiteral("contact:") + name}) {
      QQuickItem* title = rig.screen.byObjectName(row)->findChild<QQuickItem*>(QStringLiteral("title"));
      QVERIFY2(title, qPrintable(row));
      QCOMPARE(title->property("text").toString(), QStringLiteral("@") + name);
      QVERIFY2(title->property("truncated").toBool(), qPrintable(row));
    }
    QVERIFY(sound(rig));
  }
};

KIVO_UI_RIG_MAIN(ShellQml)
#include "shell_qml.moc"
