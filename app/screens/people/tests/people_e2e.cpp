// Connecting by invite link between two real UI cores in one process, over the in-process
// account server and relay: bruno pastes the link anna's add person screen shows, confirms
// it, and each then appears in the other's chats list.
#include <QQuickItem>
#include <QTest>

#include "app/boot/engine_scope.hpp"
#include "people_frame.hpp"
#include "testing/ui_rig/two_screens/two_screens.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// The shared frame header links the people screens' modules but not the chats list, which the last
// part of this test loads.
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace {

constexpr auto kChats = R"(
import QtQuick
import Kivo.Chats
import Kivo.Navigation
import Kivo.Theme

Rectangle {
    id: frame
    required property EngineScope scope
    color: KivoTheme.pageBackground
    ChatList { anchors.fill: parent; scope: frame.scope }
}
)";

// The frames declare scope as a required property, so it has to be there when the rig creates
// them.
QVariantMap scopeOf(ScreenRig& rig) { return {{QStringLiteral("scope"), QVariant::fromValue(rig.scope())}}; }

}  // namespace

class PeopleE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Anna's side only shows a link and Bruno's side does the rest, so the final check on Anna's
  // list proves that the acceptance reached her through the server.
  void aPastedLinkConnectsBothWays() {
    TwoScreens two;
    // The names refer to the members of two; the rigs stay owned by it.
    auto& [cores, anna, bruno, annaRig, brunoRig] = two;
    QVERIFY(annaRig.start(60000));
    QVERIFY(brunoRig.start(60000));
    QVERIFY(annaRig.load(people_frame::frame(), {1180, 780}, scopeOf(annaRig)));
    QQuickItem* field = annaRig.settled(QStringLiteral("inviteLinkField"));
    QVERIFY(field);
    const QString link = field->property("text").toString();
    QVERIFY2(!link.isEmpty(), "no invite link");

    QVERIFY(brunoRig.load(people_frame::frame(), {1180, 780}, scopeOf(brunoRig)));
    QVERIFY(brunoRig.click(brunoRig.settled(QStringLiteral("pasteField"))));
    brunoRig.type(link);
    QVERIFY(brunoRig.click(brunoRig.settled(QStringLiteral("openAction"))));
    auto* nav = brunoRig.byObjectName(QStringLiteral("navigator"));
    // The push must be finished, not just counted: the page is clicked next, and a click during
    // the transition could miss it.
    QVERIFY(ScreenRig::waitFor([&] { return nav->property("depth").toInt() == 2 && !nav->property("busy").toBool(); }));
    QVERIFY(brunoRig.click(brunoRig.settled(QStringLiteral("connect"))));
    QCOMPARE(brunoRig.byObjectName(QStringLiteral("connectTitle"))->property("text").toString(),
             QStringLiteral("Connect with @") + anna.name + QLatin1Char('?'));
    // The page closes itself after a successful connect. If it stays, the error line's text
    // becomes the failure message of the test.
    QVERIFY2(ScreenRig::waitFor([&] { return nav->property("depth").toInt() == 1; }, 60000),
             qPrintable(brunoRig.byObjectName(QStringLiteral("connectError"))->property("text").toString()));

    // Both rigs swap the people frame for a chats list on the same running core, so the contacts
    // come from the state the connect left behind.
    QVERIFY(annaRig.load(QString::fromLatin1(kChats), {1180, 780}, scopeOf(annaRig)));
    QVERIFY(brunoRig.load(QString::fromLatin1(kChats), {1180, 780}, scopeOf(brunoRig)));
    QVERIFY(ScreenRig::waitFor([&] { return brunoRig.byObjectName(QStringLiteral("contact:") + anna.name) != nullptr; }, 60000));
    QVERIFY(ScreenRig::waitFor([&] { return annaRig.byObjectName(QStringLiteral("contact:") + bruno.name) != nullptr; }, 60000));
  }
};

KIVO_UI_RIG_MAIN(PeopleE2e)
#include "people_e2e.moc"
