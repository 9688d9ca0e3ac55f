// A guest's browser sends two files into bob's real desktop app. The whole program runs
// in a network namespace of its own, entered before it starts a thread or a child: a test
// link kq0 holds the device's address 10.77.0.1 and the browser's 10.77.0.2 (its
// connections to the device leave from there, as from another machine), and bob's app
// (kivo-driven over the test build of the library, KIVO_DRIVER_PHYSICAL_INTERFACE=kq0)
// counts kq0 as physical Ethernet, which guest receive needs. The local stand-in server
// runs on its fixed ports inside the namespace too, so nothing outside is touched.
//
// Bob registers through the set-up screen, opens "receive from anyone" on the add person
// screen and the guest link is read from the sheet; headless chromium (guest_send.mjs)
// opens it and sends the files; the approval prompt rises in bob's window, Allow is
// tapped, the browser shows delivered and the files are in bob's save folder with their
// bytes. Screenshots of both sides and the logs stay in the out folder. Exit 0 when every
// check held; 1 with the failing step and what bob's window showed; 77 (and "SKIP: why")
// where the namespace, a display, node, chromium or playwright-core is missing.
//
//   kivo_guest_app_session --out DIR [--server PATH] [--app PATH] [--xvfb]
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/app_driver/driver_client.hpp"
#include "testing/app_driver/session_support.hpp"
#include "testing/netns.hpp"
#include "testing/qt/support/xvfb.hpp"

namespace guest_session {

using namespace kivo::driver::session;

constexpr const char* kLink = "kq0";
constexpr const char* kDevice = "10.77.0.1";
constexpr const char* kBrowser = "10.77.0.2";
// What the guest receive sheet says when it opens before the engine has started.
constexpr const char* kEngineStarting = "The engine is not running.";
constexpr int kSkip = 77;
const QString kUser = QStringLiteral("bob");
const QString kPassword = QStringLiteral("guest-session-password");

// The namespace with the test link up and lo up; why not when it cannot be made.
std::optional<std::string> enterNamespace() {
  using kivo::testing::NetNamespace;
  if (::geteuid() != 0) return "needs root to make a network namespace";
  if (!NetNamespace::tool({"ip", "-V"}, true)) return "the ip tool (iproute2) is not installed";
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("cannot make a network namespace (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
  if (auto why = NetNamespace::add_link(kLink)) return why;
  for (const char* a : {kDevice, kBrowser}) {
    if (!NetNamespace::ip({"addr", "add", std::string(a) + "/24", "dev", kLink})) return "cannot address the test link";
  }
  if (!NetNamespace::ip({"link", "set", kLink, "up"}) || !NetNamespace::ip({"link", "set", "lo", "up"}))
    return "cannot set up the test link";
  // Connections to the device's address leave from the browser's, as from another machine.
  if (!NetNamespace::ip({"route", "replace", "local", kDevice, "dev", kLink, "table", "local", "proto", "kernel", "scope",
                         "host", "src", kBrowser}))
    return "cannot route the test link";
  return std::nullopt;
}


// The guest's browser: guest_send.mjs under node, one JSON line per screen it reached.
class Browser {
 public:
  Browser(QString node, QString script, QString browserDir, QString chromium, QString log)
      : node_(std::move(node)), script_(std::move(script)), log_(std::move(log)) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIVO_GUEST_BROWSER_DIR"), browserDir);
    env.insert(QStringLiteral("KIVO_CHROMIUM"), chromium);
    process_.setProcessEnvironment(env);
    process_.setStandardErrorFile(log_, QIODevice::Append);
  }
  ~Browser() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }

  void start(const QStringList& arguments) {
    process_.start(node_, QStringList{script_} + arguments);
    if (!process_.waitForStarted(10000)) throw Failure(QStringLiteral("node did not start: ") + process_.errorString());
  }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }

  // Reads what the browser said so far; true once it reached `screen`.
  bool reached(const QString& screen) {
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      const QJsonObject msg = QJsonDocument::fromJson(line).object();
      if (msg.contains(QStringLiteral("reached"))) {
        seen_.append(msg.value(QStringLiteral("reached")).toString());
        say(QStringLiteral("browser: ") + seen_.last());
      } else if (msg.contains(QStringLiteral("failed"))) {
        failed_ = msg.value(QStringLiteral("failed")).toString();
        say(QStringLiteral("browser failed: ") + failed_);
      }
    }
    return seen_.contains(screen);
  }
  // Why it failed, once it said so or ended.
  std::optional<QString> failed() {
    (void)reached({});
    if (!failed_.isEmpty()) return failed_;
    if (!running() && exitCode() != 0)
      return QStringLiteral("the browser script ended with %1 (see %2)").arg(exitCode()).arg(log_);
    return std::nullopt;
  }

 private:
  QString node_;
  QString script_;
  QString log_;
  QProcess process_;
  QStringList seen_;
  QString failed_;
};

struct Options {
  QString out;
  QString server = QStringLiteral(KIVO_LOCAL_SERVER_PATH);
  QString app = QStringLiteral(KIVO_DRIVEN_PATH);
  QString node = QStringLiteral(KIVO_NODE_PATH);
  QString script = QStringLiteral(KIVO_GUEST_SEND_SCRIPT);
  QString browserDir = QStringLiteral(KIVO_GUEST_BROWSER_DIR);
  QString chromium = QStringLiteral("/usr/bin/chromium");
  bool xvfb = false;
};

// Why the browser's side cannot run here; none when it can.
std::optional<QString> browserMissing(const Options& o) {
  if (!QFileInfo(o.node).isExecutable()) return QStringLiteral("node is not installed");
  if (!QFileInfo(o.chromium).isExecutable()) return QStringLiteral("no chromium at ") + o.chromium + QStringLiteral(" (apt-get install chromium)");
  if (!QFileInfo::exists(o.browserDir + QStringLiteral("/node_modules/playwright-core")))
    return QStringLiteral("playwright-core is not installed (npm ci --ignore-scripts in testing/guest_browser)");
  return std::nullopt;
}

class Session {
 public:
  Session(const Options& o, const QString& runtime)
      : o_(o),
        out_(QDir(o.out).absolutePath()),
        server_(o.server, out_ + QStringLiteral("/server"), out_ + QStringLiteral("/server.log")),
        runtime_(runtime + QStringLiteral("/bob")) {}

  int run() {
    QElapsedTimer total;
    total.start();
    try {
      steps();
    } catch (const Failure& f) {
      say(QStringLiteral("FAILED at step %1 (%2): %3").arg(number_).arg(stepName_, QString::fromStdString(f.what())));
      if (bob_ && bob_->running()) {
        say(QStringLiteral("bob's window shows: ") + bob_->texts().join(QStringLiteral(" | ")));
        (void)bob_->ask(QStringLiteral("screenshot"), QJsonObject{{QStringLiteral("path"), out_ + QStringLiteral("/failed-bob.png")}},
                       20000);
      }
      if (bob_) bob_->kill();
      (void)server_.stop();
      return 1;
    }
    bool quit = true;
    try {
      bob_->quit();
    } catch (const Failure& f) {
      say(QString::fromStdString(f.what()));
      quit = false;
    }
    const auto serverExit = server_.stop();
    if (!quit) return fail(QStringLiteral("bob's app did not end cleanly after quit"));
    if (serverExit != 0) return fail(QStringLiteral("the local server did not stop cleanly on SIGTERM"));
    say(QStringLiteral("every step passed in %1 s; screenshots in %2").arg(total.elapsed() / 1000).arg(out_));
    return 0;
  }

 private:
  static int fail(const QString& why) {
    say(QStringLiteral("FAILED at the end: ") + why);
    return 1;
  }
  void step(const QString& name) {
    ++number_;
    stepName_ = name;
    say(QStringLiteral("step %1: %2").arg(number_, 2, 10, QLatin1Char('0')).arg(name));
  }
  void shot(const QString& what) {
    const QString path = out_ + QStringLiteral("/%1-bob-%2.png").arg(number_, 2, 10, QLatin1Char('0')).arg(what);
    if (!bob_->screenshot(path)) throw Failure(QStringLiteral("bob: no screenshot ") + path);
  }
  void until(const QString& what, const std::function<bool()>& cond, int timeoutMs = kStepTimeout) {
    if (!waitUntil(cond, timeoutMs, [&] { bob_->answerPrompt(); })) throw Failure(what);
  }
  void untilShown(const QString& item, int timeoutMs = kStepTimeout) {
    until(QStringLiteral("\"") + item + QStringLiteral("\" was not shown"), [&] { return bob_->shown(item); }, timeoutMs);
  }

  void steps() {
    step(QStringLiteral("server"));
    for (const char* d : {"server", "files", "browser"}) QDir(out_ + u'/' + QLatin1String(d)).removeRecursively();
    server_.start();
    // Fresh folders for bob's app; its file vault and environment come with it.
    QDir(out_ + QStringLiteral("/bob")).removeRecursively();
    QFile::remove(out_ + QStringLiteral("/bob.log"));
    bob_ = std::make_unique<DrivenApp>(QStringLiteral("bob"), out_ + QStringLiteral("/bob"), runtime_, o_.app,
                                       QProcessEnvironment::systemEnvironment(), kPassword);
    bob_->setEnvironment(QStringLiteral("KIVO_DRIVER_PHYSICAL_INTERFACE"), QLatin1String(kLink));

    step(QStringLiteral("register"));
    bob_->setServerCa(server_.ca());
    bob_->setDisplay(qEnvironmentVariable("DISPLAY"));
    bob_->start();
    untilShown(QStringLiteral("SetUpScreen"));
    shot(QStringLiteral("setup"));
    bob_->type(QStringLiteral("usernameField"), kUser);
    untilShown(QStringLiteral("usernameValid"));
    bob_->tap(QStringLiteral("continueButton"));
    untilShown(QStringLiteral("AppShell"));
    untilShown(QStringLiteral("sidebarAddPerson"));
    shot(QStringLiteral("registered"));

    step(QStringLiteral("guest-link"));
    bob_->tap(QStringLiteral("sidebarAddPerson"));
    untilShown(QStringLiteral("AddPersonScreen"));
    bob_->tap(QStringLiteral("receiveFromAnyone"));
    untilShown(QStringLiteral("guestReceiveSheet"));
    until(QStringLiteral("the guest receive sheet showed no link"), [&] {
      for (const char* trouble : {"guestNoNetwork", "guestFailed"}) {
        if (!bob_->shown(QLatin1String(trouble), 0)) continue;
        const QString says = bob_->textOf(QLatin1String(trouble));
        // Opened while the engine was still starting after the registration: try again,
        // as a person would.
        if (says == QLatin1String(kEngineStarting)) {
          QThread::msleep(500);
          bob_->tap(QStringLiteral("guestAction:Try again"));
          return false;
        }
        throw Failure(QStringLiteral("the guest receive sheet says \"") + says +
                      QStringLiteral("\" (is kq0 counted as physical?)"));
      }
      return bob_->shown(QStringLiteral("guestLink"));
    });
    const QString link = bob_->textOf(QStringLiteral("guestLink"));
    if (!link.startsWith(QStringLiteral("http://") + QLatin1String(kDevice) + u':') || !link.contains(QStringLiteral("#k=")))
      throw Failure(QStringLiteral("the sheet's link is \"") + link + u'"');
    say(QStringLiteral("bob's guest link: ") + link);
    shot(QStringLiteral("link"));

    // Two files of the guest's.
    struct Sent {
      QString name;
      QByteArray bytes;
    };
    const QList<Sent> sent{{QStringLiteral("holiday.jpg"), contents(1, 900'000)},
                           {QStringLiteral("recipe.txt"), QByteArrayLiteral("two eggs, a cup of flour\n").repeated(40)}};
    QStringList paths;
    for (const Sent& s : sent) {
      const QString path = out_ + QStringLiteral("/files/") + s.name;
      if (!writeFile(path, s.bytes)) throw Failure(QStringLiteral("cannot write ") + path);
      paths.append(path);
    }

    step(QStringLiteral("browser-sends"));
    const QString shots = out_ + QStringLiteral("/browser");
    QDir().mkpath(shots);
    Browser browser(o_.node, o_.script, o_.browserDir, o_.chromium, out_ + QStringLiteral("/browser.log"));
    browser.start(QStringList{link, kUser, shots} + paths);
    const auto browserUntil = [&](const QString& screen, int timeoutMs) {
      until(QStringLiteral("the browser did not reach its ") + screen + QStringLiteral(" screen"), [&] {
        if (auto why = browser.failed()) throw Failure(*why);
        return browser.reached(screen);
      }, timeoutMs);
    };
    browserUntil(QStringLiteral("waiting"), 120000);

    step(QStringLiteral("approval"));
    until(QStringLiteral("no approval prompt rose in bob's window"), [&] {
      if (!bob_->shown(QStringLiteral("guestApprovalSheet"))) return false;
      const auto found = bob_->ask(QStringLiteral("property"),
                                  QJsonObject{{QStringLiteral("name"), QStringLiteral("guestApprovalSheet")},
                                              {QStringLiteral("property"), QStringLiteral("found")}},
                                  10000);
      return found.ok && found.value().toBool();
    });
    // The prompt names the files and the address the batch came from.
    const QString asked = bob_->texts().join(u'\n');
    for (const QString& named : {sent[0].name, sent[1].name, QString::fromLatin1(kBrowser)}) {
      if (!asked.contains(named)) throw Failure(QStringLiteral("the approval prompt does not show ") + named);
    }
    shot(QStringLiteral("approval"));
    bob_->tap(QStringLiteral("Allow"));

    step(QStringLiteral("delivered"));
    browserUntil(QStringLiteral("delivered"), 300000);
    until(QStringLiteral("the approval prompt did not close"), [&] { return !bob_->shown(QStringLiteral("guestApprovalSheet"), 0); });
    shot(QStringLiteral("delivered"));

    step(QStringLiteral("saved-files"));
    for (const Sent& s : sent) {
      const QString path = bob_->saveFolder() + u'/' + s.name;
      until(QStringLiteral("bob's save folder has no ") + s.name, [&] { return QFile::exists(path); }, 30000);
      if (readFile(path) != s.bytes) throw Failure(s.name + QStringLiteral(" in bob's save folder differs from the guest's"));
    }
    say(QStringLiteral("both files are in bob's save folder with the guest's bytes"));
    // The guest's batch shows as the guest row of bob's chats.
    untilShown(QStringLiteral("guest"));
    shot(QStringLiteral("guest-row"));
    until(QStringLiteral("the browser script did not end"), [&] { return !browser.running(); }, 30000);
    if (auto why = browser.failed()) throw Failure(*why);
  }

  const Options& o_;
  QString out_;
  Server server_;
  QString runtime_;
  std::unique_ptr<DrivenApp> bob_;
  int number_ = 0;
  QString stepName_;
};

}  // namespace guest_session

using namespace guest_session;

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> QString {
      if (i + 1 >= argc) return {};
      return QString::fromLocal8Bit(argv[++i]);
    };
    if (a == "--out") o.out = value();
    else if (a == "--server") o.server = value();
    else if (a == "--app") o.app = value();
    else if (a == "--xvfb") o.xvfb = true;
    else {
      std::fprintf(stderr, "usage: kivo_guest_app_session --out DIR [--server PATH] [--app PATH] [--xvfb]\n");
      return 2;
    }
  }
  if (o.out.isEmpty()) {
    std::fprintf(stderr, "kivo_guest_app_session: --out DIR is required\n");
    return 2;
  }
  if (auto why = browserMissing(o)) {
    std::printf("SKIP: %s\n", qPrintable(*why));
    return kSkip;
  }
  // Before any thread or child: every one made later shares the namespace.
  if (auto why = enterNamespace()) {
    std::printf("SKIP: %s\n", why->c_str());
    return kSkip;
  }

  QCoreApplication app(argc, argv);
  kivo::uitest::VirtualDisplay display;
  if (o.xvfb || qEnvironmentVariableIsEmpty("DISPLAY")) {
    const std::string why = display.start();
    if (!why.empty()) {
      std::printf("SKIP: no X display: %s\n", why.c_str());
      return kSkip;
    }
  }
  say(QStringLiteral("in a network namespace of its own (%1: %2, %3); display %4")
          .arg(QLatin1String(kLink), QLatin1String(kDevice), QLatin1String(kBrowser), qEnvironmentVariable("DISPLAY")));
  QDir().mkpath(o.out);
  // Socket paths must stay short.
  QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/kivo-guest-XXXXXX"));
  if (!runtime.isValid()) {
    std::fprintf(stderr, "kivo_guest_app_session: no temporary folder\n");
    return 1;
  }
  Session session(o, runtime.path());
  return session.run();
}
