// Two real desktop apps, "ann" and "bob", on one display over the local stand-in server:
// both register, become contacts through ann's invite link (opened by a second start of
// bob's app, which hands it to his running one), and ann sends three files with a note,
// one named like a file already in bob's save folder. Bob's app saves them at once, the
// clashing one as "name (1).ext" beside the untouched original; ann's show delivered; bob's
// transfers screen still lists the transfer after a restart, and the server has its report.
// Then (unless --no-held) a send while bob's app is closed is held on the server and
// reaches him when he starts again.
//
// Every step waits on what the windows show, answers the apps' password prompts while it
// waits, and leaves a screenshot in the out folder (NN-app-step.png, the texts it showed
// in NN-app-step.txt) with each app's and the server's output (ann.log, bob.log, server.log). Exit 0 only when every check held;
// else the failing step and what each window showed, and 1. 77: no X server to run on.
//
//   kivo_two_apps_session --out DIR [--server PATH] [--app PATH] [--xvfb] [--no-held]
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "testing/app_driver/driver_client.hpp"
#include "testing/app_driver/session_support.hpp"
#include "testing/qt/support/xvfb.hpp"

namespace two_apps {

using namespace kivo::driver::session;

const QString kPassword = QStringLiteral("two-apps-password");

struct Options {
  QString out;
  QString server = QStringLiteral(KIVO_LOCAL_SERVER_PATH);
  QString app = QStringLiteral(KIVO_DRIVEN_PATH);
  bool xvfb = false;
  bool held = true;
};

class Session {
 public:
  Session(const Options& o, QString runtime)
      : out_(QDir(o.out).absolutePath()),
        server_(o.server, out_ + QStringLiteral("/server"), out_ + QStringLiteral("/server.log")),
        ann_(QStringLiteral("ann"), out_ + QStringLiteral("/ann"), runtime + QStringLiteral("/ann"), o.app,
             QProcessEnvironment::systemEnvironment(), kPassword),
        bob_(QStringLiteral("bob"), out_ + QStringLiteral("/bob"), runtime + QStringLiteral("/bob"), o.app,
             QProcessEnvironment::systemEnvironment(), kPassword),
        held_(o.held) {}

  int run() {
    QElapsedTimer total;
    total.start();
    try {
      steps();
    } catch (const Failure& f) {
      report(QString::fromStdString(f.what()));
      stopAll();
      return 1;
    }
    const auto serverExit = stopAll();
    if (serverExit != 0) {
      say(QStringLiteral("FAILED at the end: the local server did not stop cleanly on SIGTERM"));
      return 1;
    }
    say(QStringLiteral("every step passed in %1 s; screenshots in %2").arg(total.elapsed() / 1000).arg(out_));
    return 0;
  }

 private:
  // Begins step `name`: its number for the screenshots.
  void step(const QString& name) {
    ++number_;
    stepName_ = name;
    say(QStringLiteral("step %1: %2").arg(number_, 2, 10, QLatin1Char('0')).arg(name));
  }
  QString shotPath(DrivenApp& app, const QString& what) const {
    return out_ + QStringLiteral("/%1-%2-%3.png").arg(number_, 2, 10, QLatin1Char('0')).arg(app.name(), what);
  }
  // The window as NN-app-what.png and its shown texts beside it (.txt).
  void shot(DrivenApp& app, const QString& what) {
    const QString path = shotPath(app, what);
    if (!app.screenshot(path)) throw Failure(app.name() + QStringLiteral(": no screenshot"));
    writeFile(QString(path).replace(QStringLiteral(".png"), QStringLiteral(".txt")), app.texts().join(u'\n').toUtf8() + '\n');
  }

  // Answers the prompts of both apps while waiting.
  void answerPrompts() {
    for (DrivenApp* a : {&ann_, &bob_}) (void)a->answerPrompt();
  }
  void until(DrivenApp& app, const QString& what, const std::function<bool()>& cond, int timeoutMs = kStepTimeout) {
    if (!waitUntil(cond, timeoutMs, [&] { answerPrompts(); }))
      throw Failure(app.name() + QStringLiteral(": ") + what);
  }
  void untilShown(DrivenApp& app, const QString& item, int timeoutMs = kStepTimeout) {
    until(app, QStringLiteral("\"") + item + QStringLiteral("\" was not shown"), [&] { return app.shown(item); }, timeoutMs);
  }
  void untilText(DrivenApp& app, const QString& text, int timeoutMs = kStepTimeout) {
    until(app, QStringLiteral("no text \"") + text + QStringLiteral("\" was shown"), [&] { return app.hasText(text); },
          timeoutMs);
  }
  // The count of shown texts equal to text.
  static qsizetype countOf(const QStringList& texts, const QString& text) {
    return std::count(texts.begin(), texts.end(), text);
  }
  // The shown text that starts with prefix, or none.
  static std::optional<QString> startingWith(const QStringList& texts, const QString& prefix) {
    for (const QString& t : texts)
      if (t.startsWith(prefix)) return t;
    return std::nullopt;
  }

  void startApp(DrivenApp& app) {
    app.setServerCa(server_.ca());
    app.setDisplay(qEnvironmentVariable("DISPLAY"));
    app.start();
  }

  void registerApp(DrivenApp& app) {
    untilShown(app, QStringLiteral("SetUpScreen"));
    shot(app, QStringLiteral("setup"));
    app.type(QStringLiteral("usernameField"), app.name());
    untilShown(app, QStringLiteral("usernameValid"));
    app.tap(QStringLiteral("continueButton"));
    untilShown(app, QStringLiteral("AppShell"));
    untilShown(app, QStringLiteral("sidebarAddPerson"));
    shot(app, QStringLiteral("registered"));
  }

  void steps() {
    step(QStringLiteral("server"));
    server_.start();
    say(QStringLiteral("server ready in ") + out_ + QStringLiteral("/server"));

    step(QStringLiteral("register"));
    startApp(ann_);
    startApp(bob_);
    registerApp(ann_);
    registerApp(bob_);

    step(QStringLiteral("invite"));
    ann_.tap(QStringLiteral("sidebarAddPerson"));
    untilShown(ann_, QStringLiteral("AddPersonScreen"));
    QString shownLink;
    until(ann_, QStringLiteral("no invite link was shown"), [&] {
      if (!ann_.shown(QStringLiteral("inviteLinkField"))) return false;
      shownLink = ann_.textOf(QStringLiteral("inviteLinkField"));
      return shownLink.contains(QStringLiteral("/i/"));
    });
    // The app's own scheme of the same invite, as the desktop's link handler passes it.
    const QString link = QStringLiteral("kivo://i/") + shownLink.mid(shownLink.lastIndexOf(QStringLiteral("/i/")) + 3);
    say(QStringLiteral("ann's invite link: ") + shownLink + QStringLiteral(" (opened as ") + link + u')');
    shot(ann_, QStringLiteral("invite"));

    step(QStringLiteral("bob-opens-link"));
    const auto handedOver = bob_.runOnce({link}, 30000);
    if (handedOver != 0)
      throw Failure(QStringLiteral("bob's second start with the link ended with ") +
                    (handedOver ? QString::number(*handedOver) : QStringLiteral("no exit in time")) +
                    QStringLiteral(" (it should hand the link over and exit 0)"));
    untilShown(bob_, QStringLiteral("InviteConfirmationScreen"));
    untilShown(bob_, QStringLiteral("connect"));
    const QString title = bob_.textOf(QStringLiteral("connectTitle"));
    if (title != QStringLiteral("Connect with @ann?")) throw Failure(QStringLiteral("bob's invite says \"") + title + u'"');
    shot(bob_, QStringLiteral("confirm"));
    bob_.tap(QStringLiteral("connect"));

    step(QStringLiteral("contacts"));
    untilShown(bob_, QStringLiteral("contact:ann"));
    untilShown(ann_, QStringLiteral("contact:bob"));
    shot(ann_, QStringLiteral("contacts"));
    shot(bob_, QStringLiteral("contacts"));

    // Ann's three files; bob already has a report.pdf of his own.
    const QString files = out_ + QStringLiteral("/ann/files");
    struct Sent {
      QString name;
      QByteArray bytes;
      QString landsAs;
    };
    const QList<Sent> sent{{QStringLiteral("report.pdf"), contents(1, 300'000), QStringLiteral("report (1).pdf")},
                           {QStringLiteral("photo.jpg"), contents(2, 1'500'000), QStringLiteral("photo.jpg")},
                           {QStringLiteral("notes.txt"), QByteArrayLiteral("the notes for bob\n"), QStringLiteral("notes.txt")}};
    const QByteArray bobsOwn = QByteArrayLiteral("bob's own report, not to be touched\n");
    QJsonArray paths;
    for (const Sent& s : sent) {
      if (!writeFile(files + u'/' + s.name, s.bytes)) throw Failure(QStringLiteral("cannot write ") + s.name);
      paths.append(files + u'/' + s.name);
    }
    if (!writeFile(bob_.saveFolder() + QStringLiteral("/report.pdf"), bobsOwn))
      throw Failure(QStringLiteral("cannot write bob's own report.pdf"));
    const QString note = QStringLiteral("the papers from friday");

    step(QStringLiteral("ann-sends"));
    ann_.tap(QStringLiteral("contact:bob"));
    untilShown(ann_, QStringLiteral("ConversationScreen"));
    untilShown(ann_, QStringLiteral("attachButton"));
    ann_.tap(QStringLiteral("attachButton"));
    (void)ann_.call(QStringLiteral("pickFiles"), QJsonObject{{QStringLiteral("paths"), paths}});
    for (const auto& p : paths) untilShown(ann_, QStringLiteral("trayRow:") + p.toString());
    ann_.type(QStringLiteral("noteInput"), note);
    shot(ann_, QStringLiteral("composed"));
    ann_.tap(QStringLiteral("sendButton"));

    step(QStringLiteral("bob-receives"));
    bob_.tap(QStringLiteral("contact:ann"));
    untilShown(bob_, QStringLiteral("ConversationScreen"));
    // No acceptance asked: the bubbles move on to saved by themselves.
    untilText(bob_, QStringLiteral("notes.txt"));
    shot(bob_, QStringLiteral("incoming"));
    // The report shows the name it landed under, marked renamed.
    until(bob_, QStringLiteral("the three bubbles did not all reach \"Saved\", the report as \"report (1).pdf\""), [&] {
      const QStringList t = bob_.texts();
      return countOf(t, QStringLiteral("Saved")) == 2 && countOf(t, QStringLiteral("Saved · Renamed")) == 1 &&
             t.contains(QStringLiteral("report (1).pdf"));
    });
    untilText(bob_, note);
    shot(bob_, QStringLiteral("saved"));

    step(QStringLiteral("ann-delivered"));
    until(ann_, QStringLiteral("the three bubbles did not all show \"Delivered\""), [&] {
      const QStringList t = ann_.texts();
      return countOf(t, QStringLiteral("Delivered")) == 3;
    });
    untilShown(ann_, QStringLiteral("bubbleTick:delivered"));
    shot(ann_, QStringLiteral("delivered"));

    step(QStringLiteral("saved-files"));
    for (const Sent& s : sent) {
      const auto landed = readFile(bob_.saveFolder() + u'/' + s.landsAs);
      if (!landed) throw Failure(QStringLiteral("bob's save folder has no ") + s.landsAs);
      if (*landed != s.bytes) throw Failure(s.landsAs + QStringLiteral(" in bob's save folder differs from ann's ") + s.name);
    }
    if (readFile(bob_.saveFolder() + QStringLiteral("/report.pdf")) != bobsOwn)
      throw Failure(QStringLiteral("bob's own report.pdf was changed"));
    say(QStringLiteral("the saved files match; report.pdf landed as \"report (1).pdf\" beside bob's own"));
    shot(bob_, QStringLiteral("files"));

    step(QStringLiteral("bob-restarts"));
    bob_.quit();
    startApp(bob_);
    untilShown(bob_, QStringLiteral("AppShell"));
    untilShown(bob_, QStringLiteral("_TransfersSummaryRow"));
    bob_.tap(QStringLiteral("_TransfersSummaryRow"));
    untilShown(bob_, QStringLiteral("TransfersScreen"));
    until(bob_, QStringLiteral("the transfers screen does not list the 3 files from @ann"),
          [&] { return startingWith(bob_.texts(), QStringLiteral("3 files, From @ann")).has_value(); });
    shot(bob_, QStringLiteral("transfers"));

    step(QStringLiteral("report"));
    // A report of one of the files sent, from either app.
    QString reported;
    until(ann_, QStringLiteral("the server's reports.log has no report of the files sent"), [&] {
      const auto log = readFile(server_.reports());
      if (!log) return false;
      for (const QByteArray& line : log->split('\n')) {
        const QJsonObject r = QJsonDocument::fromJson(line).object();
        for (const Sent& sentFile : sent)
          if (r.value(QStringLiteral("file_name")).toString() == sentFile.name) reported = QString::fromUtf8(line);
      }
      return !reported.isEmpty();
    });
    say(QStringLiteral("reports.log: ") + reported);
    shot(ann_, QStringLiteral("reported"));

    if (!held_) return;
    heldSteps(files);
  }

  // A send while bob's app is closed: held on the server, then his when he starts.
  void heldSteps(const QString& files) {
    step(QStringLiteral("held-send"));
    bob_.quit();
    const QString name = QStringLiteral("later.bin");
    const QByteArray bytes = contents(3, 700'000);
    if (!writeFile(files + u'/' + name, bytes)) throw Failure(QStringLiteral("cannot write ") + name);
    ann_.tap(QStringLiteral("contact:bob"));
    untilShown(ann_, QStringLiteral("attachButton"));
    ann_.tap(QStringLiteral("attachButton"));
    (void)ann_.call(QStringLiteral("pickFiles"),
                    QJsonObject{{QStringLiteral("paths"), QJsonArray{files + u'/' + name}}});
    untilShown(ann_, QStringLiteral("trayRow:") + files + u'/' + name);
    ann_.tap(QStringLiteral("sendButton"));
    untilText(ann_, name);
    shot(ann_, QStringLiteral("sending"));

    step(QStringLiteral("held-on-server"));
    ann_.tap(QStringLiteral("_TransfersSummaryRow"));
    untilShown(ann_, QStringLiteral("TransfersScreen"));
    const QString row = name + QStringLiteral(", To @bob");
    until(ann_, QStringLiteral("ann's transfer of ") + name + QStringLiteral(" was not shown held"), [&] {
      const auto r = startingWith(ann_.texts(), row);
      return r && r->contains(QStringLiteral("Held"));
    }, 180000);
    shot(ann_, QStringLiteral("held"));

    step(QStringLiteral("held-arrives"));
    startApp(bob_);
    untilShown(bob_, QStringLiteral("AppShell"));
    const QString path = bob_.saveFolder() + u'/' + name;
    until(bob_, name + QStringLiteral(" did not arrive in bob's save folder"), [&] { return readFile(path) == bytes; },
          180000);
    bob_.tap(QStringLiteral("contact:ann"));
    untilShown(bob_, QStringLiteral("ConversationScreen"));
    untilText(bob_, name);
    shot(bob_, QStringLiteral("arrived"));
    until(ann_, QStringLiteral("ann's transfer of ") + name + QStringLiteral(" did not leave held"), [&] {
      const auto r = startingWith(ann_.texts(), row);
      return r && !r->contains(QStringLiteral("Held"));
    });
    ann_.tap(QStringLiteral("contact:bob"));
    untilShown(ann_, QStringLiteral("ConversationScreen"));
    until(ann_, QStringLiteral("ann's four bubbles did not all show delivered"), [&] {
      const QStringList t = ann_.texts();
      return countOf(t, QStringLiteral("Delivered")) == 4;
    });
    shot(ann_, QStringLiteral("delivered"));
  }

  // The failing step, what each window shows, its screenshot.
  void report(const QString& what) {
    say(QStringLiteral("FAILED at step %1 (%2): %3").arg(number_, 2, 10, QLatin1Char('0')).arg(stepName_, what));
    for (DrivenApp* a : {&ann_, &bob_}) {
      if (!a->running()) {
        say(a->name() + QStringLiteral(": not running (log ") + a->log() + u')');
        continue;
      }
      const QString path = shotPath(*a, QStringLiteral("failed"));
      say(a->name() + QStringLiteral(" shows: ") + a->texts().join(QStringLiteral(" | ")));
      if (a->screenshot(path)) say(a->name() + QStringLiteral(": ") + path);
    }
  }

  int stopAll() {
    for (DrivenApp* a : {&ann_, &bob_}) {
      if (!a->running()) continue;
      try {
        a->quit();
      } catch (const Failure& f) {
        say(QString::fromStdString(f.what()));
        a->kill();
      }
    }
    const auto code = server_.stop();
    return code.value_or(-1);
  }

  QString out_;
  Server server_;
  DrivenApp ann_;
  DrivenApp bob_;
  bool held_;
  int number_ = 0;
  QString stepName_;
};

std::optional<Options> parse(const QStringList& args) {
  Options o;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--out") && hasValue) o.out = args[++i];
    else if (a == QLatin1String("--server") && hasValue) o.server = args[++i];
    else if (a == QLatin1String("--app") && hasValue) o.app = args[++i];
    else if (a == QLatin1String("--xvfb")) o.xvfb = true;
    else if (a == QLatin1String("--no-held")) o.held = false;
    else return std::nullopt;
  }
  if (o.out.isEmpty()) return std::nullopt;
  return o;
}

}  // namespace two_apps

int main(int argc, char** argv) {
  using namespace two_apps;
  QCoreApplication app(argc, argv);
  const auto options = parse(QCoreApplication::arguments());
  if (!options) {
    std::fputs("usage: kivo_two_apps_session --out DIR [--server PATH] [--app PATH] [--xvfb] [--no-held]\n", stderr);
    return 2;
  }
  kivo::uitest::VirtualDisplay display;
  if (options->xvfb) {
    if (const std::string why = display.start(); !why.empty()) {
      std::fprintf(stdout, "SKIPPED: no display of its own: %s\n", why.c_str());
      return 77;
    }
  } else if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fputs("SKIPPED: no DISPLAY (give one, or --xvfb)\n", stdout);
    return 77;
  }
  // A fresh start: the folders of an earlier run go.
  for (const char* d : {"server", "ann", "bob"}) QDir(options->out + u'/' + QLatin1String(d)).removeRecursively();
  for (const QString& f : QDir(options->out).entryList({QStringLiteral("*.png"), QStringLiteral("*.log"), QStringLiteral("*.txt")}, QDir::Files))
    QFile::remove(options->out + u'/' + f);
  if (!QDir().mkpath(options->out)) {
    std::fprintf(stderr, "cannot make %s\n", qPrintable(options->out));
    return 2;
  }
  // The runtime folders (sockets) in a short path of their own.
  QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/kivo-two-apps-XXXXXX"));
  if (!runtime.isValid()) return 2;
  Session session(*options, runtime.path());
  return session.run();
}
