// The root view on a real X display: an Xvfb of the program's own on a free display number
// (the test skips, saying why, when there is none). A refused start shows the start-failed
// screen once the lock opens; its picture is saved beside the test as
// root_start_failed.png and holds the page's colour and the texts drawn over it.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/engine/engine_start.hpp"
#include "app/lock/app_lock.hpp"
#include "app/root/kivo_app.hpp"
#include "app/state/settings.hpp"
#include "root_shell.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;

namespace root_screenshot {

// An X server on a free display (Xvfb picks it and writes its number), in DISPLAY.
class VirtualDisplay {
 public:
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // Empty when it runs; else why not.
  std::string start() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed (scripts/install-deps.sh installs xvfb)";
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe for Xvfb";
    pid_ = ::fork();
    if (pid_ < 0) return "cannot start Xvfb";
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return "Xvfb gave no display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return {};
  }

 private:
  pid_t pid_ = -1;
};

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
  VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  RootScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "root_screenshot.moc"
