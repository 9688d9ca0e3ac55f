// The desktop services over D-Bus against python3-dbusmock on private buses: the portal's
// inhibitor held once and closed, logind's when there is no portal, a wake per
// PrepareForSleep(false), and reveal through the file manager or, without one, the
// folder's opener.
#include <QApplication>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTest>

#include "app/linux/dbus_services.hpp"
#include "app/linux/platform_channel.hpp"
#include "desktop_session.hpp"
#include "fakes.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo;
using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::uitest::wait;

namespace dbus_services_check {

// Why the tests cannot run, empty when they can. main fills it before the tests start, and
// initTestCase turns it into a skip.
std::string skipReason;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRequest = QStringLiteral("/org/freedesktop/portal/desktop/request/kivo/1");

// Functions rather than constants: sessionBus() and systemBus() connect on first use, which has to
// come after main has started the private buses.
QDBusConnection session() { return QDBusConnection::sessionBus(); }
QDBusConnection system() { return QDBusConnection::systemBus(); }

// The portal's Inhibit, answering a request object whose Close is recorded.
std::unique_ptr<MockService> startPortal() {
  auto portal = std::make_unique<MockService>(session(), kPortal);
  if (!portal->start({kPortal, kPortalPath, QStringLiteral("org.freedesktop.portal.Inhibit")}, false))
    qFatal("the portal did not start");
  // Each Inhibit answers the same request object, made by the first.
  const QString code = QStringLiteral(
                           "if '%1' not in objects:\n"
                           "    self.AddObject('%1', 'org.freedesktop.portal.Request', {}, [('Close', '', '', '')])\n"
                           "ret = dbus.ObjectPath('%1')\n")
                           .arg(kRequest);
  // The signature sua{sv} stands for the window, the flags and the options; the answer is an
  // object path. The code runs inside the mock on every Inhibit and creates the request object
  // only if it is not there yet, since adding the same path twice would fail.
  portal->mock(kPortalPath, QStringLiteral("AddMethod"),
               {QString(), QStringLiteral("Inhibit"), QStringLiteral("sua{sv}"), QStringLiteral("o"), code});
  return portal;
}

std::unique_ptr<MockService> startLogind() {
  auto logind = std::make_unique<MockService>(system(), QStringLiteral("org.freedesktop.login1"));
  if (!logind->start({QStringLiteral("--template"), QStringLiteral("logind")}, true)) qFatal("logind did not start");
  return logind;
}

}  // namespace dbus_services_check

using namespace dbus_services_check;

// Each test starts only the mocks it needs, as locals that end with it. Which services are on the
// bus is what decides the path under test, so a mock that outlived its test would change the next
// one.
class DbusServicesCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // A skip in initTestCase skips all the tests of the class.
    if (!skipReason.empty()) QSKIP(skipReason.c_str());
  }

  // Goes the whole way from a setBackground call to the portal: the channel, the inhibitor and the
  // bus are real, while sleep and the folder chooser are fakes that only fill PlatformServices.
  void thePortalsInhibitorIsHeldOnceAndClosed() {
    auto portal = startPortal();
    DbusSleepInhibitor inhibitor(session(), system());
    StatusMenu menu;
    FakeSleep sleep;
    FakeFolders folders;
    ui::LocalChannel channel{QStringLiteral("kivo/platform")};
    PlatformChannel shell(channel.shell(), menu, PlatformServices{inhibitor, sleep, folders});
    auto background = [&](bool active) {
      wait(channel.ui().invokeMethod(QStringLiteral("setBackground"),
                                     QVariantMap{{QStringLiteral("active"), active},
                                                 {QStringLiteral("menuTitle"), QStringLiteral("1 active")}}));
    };
    background(true);
    // Repeated before the test has waited for the inhibitor to be in place, and once more after it
    // is. Neither repeat may ask the portal again, hence the single Inhibit below.
    background(true);
    QTRY_VERIFY(inhibitor.inPlace());
    background(true);
    const auto inhibits = portal->calls(kPortalPath, QStringLiteral("Inhibit"));
    QCOMPARE(inhibits.size(), 1);
    QCOMPARE(inhibits[0].at(1).toUInt(), 4u);  // suspend
    QVERIFY(menu.enabled(StatusMenu::Item::pauseAll));

    background(false);
    // Checked without waiting: the inhibitor counts as gone as soon as it is released, while the
    // Close reaches the portal later and needs QTRY_COMPARE.
    QVERIFY(!inhibitor.inPlace());
    QTRY_COMPARE(portal->calls(kRequest, QStringLiteral("Close")).size(), 1);
    QCOMPARE(portal->calls(kPortalPath, QStringLiteral("Inhibit")).size(), 1);
  }

  // hold() and release() follow each other without a turn of the event loop, so the portal's
  // answer arrives when nothing is wanted any more. The request it names must still be closed, or
  // the system would be kept awake with nobody left to release it.
  void aReleaseBeforeTheAnswerDropsTheInhibitorWhenItComes() {
    auto portal = startPortal();
    DbusSleepInhibitor inhibitor(session(), system());
    QSignalSpy changed(&inhibitor, &DbusSleepInhibitor::changed);
    inhibitor.hold(QStringLiteral("r"));
    inhibitor.release();
    QTRY_COMPARE(changed.size(), 1);
    QVERIFY(!inhibitor.inPlace());
    QTRY_COMPARE(portal->calls(kRequest, QStringLiteral("Close")).size(), 1);
  }

  // No portal is started, so the session bus has nobody to answer and the inhibitor turns to
  // logind on the system bus. logind's Inhibit takes what, who, why and mode, so argument 0 is the
  // kind of lock and argument 2 the reason.
  void withoutAPortalLogindInhibitsIdle() {
    auto logind = startLogind();
    DbusSleepInhibitor inhibitor(session(), system());
    inhibitor.hold(QStringLiteral("Kivo is sending or receiving files"));
    QTRY_VERIFY(inhibitor.inPlace());
    const auto inhibits = logind->calls(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("Inhibit"));
    QCOMPARE(inhibits.size(), 1);
    QCOMPARE(inhibits[0].at(0).toString(), QStringLiteral("idle"));
    QCOMPARE(inhibits[0].at(2).toString(), QStringLiteral("Kivo is sending or receiving files"));
    inhibitor.release();
    QVERIFY(!inhibitor.inPlace());
  }

  void withNeitherTheSystemMaySleep() {
    DbusSleepInhibitor inhibitor(session(), system());
    QSignalSpy changed(&inhibitor, &DbusSleepInhibitor::changed);
    // Has to be set up before hold(). It also makes the warning a requirement: the test fails if
    // no message matches.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Kivo: the system may sleep while files move")));
    inhibitor.hold(QStringLiteral("r"));
    // Both services have to fail before changed is emitted, so this allows 30 s instead of the 5 s
    // QTRY_COMPARE gives.
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 30000);
    QVERIFY(!inhibitor.inPlace());
    // held() reports what was asked for and inPlace() what was obtained; this is the case in which
    // they differ.
    QVERIFY(inhibitor.held());
  }

  // logind sends PrepareForSleep(true) before sleeping and PrepareForSleep(false) after waking.
  // Four signals in two pairs must therefore give two wakes: one after the first pair, two after
  // the second.
  void eachWakeSendsOneWake() {
    auto logind = startLogind();
    Login1SleepWatcher watcher(system());
    QSignalSpy woke(&watcher, &SleepWatcher::woke);
    auto prepare = [&](bool starting) {
      logind->mock(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("EmitSignal"),
                   {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                    QStringLiteral("b"), QVariantList{starting}});
    };
    prepare(true);
    prepare(false);
    QTRY_COMPARE(woke.size(), 1);
    prepare(true);
    prepare(false);
    QTRY_COMPARE(woke.size(), 2);
  }

  void revealAsksTheFileManagerElseOpensTheFolder() {
    QList<QUrl> opened;
    // Stands in for the desktop's opener: it records the folder's URL and reports success, so no
    // window opens during the test.
    DbusFileManager files(session(), [&](const QUrl& url) {
      opened.append(url);
      return true;
    });
    QSignalSpy revealed(&files, &DbusFileManager::revealed);
    {
      // The mock lives only in this block. Its end takes the file manager off the bus, which sets
      // up the second half of the test.
      MockService manager(session(), QStringLiteral("org.freedesktop.FileManager1"));
      QVERIFY(manager.start({QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                             QStringLiteral("org.freedesktop.FileManager1")},
                            false));
      manager.mock(QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("AddMethod"),
                   {QString(), QStringLiteral("ShowItems"), QStringLiteral("ass"), QString(), QString()});
      files.reveal(QStringLiteral("/home/ada/Kivo/a b.txt"));
      QTRY_COMPARE(revealed.size(), 1);
      QCOMPARE(revealed[0][1].toBool(), true);
      const auto shown = manager.calls(QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("ShowItems"));
      QCOMPARE(shown.size(), 1);
      // The space in the name shows that the path is sent as an encoded URL: "a b.txt" becomes
      // "a%20b.txt".
      QCOMPARE(qdbus_cast<QStringList>(shown[0].at(0)), QStringList{QStringLiteral("file:///home/ada/Kivo/a%20b.txt")});
      QVERIFY(opened.isEmpty());
    }
    // The name leaves the bus some time after the mock ends. Without this wait, the next reveal
    // could still be addressed to the old owner.
    QTRY_VERIFY(!session().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")).value());
    files.reveal(QStringLiteral("/home/ada/Kivo/a b.txt"));
    QTRY_COMPARE(revealed.size(), 2);
    QCOMPARE(revealed[1][1].toBool(), false);
    // The opener gets the folder, not the file, which would otherwise open in its own application.
    // The list has one entry, so the first reveal added none.
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/home/ada/Kivo"))});
  }
};

// The buses start before QApplication, so that nothing in it connects to the user's real ones, and
// are declared first, so that they are destroyed after it. Each later check runs only while
// skipReason is empty, which keeps the first reason found. The tests are started in any case, so
// that a missing tool shows as a skip and not as a failure.
int main(int argc, char** argv) {
  PrivateBus sessionBus;
  PrivateBus systemBus;
  skipReason = sessionBus.start("DBUS_SESSION_BUS_ADDRESS");
  if (skipReason.empty()) skipReason = systemBus.start("DBUS_SYSTEM_BUS_ADDRESS");
  QApplication app(argc, argv);
  if (skipReason.empty()) skipReason = dbusmockMissing();
  DbusServicesCheck test;
  return QTest::qExec(&test, argc, argv);
}

#include "dbus_services_check.moc"
