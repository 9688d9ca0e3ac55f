// Albums between two real UI cores in one process, over the in-process account server and
// relay: anna makes an album with bruno in the new album sheet and adds a file from the
// album screen; bruno's album screen lists it as his received file.
#include <QTest>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/screens/chats/album_models.hpp"
#include "app/state/shell_state.hpp"
#include "chats_frame.hpp"
#include "testing/ui_rig/two_screens/two_screens.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;
using namespace kivo::uitest;

namespace {

// The tail of the window's QML: the last brace closes an element opened before this text, the one
// with the id frame. An empty albumId shows the chats list and any other value the album screen,
// so the test changes screens by setting that one property.
constexpr auto kFrameRest = R"(
    property string albumId: ""
    property TransferServices services: null
    color: KivoTheme.pageBackground
    StackView { id: nav; anchors.fill: parent; initialItem: Item {} }
    Loader {
        anchors.fill: parent
        sourceComponent: frame.albumId === "" ? list : album
    }
    Component { id: list; ChatList { scope: frame.scope } }
    Component { id: album; AlbumScreen { scope: frame.scope; services: frame.services; albumId: frame.albumId } }
    Component.onCompleted: Navigation.install(nav, null, frame.shell, frame.scope, null)
}
)";

// One line per transfer the rig's scope holds, for a failure message: where a file stopped.
QString transfersOf(ScreenRig& rig) {
  QStringList lines;
  for (const auto& t : rig.scope()->state().transfers) {
    // Each arg fills the lowest places still open, so the order of the calls matters: the four
    // strings take %1 to %4, bytesDone %5, bytesTotal %6, and the failure code and text %7 and %8.
    lines.append(QStringLiteral("%1 %2 album %3 %4 %5/%6 %7 %8")
                     .arg(QVariant::fromValue(t.direction).toString(), t.peer.value_or(QStringLiteral("-")),
                          t.albumId.value_or(QStringLiteral("-")), QVariant::fromValue(t.status.phase).toString())
                     .arg(t.bytesDone)
                     .arg(t.bytesTotal)
                     .arg(t.status.failureCode.value_or(QString()), t.status.failureText.value_or(QString())));
  }
  return lines.isEmpty() ? QStringLiteral("none") : lines.join(QStringLiteral("; "));
}

}  // namespace

// One case whose steps build on one another: anna's contacts hold bruno, she creates the album,
// bruno's scope lists it, she adds the file, and then bruno's window is loaded. Waits that depend
// on the server or the other core get up to 60000 ms, while the one for a change inside anna's
// window keeps the default of waitFor.
class ChatsE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void anAlbumFileReachesTheOtherMember() {
    TwoScreens two;
    two.meet();
    // A failed check inside a helper returns from the helper alone, so the test has to stop itself
    // here.
    if (QTest::currentTestFailed()) return;
    // Bound by position: the names rely on the order of the members of TwoScreens.
    auto& [cores, anna, bruno, annaRig, brunoRig] = two;
    // Bruno is picked in the new album sheet further down, so anna's contacts must hold him first.
    QVERIFY(ScreenRig::waitFor([&] { return annaRig.scope()->contacts().byUsername(bruno.name).has_value(); }, 60000));
    ShellNotifier annaShell;
    ShellNotifier brunoShell;
    QVERIFY(annaRig.load(chats_frame::frame(kFrameRest), {1180, 780},
                         {{QStringLiteral("scope"), QVariant::fromValue(annaRig.scope())},
                          {QStringLiteral("shell"), QVariant::fromValue(&annaShell)}}));

    // Collected as they appear, because the host is asked only for the toast showing now; they
    // serve the failure message at the end.
    QStringList annaToasts;
    ToastHost* toasts = KivoOverlays::of(&annaRig.qml())->toasts();
    connect(toasts, &ToastHost::changed, this, [&] {
      if (toasts->showing()) annaToasts.append(toasts->text());
    });
    QVERIFY(annaRig.click(annaRig.settled(QStringLiteral("newAlbum"))));
    QVERIFY(annaRig.settled(QStringLiteral("newAlbumSheet")));
    annaRig.type(QStringLiteral("Holiday"));
    QVERIFY(annaRig.click(annaRig.settled(QStringLiteral("person:") + bruno.name)));
    QVERIFY(annaRig.click(annaRig.settled(QStringLiteral("createAlbum"))));
    QVERIFY(ScreenRig::waitFor([&] { return annaRig.scope()->albums().size() == 1; }, 60000));
    const Album album = annaRig.scope()->albums().first();
    QCOMPARE(album.name, QStringLiteral("Holiday"));
    QCOMPARE(album.owner, anna.name);

    // Makes the Loader replace the list with the album screen, so the view is then looked up until
    // it exists.
    annaRig.root()->setProperty("albumId", album.id);
    auto* view = annaRig.root()->findChild<chats::AlbumView*>();
    QVERIFY(ScreenRig::waitFor([&] { return (view = annaRig.root()->findChild<chats::AlbumView*>()) != nullptr; }));
    const QString path = cores.file(QStringLiteral("beach.jpg"), std::vector<std::uint8_t>(8192, 3));
    TransferServices::Parts parts;
    parts.scope = annaRig.scope();
    // Takes the place of a file dialog: it returns at once the one file written above, with the
    // same 8192 bytes as its size.
    parts.picker = [path]() -> QCoro::Task<QList<PickedFile>> {
      co_return QList<PickedFile>{{path, QStringLiteral("beach.jpg"), 8192}};
    };
    TransferServices services(std::move(parts));
    // The frame's services property is left null, so the view gets its services here, before
    // addFiles is clicked.
    view->setServices(&services);
    // Bruno knows the album before its first file is sent, as the album screen's member does.
    QVERIFY(ScreenRig::waitFor([&] {
      for (const auto& a : brunoRig.scope()->albums()) {
        if (a.id == album.id) return true;
      }
      return false;
    }, 60000));
    QVERIFY(annaRig.click(annaRig.settled(QStringLiteral("addFiles"))));

    // Bruno's core has run without a window until now. With albumId given at load, his window goes
    // to the album screen and not to the list.
    QVERIFY(brunoRig.load(chats_frame::frame(kFrameRest), {1180, 780},
                          {{QStringLiteral("scope"), QVariant::fromValue(brunoRig.scope())},
                           {QStringLiteral("shell"), QVariant::fromValue(&brunoShell)},
                           {QStringLiteral("albumId"), album.id}}));
    // The status of the row for beach.jpg: from the item with the file's name it climbs the
    // parents to the first one with a status property, as property() gives an invalid QVariant for
    // a name an item does not have. The result is empty while there is no such row, which keeps
    // the wait below going.
    auto statusOf = [&]() -> QString {
      for (auto* item : brunoRig.items()) {
        if (item->objectName() == QLatin1String("fileName") && item->property("text") == QStringLiteral("beach.jpg")) {
          for (auto* p = item->parentItem(); p; p = p->parentItem()) {
            const QVariant status = p->property("status");
            if (status.isValid()) return status.toString();
          }
        }
      }
      return {};
    };
    // The text has to name the sender as well as the final state, so a row that is still receiving
    // does not pass. The message lists the transfers of both sides, to tell which of them the file
    // stopped at.
    QVERIFY2(ScreenRig::waitFor([&] { return statusOf() == QStringLiteral("from @anna · Saved"); }, 60000),
             qPrintable(QStringLiteral("bruno's row: \"%1\"; anna's transfers: %2; bruno's: %3; anna's toasts: \"%4\"")
                            .arg(statusOf(), transfersOf(annaRig), transfersOf(brunoRig),
                                 annaToasts.join(QStringLiteral(" | ")))));
    // The layout is looked at only now, when the row has reached its final text.
    QCOMPARE(brunoRig.layoutProblems(), QStringList());
    brunoRig.markState(brunoRig.scope()->state());
    QCOMPARE(brunoRig.outsideTextProblems(), QStringList());
  }
};

KIVO_UI_RIG_MAIN(ChatsE2e)
#include "chats_e2e.moc"
