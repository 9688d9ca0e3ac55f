// The real window and tray icon on an Xvfb display of the test's own, with a stand-in
// StatusNotifierWatcher (python3-dbusmock) on a private session bus: the window's place
// and size, the icon (the app mark; its monochrome form on GNOME) registering with the
// watcher, its exported menu (Open Kivo, a disabled Pause all, Quit), Pause all clicked
// over D-Bus reaching the UI as pauseAll, closing the window while the icon shows only
// hiding it, and the icon registering again with a watcher that comes back, closing the
// window quitting while none is there.
#include <QApplication>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QImage>
#include <QMap>
#include <QtEndian>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/linux/shell.hpp"
#include "app/linux/tray_icon.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/theme/app_mark.hpp"
#include "desktop_session.hpp"
#include "shell_rig.hpp"
#include "kivo-platform-keys/key_store.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo;
using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::uitest::wait;

namespace tray_check {

std::string skipReason;
std::string busAddress;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// One menu item of a dbusmenu layout: its id, properties and children.
struct MenuNode {
  int id = 0;
  QVariantMap properties;
  QList<MenuNode> children;
};

MenuNode readNode(const QDBusArgument& arg) {
  MenuNode node;
  arg.beginStructure();
  arg >> node.id >> node.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    node.children.append(readNode(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return node;
}

// An image as a StatusNotifierItem pixmap carries it: ARGB32, each pixel big-endian.
QByteArray networkArgb(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QByteArray out;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      const quint32 be = qToBigEndian(quint32(line[x]));
      out.append(reinterpret_cast<const char*>(&be), sizeof(be));
    }
  }
  return out;
}

// A call from a connection of its own (the tray answers on the application's), waited for
// while the application's loop runs.
QDBusMessage callFromOutside(const QDBusMessage& m) {
  QDBusConnection probe = QDBusConnection::connectToBus(QString::fromStdString(busAddress), QStringLiteral("probe"));
  QDBusPendingCall call = probe.asyncCall(m, 20000);
  if (!QTest::qWaitFor([&] { return call.isFinished(); }, 30000)) qFatal("no answer from %s", qPrintable(m.member()));
  return call.reply();
}

// The watcher, started from the template beside this test; not ready: it refuses the
// first item that registers.
std::unique_ptr<MockService> startWatcher(bool notReady = false) {
  auto watcher = std::make_unique<MockService>(QDBusConnection::sessionBus(), kWatcher);
  QStringList arguments{QStringLiteral("--template"), QStringLiteral(KIVO_WATCHER_TEMPLATE)};
  if (notReady) arguments << QStringLiteral("--parameters") << QStringLiteral("{\"not_ready\": true}");
  if (!watcher->start(arguments, false)) return nullptr;
  return watcher;
}

int registrations(MockService& watcher) {
  return int(watcher.calls(kWatcherPath, QStringLiteral("RegisterStatusNotifierItem")).size());
}

using Rig = ShellRig;

}  // namespace tray_check

using namespace tray_check;

class TrayCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    if (!skipReason.empty()) QSKIP(skipReason.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    watcher_ = startWatcher();
    QVERIFY(watcher_);
  }
  void cleanupTestCase() { watcher_.reset(); }

  void theWindowIsCentredAt1180By780() {
    Rig rig;
    MainWindow& w = rig.shell.window();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), kWindowSize);
    QCOMPARE(w.minimumSize(), kWindowMinimum);
    const QPoint offset = w.frameGeometry().center() - w.screen()->availableGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("off centre by %1,%2").arg(offset.x()).arg(offset.y())));
  }

  // On GNOME the tray draws a symbolic icon: the mark's glyph alone, in white.
  void onGnomeTheIconIsTheMonochromeMark() {
    const QImage gnome = trayIconImage(QStringLiteral("ubuntu:GNOME")).pixmap(32, 32).toImage().convertToFormat(
        QImage::Format_ARGB32);
    int drawn = 0;
    for (int y = 0; y < gnome.height(); ++y)
      for (int x = 0; x < gnome.width(); ++x) {
        const QRgb p = gnome.pixel(x, y);
        if (qAlpha(p) == 0) continue;
        ++drawn;
        QCOMPARE(qRed(p) & qGreen(p) & qBlue(p), 255);
      }
    QVERIFY(drawn > 50);
    QCOMPARE(trayIconImage(QStringLiteral("KDE")).pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32),
             ui::appMarkImage(32).convertToFormat(QImage::Format_ARGB32));
  }

  void theIconRegistersAndItsMenuWorksOverDBus() {
    Rig rig;
    QVERIFY(rig.shell.installTray());
    QTRY_COMPARE_WITH_TIMEOUT(watcher_->calls(kWatcherPath, QStringLiteral("RegisterStatusNotifierItem")).size(), 1,
                              20000);
    const QString item = watcher_->calls(kWatcherPath, QStringLiteral("RegisterStatusNotifierItem"))[0].at(0).toString();
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(item).value());

    const QDBusMessage menuPath = callFromOutside(QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
        << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu"));
    QCOMPARE(menuPath.type(), QDBusMessage::ReplyMessage);
    const QString menu = menuPath.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();

    auto layout = [&] {
      QDBusMessage m = QDBusMessage::createMethodCall(item, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetLayout"));
      m << 0 << -1 << QStringList{};
      const QDBusMessage reply = callFromOutside(m);
      if (reply.type() != QDBusMessage::ReplyMessage) qFatal("GetLayout: %s", qPrintable(reply.errorMessage()));
      return readNode(reply.arguments().at(1).value<QDBusArgument>());
    };
    auto entries = [](const MenuNode& root) {
      QStringList out;
      for (const MenuNode& n : root.children) {
        if (n.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
          out.append(QStringLiteral("-"));
          continue;
        }
        const bool enabled = n.properties.value(QStringLiteral("enabled"), true).toBool();
        out.append(n.properties.value(QStringLiteral("label")).toString() + (enabled ? QString() : QStringLiteral(" (off)")));
      }
      return out;
    };
    // The icon is the app mark: its 32 by 32 pixmap is the mark's, pixel for pixel.
    const QDBusMessage pixmaps = callFromOutside(QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
        << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap"));
    QCOMPARE(pixmaps.type(), QDBusMessage::ReplyMessage);
    QMap<int, QByteArray> bySize;
    {
      const QDBusArgument arg = pixmaps.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
      arg.beginArray();
      while (!arg.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
        if (width == height) bySize.insert(width, bytes);
      }
      arg.endArray();
    }
    QVERIFY2(bySize.contains(32), qPrintable(QStringLiteral("sizes: %1").arg(bySize.keys().size())));
    QCOMPARE(bySize.value(32), networkArgb(ui::appMarkImage(32)));

    QCOMPARE(entries(layout()), (QStringList{QStringLiteral("Open Kivo"), QStringLiteral("Pause all (off)"),
                                             QStringLiteral("-"), QStringLiteral("Quit")}));

    wait(rig.ui.setBackground({{QStringLiteral("active"), true}, {QStringLiteral("menuTitle"), QStringLiteral("1 active")}}));
    QTRY_COMPARE(entries(layout()).at(1), QStringLiteral("Pause all"));
    QCOMPARE(rig.shell.tray()->icon()->toolTip(), QStringLiteral("1 active"));

    QDBusMessage click = QDBusMessage::createMethodCall(item, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    click << layout().children.at(1).id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    QCOMPARE(callFromOutside(click).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(rig.commands, QList<ui::PlatformCommand>{ui::PlatformCommand::pauseAll});

    // While the icon shows, closing the window only hides it.
    MainWindow& w = rig.shell.window();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(rig.shell.trayShown());
    QVERIFY(w.close());
    QVERIFY(!w.isVisible());
    QVERIFY(!rig.shell.quitting());
  }

  // The tray's watcher restarts (as when the panel that hosts it does): while it is gone
  // the icon shows nowhere, so closing the window quits; once it is back the icon registers
  // with it again, also after the new watcher refused the first try and then announced its
  // host, and closing only hides.
  void theIconRegistersAgainWithAWatcherThatComesBack() {
    Rig rig;
    const int before = registrations(*watcher_);  // the earlier tests' icons
    QVERIFY(rig.shell.installTray());
    QTRY_VERIFY_WITH_TIMEOUT(registrations(*watcher_) > before, 20000);
    QTRY_VERIFY(rig.shell.trayShown());

    watcher_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.shell.trayShown(), 20000);
    watcher_ = startWatcher(true);
    QVERIFY(watcher_);
    QTRY_VERIFY_WITH_TIMEOUT(registrations(*watcher_) >= 1, 20000);
    watcher_->mock(kWatcherPath, QStringLiteral("EmitSignal"),
                   {kWatcher, QStringLiteral("StatusNotifierHostRegistered"), QString(), QVariantList{}});
    QTRY_VERIFY_WITH_TIMEOUT(registrations(*watcher_) >= 2, 20000);
    const QString item = watcher_->calls(kWatcherPath, QStringLiteral("RegisterStatusNotifierItem")).last().at(0).toString();
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(item).value());
    QTRY_VERIFY_WITH_TIMEOUT(rig.shell.trayShown(), 20000);
    MainWindow& w = rig.shell.window();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.close());
    QVERIFY(!w.isVisible());
    QVERIFY(!rig.shell.quitting());

    watcher_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.shell.trayShown(), 20000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.close());
    QVERIFY(rig.shell.quitting());
    QTRY_COMPARE(rig.exits, 1);
    watcher_ = startWatcher();
    QVERIFY(watcher_);
  }

 private:
  std::unique_ptr<MockService> watcher_;
};

int main(int argc, char** argv) {
  PrivateBus sessionBus;
  PrivateBus systemBus;
  VirtualDisplay display;
  skipReason = display.start();
  if (skipReason.empty()) skipReason = sessionBus.start("DBUS_SESSION_BUS_ADDRESS");
  if (skipReason.empty()) skipReason = systemBus.start("DBUS_SYSTEM_BUS_ADDRESS");
  busAddress = sessionBus.address();
  if (skipReason.empty()) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "generic", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  QApplication app(argc, argv);
  if (skipReason.empty()) skipReason = dbusmockMissing();
  TrayCheck test;
  return QTest::qExec(&test, argc, argv);
}

#include "tray_check.moc"
