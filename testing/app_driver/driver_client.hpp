#pragma once
// The client of a driven app (kivo-driven): one connection to its driver's socket and
// synchronous calls, one JSON line each way (the protocol is described in
// driven/driver_server.hpp). A call waits for its answer while a local event loop runs, so
// the caller's other Qt objects (child processes, timers) keep working; it needs a
// QCoreApplication.
//
// A call never throws: a failed one answers ok false with the app's error text, or the
// client's own ("not connected", no answer in time, the connection closed); the whole
// answer the app sent is kept.

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QString>
#include <QStringList>

#include <memory>

namespace kivo::driver {

struct DriverAnswer {
  bool ok = false;
  QString error;
  // The answer as the app sent it; empty when none came.
  QJsonObject body;

  explicit operator bool() const { return ok; }
  // The answer's "text" (text), "texts" (texts) and "value" (property).
  QString text() const;
  QStringList texts() const;
  QJsonValue value() const;
};

class AppDriver {
 public:
  static constexpr int kDefaultTimeout = 30000;

  explicit AppDriver(QString socketPath);
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Connects, trying again until the app listens or timeoutMs has passed; false with
  // lastError() when it never did.
  bool connect(int timeoutMs = kDefaultTimeout);
  bool connected() const;
  void disconnect();
  const QString& socketPath() const { return path_; }
  const QString& lastError() const { return lastError_; }

  // One request {"id":N,"op":op,...fields}; waits for its answer up to answerMs (none:
  // the request's "timeout", else kDefaultTimeout, plus a margin for the app to answer).
  DriverAnswer call(const QString& op, QJsonObject fields = {}, int answerMs = -1);

  DriverAnswer wait(const QString& name, int timeoutMs = kDefaultTimeout);
  DriverAnswer tap(const QString& name, int timeoutMs = kDefaultTimeout);
  DriverAnswer type(const QString& name, const QString& text, int timeoutMs = kDefaultTimeout);
  DriverAnswer key(const QString& key);
  DriverAnswer text(const QString& name);
  DriverAnswer property(const QString& name, const QString& property);
  DriverAnswer texts();
  DriverAnswer waitText(const QString& text, int timeoutMs = kDefaultTimeout);
  DriverAnswer password(const QString& password, int timeoutMs = kDefaultTimeout);
  DriverAnswer pickFiles(const QStringList& paths, int timeoutMs = kDefaultTimeout);
  DriverAnswer screenshot(const QString& path);
  DriverAnswer quit();

 private:
  QString path_;
  std::unique_ptr<QLocalSocket> socket_;
  QByteArray buffer_;
  qint64 nextId_ = 1;
  QString lastError_;
};

}  // namespace kivo::driver
