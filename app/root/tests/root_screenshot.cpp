// The root view on a real X display: an Xvfb of the program's own on a free display number
// (the test skips, saying why, when there is none). The app installs its theme, so the
// lock page (saved as root_lock.png) is on the page colour. A refused start shows the
// start-failed screen once the lock opens; its picture is saved beside the test as
// root_start_failed.png and holds the page's colour and the texts drawn over it.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>

#include "app/boot/engine_start.hpp"
#include "app/lock/app_lock.hpp"
#include "app/root/kivo_app.hpp"
#include "app/state/settings.hpp"
#include "app/theme/palette.hpp"
#include "root_shell.hpp"
#include "testing/qt/support/xvfb.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;

namespace root_screenshot {

std::string noDisplay;

class Lifecycle final : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)>) override {
    return std::make_unique<LifecycleListener>();
  }
};

class Network final : public NetworkSource {
 public:
  QCoro::Task<NetworkState> current() override { co_return NetworkState{}; }
};

}  // namespace root_screenshot

using namespace root_screenshot;

class RootScreenshot : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theStartFailedScreen() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

    LocalChannel keys{QString(kPlatformKeysChannel)};
    LocalChannel platform{QStringLiteral("kivo/platform")};
    LocalChannel fileActions{QStringLiteral("kivo/file_actions")};
    root_shell::Shell shell(platform.shell());
    root_shell::Plugin plugin(keys.shell());
    const QString folder = QDir::tempPath() + QStringLiteral("/kivo_root_screenshot");
    KivoOptions options;
    options.start.prefs = openPreferences(folder + QStringLiteral("/preferences.ini"));
    options.lifecycle = std::make_shared<Lifecycle>();
    options.network = std::make_shared<Network>();
    options.starter = []() -> QCoro::Task<StartedEngine> {
      throw EngineStartFailure(QStringLiteral("the server refused the connection"));
      co_return StartedEngine{};
    };
    auto app = runKivo(KivoChannels{&platform.ui(), &fileActions.ui(), &keys.ui()}, options);
    QQuickView* view = app->view();
    QVERIFY(view);
    view->resize(1180, 780);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    QTRY_VERIFY(plugin.unlockOpen());
    // The app installed its theme: the application's palette, and the lock page in it.
    QCOMPARE(QGuiApplication::palette().color(QPalette::Window), QColor::fromRgba(palette::pageBackground));
    QCOMPARE(QGuiApplication::font().family(), QStringLiteral("Inter"));
    const QImage lockPicture = view->grabWindow();
    QVERIFY(lockPicture.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/root_lock.png")));
    QCOMPARE(lockPicture.pixelColor(2, 2), QColor::fromRgba(palette::pageBackground));
    plugin.answerUnlock("unlocked");
    QTRY_VERIFY(!app->lock()->locked());
    auto* screen = view->rootObject()->findChild<QQuickItem*>("startFailedScreen");
    QVERIFY(screen);
    QTRY_VERIFY(screen->isVisible());

    const QImage picture = view->grabWindow();
    QVERIFY(!picture.isNull());
    const QString file = QStringLiteral(QT_TESTCASE_BUILDDIR "/root_start_failed.png");
    QVERIFY(picture.save(file));
    qInfo().noquote() << "saved" << file;
    // The page's colour at the corner, and the title's and the button's pixels over it.
    const QRgb page = picture.pixel(2, 2);
    int other = 0;
    for (int y = 0; y < picture.height(); y += 2)
      for (int x = 0; x < picture.width(); x += 2) other += picture.pixel(x, y) != page ? 1 : 0;
    QVERIFY2(other > 200, qPrintable(QString::number(other)));

    app.reset();
    QTest::qWait(20);
  }
};

int main(int argc, char** argv) {
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  RootScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "root_screenshot.moc"
