/*
 * Sends each request as a line of JSON over a local socket and runs a nested event loop until the
 * matching answer arrives. The named operations only pack their arguments into fields and go
 * through call(), which numbers the request and takes answer lines from a buffer kept between
 * calls. Giving up on an answer leaves the connection open, so it can still arrive during a later
 * call, where its id tells it apart. Until connect() has succeeded, calls fail at once.
 */
#include "testing/app_driver/driver_client.hpp"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kivo::driver {

namespace {

// Milliseconds on top of the request's own timeout, so the app can report that timeout before the
// client gives up.
constexpr int kAnswerMargin = 15000;

DriverAnswer failed(QString error) { return DriverAnswer{false, std::move(error), {}}; }

// Runs the event loop until the socket has news (bytes, a close, an error) or the deadline
// passes.
void runUntil(QLocalSocket& socket, const QDeadlineTimer& deadline) {
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
  // The clamp keeps a negative interval from the timer; with no time left the loop ends almost at
  // once.
  timer.start(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
  loop.exec();
}

void pause(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

QString DriverAnswer::text() const { return body.value(QStringLiteral("text")).toString(); }

// A missing or non-array "texts" gives an empty list; an element that is not a string becomes an
// empty one, so positions are kept.
QStringList DriverAnswer::texts() const {
  QStringList out;
  for (const QJsonValue& t : body.value(QStringLiteral("texts")).toArray()) out.append(t.toString());
  return out;
}

QJsonValue DriverAnswer::value() const { return body.value(QStringLiteral("value")); }

AppDriver::AppDriver(QString socketPath) : path_(std::move(socketPath)) {}

AppDriver::~AppDriver() = default;

bool AppDriver::connect(int timeoutMs) {
  disconnect();
  const QDeadlineTimer deadline(timeoutMs);
  while (true) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path_);
    // The deadline is looked at only after a failed try, so even a timeout of 0 makes one attempt.
    // Only a connected socket is moved into socket_.
    if (socket->waitForConnected(1000)) {
      socket_ = std::move(socket);
      lastError_.clear();
      return true;
    }
    lastError_ = QStringLiteral("cannot connect to %1: %2").arg(path_, socket->errorString());
    if (deadline.hasExpired()) return false;
    pause(100);
  }
}

bool AppDriver::connected() const { return socket_ && socket_->state() == QLocalSocket::ConnectedState; }

void AppDriver::disconnect() {
  if (socket_) socket_->abort();
  socket_.reset();
  // Half a line left from the old connection would otherwise be joined to the first answer of the
  // next one.
  buffer_.clear();
}

DriverAnswer AppDriver::call(const QString& op, QJsonObject fields, int answerMs) {
  if (!connected()) return failed(lastError_ = QStringLiteral("not connected to %1").arg(path_));
  // A request without a numeric "timeout", such as key, gets 30000 + 15000 = 45000 ms.
  if (answerMs < 0) {
    const QJsonValue t = fields.value(QStringLiteral("timeout"));
    answerMs = (t.isDouble() ? t.toInt() : kDefaultTimeout) + kAnswerMargin;
  }
  const qint64 id = nextId_++;
  // Inserted last, so "id" and "op" replace any fields of the same name from the caller.
  fields.insert(QStringLiteral("id"), id);
  fields.insert(QStringLiteral("op"), op);
  // Compact JSON escapes newlines inside strings, so the one appended here is the only one and
  // ends the request.
  socket_->write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
  socket_->flush();

  const QDeadlineTimer deadline(answerMs);
  while (true) {
    if (socket_->bytesAvailable() > 0) buffer_ += socket_->readAll();
    // Answers of earlier calls that gave up waiting are dropped.
    for (qsizetype nl = buffer_.indexOf('\n'); nl >= 0; nl = buffer_.indexOf('\n')) {
      const QByteArray line = buffer_.left(nl).trimmed();
      // Removed before parsing, so a line that cannot be read does not come back in the next call.
      buffer_.remove(0, nl + 1);
      if (line.isEmpty()) continue;
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (!doc.isObject()) return failed(lastError_ = QStringLiteral("unreadable answer to %1: %2").arg(op, QString::fromUtf8(line)));
      const QJsonObject body = doc.object();
      const QJsonValue answered = body.value(QStringLiteral("id"));
      // Only a different number is skipped; an answer without a numeric id is taken as this
      // call's.
      if (answered.isDouble() && answered.toInteger() != id) continue;
      DriverAnswer answer{body.value(QStringLiteral("ok")).toBool(), body.value(QStringLiteral("error")).toString(), body};
      // A failed answer thus always carries some error text.
      if (!answer.ok && answer.error.isEmpty()) answer.error = QStringLiteral("%1 failed without a reason").arg(op);
      lastError_ = answer.error;
      return answer;
    }
    // Checked after the buffer is drained, so an answer sent just before the app closed is still
    // returned.
    if (socket_->state() != QLocalSocket::ConnectedState) {
      return failed(lastError_ = QStringLiteral("the app closed the connection before answering %1").arg(op));
    }
    if (deadline.hasExpired()) {
      return failed(lastError_ = QStringLiteral("no answer to %1 within %2 ms").arg(op).arg(answerMs));
    }
    // Reached only with no complete line left, the socket connected and time remaining; the loop
    // wakes on new signals, not on bytes already waiting.
    runUntil(*socket_, deadline);
  }
}

// The timeout goes to the app and also sets the wait on this side: 5000 here lets call() wait up
// to 20000 ms.
DriverAnswer AppDriver::wait(const QString& name, int timeoutMs) {
  return call(QStringLiteral("wait"), {{QStringLiteral("name"), name}, {QStringLiteral("timeout"), timeoutMs}});
}

DriverAnswer AppDriver::tap(const QString& name, int timeoutMs) {
  return call(QStringLiteral("tap"), {{QStringLiteral("name"), name}, {QStringLiteral("timeout"), timeoutMs}});
}

DriverAnswer AppDriver::type(const QString& name, const QString& text, int timeoutMs) {
  return call(QStringLiteral("type"),
              {{QStringLiteral("name"), name}, {QStringLiteral("text"), text}, {QStringLiteral("timeout"), timeoutMs}});
}

DriverAnswer AppDriver::key(const QString& key) { return call(QStringLiteral("key"), {{QStringLiteral("key"), key}}); }

DriverAnswer AppDriver::text(const QString& name) { return call(QStringLiteral("text"), {{QStringLiteral("name"), name}}); }

DriverAnswer AppDriver::property(const QString& name, const QString& property) {
  return call(QStringLiteral("property"), {{QStringLiteral("name"), name}, {QStringLiteral("property"), property}});
}

DriverAnswer AppDriver::texts() { return call(QStringLiteral("texts")); }

DriverAnswer AppDriver::waitText(const QString& text, int timeoutMs) {
  return call(QStringLiteral("waitText"), {{QStringLiteral("text"), text}, {QStringLiteral("timeout"), timeoutMs}});
}

DriverAnswer AppDriver::password(const QString& password, int timeoutMs) {
  return call(QStringLiteral("password"), {{QStringLiteral("password"), password}, {QStringLiteral("timeout"), timeoutMs}});
}

// Paths are sent as given; a relative one is not resolved here.
DriverAnswer AppDriver::pickFiles(const QStringList& paths, int timeoutMs) {
  return call(QStringLiteral("pickFiles"),
              {{QStringLiteral("paths"), QJsonArray::fromStringList(paths)}, {QStringLiteral("timeout"), timeoutMs}});
}

DriverAnswer AppDriver::screenshot(const QString& path) {
  return call(QStringLiteral("screenshot"), {{QStringLiteral("path"), path}});
}

// If the connection closes before the answer line arrives, this counts as a failed call.
DriverAnswer AppDriver::quit() { return call(QStringLiteral("quit")); }

}  // namespace kivo::driver
