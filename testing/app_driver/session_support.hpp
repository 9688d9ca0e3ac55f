#pragma once
// What the scripted sessions over driven apps share: a failed check, timestamped lines,
// whole-file reads and writes, seeded contents, a polling wait that keeps the event loop
// running, the local stand-in server as a child process, and one driven app with folders
// of its own (home, Downloads, config, data with the file vault's marker, cache, runtime)
// and the calls of its driver.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QProcess>
#include <QTextStream>
#include <QThread>

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "testing/app_driver/driver_client.hpp"

namespace kivo::driver::session {

// How long a step waits for what it asks of an app.
inline constexpr int kStepTimeout = 90000;

// A check that did not hold: the step fails with this text.
struct Failure : std::runtime_error {
  explicit Failure(const QString& what) : std::runtime_error(what.toStdString()) {}
};

inline void say(const QString& line) {
  QTextStream(stdout) << QDateTime::currentDateTimeUtc().toString(QStringLiteral("hh:mm:ss.zzz")) << ' ' << line
                      << Qt::endl;
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline std::optional<QByteArray> readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// Contents that differ per seed and per position.
inline QByteArray contents(int seed, qsizetype size) {
  QByteArray out(size, Qt::Uninitialized);
  quint32 x = 2463534242u + quint32(seed) * 7919u;
  for (qsizetype i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x & 0xff);
  }
  return out;
}

// Waits for cond, asked again after each poll; false at the deadline.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs, const std::function<void()>& poll = {}) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (cond()) return true;
    if (t.elapsed() > timeoutMs) return false;
    if (poll) poll();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(100);
  }
}

// kivo_local_server in a folder of its own, its output in a log; stopped when it goes.
class Server {
 public:
  Server(QString program, QString dir, QString log) : program_(std::move(program)), dir_(std::move(dir)), log_(std::move(log)) {}
  ~Server() { (void)stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  QString ca() const { return dir_ + QStringLiteral("/ca.pem"); }
  QString reports() const { return dir_ + QStringLiteral("/reports.log"); }

  // Started and its ready file written.
  void start() {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(log_, QIODevice::Append);
    process_.start(program_, {QStringLiteral("--dir"), dir_});
    if (!process_.waitForStarted(10000)) throw Failure(QStringLiteral("the local server did not start: ") + process_.errorString());
    const bool ready = waitUntil(
        [&] { return process_.state() == QProcess::NotRunning || QFile::exists(dir_ + QStringLiteral("/ready")); }, 30000);
    if (process_.state() == QProcess::NotRunning)
      throw Failure(QStringLiteral("the local server ended at start (see ") + log_ + u')');
    if (!ready) throw Failure(QStringLiteral("the local server wrote no ready file in ") + dir_);
  }

  // SIGTERM; its exit code, or none when it did not end.
  std::optional<int> stop() {
    if (process_.state() == QProcess::NotRunning) return std::nullopt;
    ::kill(pid_t(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(20000)) {
      process_.kill();
      process_.waitForFinished(5000);
      return std::nullopt;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  QString program_;
  QString dir_;
  QString log_;
  QProcess process_;
};

// One app: its folders under root, its process and its driver connection.
class DrivenApp {
 public:
  DrivenApp(QString name, QString root, QString runtime, QString program, QProcessEnvironment base, QString password)
      : name_(std::move(name)),
        root_(std::move(root)),
        runtime_(std::move(runtime)),
        program_(std::move(program)),
        password_(std::move(password)) {
    home_ = root_ + QStringLiteral("/home");
    downloads_ = home_ + QStringLiteral("/Downloads");
    const QString config = root_ + QStringLiteral("/config");
    const QString data = root_ + QStringLiteral("/data");
    for (const QString& d : {home_, downloads_, config, data, root_ + QStringLiteral("/cache"), runtime_})
      QDir().mkpath(d);
    QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(config + QStringLiteral("/user-dirs.dirs"),
              QByteArrayLiteral("XDG_DOWNLOAD_DIR=\"") + downloads_.toUtf8() + QByteArrayLiteral("\"\n"));
    // The key vault in files (no keyring on this session).
    const QString vault = data + QStringLiteral("/app.kivo/platform-keys");
    QDir().mkpath(vault);
    QFile::setPermissions(vault, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(vault + QStringLiteral("/vault-in-use"), QByteArrayLiteral("file"));

    env_ = base;
    env_.insert(QStringLiteral("HOME"), home_);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env_.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), root_ + QStringLiteral("/cache"));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    env_.insert(QStringLiteral("KIVO_DRIVER_SOCKET"), socket());
    env_.insert(QStringLiteral("KIVO_DRIVER_PASSWORD"), password_);
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No session bus: nothing of the desktop's is reached.
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + runtime_ + QStringLiteral("/no-bus"));
    env_.remove(QStringLiteral("QT_QUICK_BACKEND"));
  }
  ~DrivenApp() { kill(); }
  DrivenApp(const DrivenApp&) = delete;
  DrivenApp& operator=(const DrivenApp&) = delete;

  const QString& name() const { return name_; }
  QString saveFolder() const { return downloads_ + QStringLiteral("/Kivo"); }
  QString socket() const { return runtime_ + QStringLiteral("/driver.sock"); }
  QString log() const { return QFileInfo(root_).absolutePath() + u'/' + name_ + QStringLiteral(".log"); }
  bool running() const { return process_ && process_->state() != QProcess::NotRunning; }
  void setServerCa(const QString& ca) { env_.insert(QStringLiteral("SSL_CERT_FILE"), ca); }
  void setDisplay(const QString& display) { env_.insert(QStringLiteral("DISPLAY"), display); }
  void setEnvironment(const QString& name, const QString& value) { env_.insert(name, value); }

  // Started and its driver answering.
  void start() {
    if (running()) throw Failure(name_ + QStringLiteral("'s app is already running"));
    QFile::remove(socket());
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(env_);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(log(), QIODevice::Append);
    process_->start(program_, {});
    if (!process_->waitForStarted(10000)) throw Failure(name_ + QStringLiteral("'s app did not start: ") + process_->errorString());
    driver_ = std::make_unique<kivo::driver::AppDriver>(socket());
    const bool connected = waitUntil([&] { return !running() || driver_->connect(1000); }, 60000);
    if (!running()) throw Failure(name_ + QStringLiteral("'s app ended at start (see ") + log() + u')');
    if (!connected) throw Failure(name_ + QStringLiteral("'s driver did not answer on ") + socket());
  }

  // Another start with the same environment and these arguments (the second instance);
  // its exit code, or none when it did not end in time.
  std::optional<int> runOnce(const QStringList& arguments, int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputFile(log(), QIODevice::Append);
    p.start(program_, arguments);
    if (!p.waitForStarted(10000)) return std::nullopt;
    if (!p.waitForFinished(timeoutMs)) {
      p.kill();
      p.waitForFinished(5000);
      return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit) return -1;
    return p.exitCode();
  }

  // The shell's own quit; the process ends by itself.
  void quit() {
    if (!running()) throw Failure(name_ + QStringLiteral("'s app is not running"));
    (void)call(QStringLiteral("quit"), {}, 30000);
    if (!process_->waitForFinished(60000)) throw Failure(name_ + QStringLiteral("'s app did not end after quit"));
    driver_.reset();
    if (process_->exitStatus() != QProcess::NormalExit || process_->exitCode() != 0)
      throw Failure(name_ + QStringLiteral("'s app ended with ") + QString::number(process_->exitCode()) +
                    QStringLiteral(" after quit"));
  }

  void kill() {
    driver_.reset();
    if (!running()) return;
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
      process_->kill();
      process_->waitForFinished(5000);
    }
  }

  // One request; the answer, or the failure's text.
  kivo::driver::DriverAnswer ask(const QString& op, QJsonObject args, int timeoutMs) {
    if (!driver_ || !running()) {
      kivo::driver::DriverAnswer none;
      none.error = name_ + QStringLiteral("'s app is not running");
      return none;
    }
    return driver_->call(op, std::move(args), timeoutMs);
  }
  QJsonObject call(const QString& op, QJsonObject args, int timeoutMs = kStepTimeout) {
    auto answer = ask(op, std::move(args), timeoutMs + 5000);
    if (!answer.ok) throw Failure(name_ + u' ' + op + QStringLiteral(": ") + answer.error);
    return answer.body;
  }

  // Answers the password prompt when one is up.
  bool answerPrompt() {
    if (!driver_ || !running()) return false;
    auto answer = ask(QStringLiteral("password"), QJsonObject{{QStringLiteral("password"), password_},
                                                               {QStringLiteral("timeout"), 0}},
                      5000);
    if (answer.ok) say(name_ + QStringLiteral(": answered a password prompt"));
    return answer.ok;
  }

  QStringList texts() {
    auto answer = ask(QStringLiteral("texts"), {}, 10000);
    return answer.texts();
  }

  // The item's shown, within timeoutMs (one poll).
  bool shown(const QString& item, int timeoutMs = 300) {
    return ask(QStringLiteral("wait"), QJsonObject{{QStringLiteral("name"), item}, {QStringLiteral("timeout"), timeoutMs}},
               timeoutMs + 5000)
        .ok;
  }
  bool hasText(const QString& text, int timeoutMs = 300) {
    return ask(QStringLiteral("waitText"),
               QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("timeout"), timeoutMs}}, timeoutMs + 5000)
        .ok;
  }
  QString textOf(const QString& item) {
    return ask(QStringLiteral("text"), QJsonObject{{QStringLiteral("name"), item}}, 10000).text();
  }

  void tap(const QString& item) { (void)call(QStringLiteral("tap"), QJsonObject{{QStringLiteral("name"), item}}); }
  void type(const QString& item, const QString& text) {
    (void)call(QStringLiteral("type"), QJsonObject{{QStringLiteral("name"), item}, {QStringLiteral("text"), text}});
  }
  bool screenshot(const QString& path) {
    return ask(QStringLiteral("screenshot"), QJsonObject{{QStringLiteral("path"), path}}, 20000).ok;
  }

 private:
  QString name_;
  QString root_;
  QString runtime_;
  QString program_;
  QString password_;
  QString home_;
  QString downloads_;
  QProcessEnvironment env_;
  std::unique_ptr<QProcess> process_;
  std::unique_ptr<kivo::driver::AppDriver> driver_;
};

}  // namespace kivo::driver::session
