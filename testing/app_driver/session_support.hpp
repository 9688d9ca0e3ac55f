#pragma once
// What the scripted sessions over driven apps share: a failed check, timestamped lines,
// whole-file reads and writes, seeded contents, a polling wait that keeps the event loop
// running, and the local stand-in server as a child process.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>
#include <QThread>

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace kivo::driver::session {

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

}  // namespace kivo::driver::session
