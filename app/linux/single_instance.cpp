/*
 * Decides whether a launch becomes the running instance or passes its URLs to the one that is, and
 * receives such URLs on the running side. claimInstance alternates between the socket (handOver)
 * and the file lock (InstanceLock::take) until one of them settles it. handOverFrame and
 * readHandOver are the two halves of one format and must change together. The launching side uses
 * blocking sockets with poll, while InstanceServer reads through Qt's event loop.
 */
#include "app/linux/single_instance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/linux/url_entries.hpp"

namespace kivo::shell {

namespace {

// Bounds each wait for the socket while sending, the wait for the answer, and on the server the
// life of a connection.
constexpr int kHandOverMs = 5000;
constexpr int kClaimRetryMs = 100;

void appendU32(QByteArray& out, quint32 v) {
  char b[4];
  qToBigEndian(v, b);
  out.append(b, 4);
}

// Waits until fd is ready for events; false on a timeout or an error.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & events);
}

}  // namespace

QString instanceSocketPath() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return dir + QStringLiteral("/kivo-instance.sock");
}

QString instanceLockPath(const QString& dataDir) {
  return dataDir.isEmpty() ? QString() : dataDir + QStringLiteral("/instance.lock");
}

LaunchArguments launchArguments(const QStringList& arguments, const QString& workingDir) {
  LaunchArguments out;
  for (const QString& argument : arguments) {
    if (argument.startsWith(QLatin1Char('-'))) continue;
    const QDir here(workingDir);
    const bool file = schemeOf(argument).isEmpty() || QFileInfo::exists(here.absoluteFilePath(argument));
    const QString url =
        file ? QUrl::fromLocalFile(QDir::cleanPath(here.absoluteFilePath(argument))).toString(QUrl::FullyEncoded) : argument;
    // The limit is on UTF-8 bytes, as in the frame, not on QString's length. With 256 URLs
    // accepted, the next is refused; refused keeps the text as it was typed, not the URL made from
    // it.
    if (quint32(out.urls.size()) >= kMaxUrls || quint32(url.toUtf8().size()) > kMaxUrlBytes) {
      out.refused.append(argument);
    } else {
      out.urls.append(url);
    }
  }
  return out;
}

InstanceLock InstanceLock::take(const QString& path) {
  if (path.isEmpty()) return InstanceLock(State::failed, -1, QStringLiteral("no data folder"));
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return InstanceLock(State::failed, -1, QStringLiteral("cannot make the folder of ") + path);
  // The lock belongs to the open file, not to the process, so a descriptor inherited by a started
  // program would keep it after this one ends; O_CLOEXEC prevents that.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock(State::failed, -1, path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock(State::held, fd, {});
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return InstanceLock(State::busy, -1, {});
  return InstanceLock(State::failed, -1, path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

// The source is left with -1, so its destructor does not close the descriptor and end the lock
// that has just moved here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = other.state_;
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::move(other.error_);
  }
  return *this;
}

// Closing the file ends the lock.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// One URL of six bytes gives 14 bytes: 00 00 00 01, 00 00 00 06, then the six. An empty list is
// still a frame, of four zero bytes, so a launch without URLs gets an answer too.
QByteArray handOverFrame(const QStringList& urls) {
  QByteArray out;
  appendU32(out, quint32(urls.size()));
  for (const QString& url : urls) {
    const QByteArray bytes = url.toUtf8();
    appendU32(out, quint32(bytes.size()));
    out.append(bytes);
  }
  return out;
}

// Parses from the start on each call, so the caller can simply retry with a longer buffer. None
// means that more bytes may complete the frame; an exception means that no further bytes can make
// it valid, and the connection can be dropped.
std::optional<QStringList> readHandOver(const QByteArray& bytes) {
  qsizetype at = 0;
  auto u32 = [&]() -> std::optional<quint32> {
    if (bytes.size() - at < 4) return std::nullopt;
    const quint32 v = qFromBigEndian<quint32>(bytes.constData() + at);
    at += 4;
    return v;
  };
  const auto count = u32();
  if (!count) return std::nullopt;
  if (*count > kMaxUrls) throw std::length_error("too many URLs");
  QStringList urls;
  for (quint32 i = 0; i < *count; ++i) {
    const auto length = u32();
    if (!length) return std::nullopt;
    // Checked before waiting for the bytes themselves, so an oversized length is turned down
    // without buffering its content.
    if (*length > kMaxUrlBytes) throw std::length_error("URL too long");
    if (bytes.size() - at < qsizetype(*length)) return std::nullopt;
    urls.append(QString::fromUtf8(bytes.constData() + at, qsizetype(*length)));
    at += qsizetype(*length);
  }
  if (at != bytes.size()) throw std::length_error("bytes after the URLs");
  return urls;
}

namespace {

// A socket connected to the path, or -1 when nobody listens there.
int connectTo(const QString& socketPath) {
  const QByteArray path = socketPath.toLocal8Bit();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused as well: the last byte of sun_path stays the zero set by the
  // initialiser and ends the path.
  if (size_t(path.size()) >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// noInstance also covers an instance that accepts the connection but does not answer with the byte
// 1 in time. The caller cannot tell the two apart here; claimInstance uses the lock for that.
HandOver handOver(const QString& socketPath, const QStringList& urls) {
  const int fd = connectTo(socketPath);
  if (fd < 0) return HandOver::noInstance;
  HandOver result = HandOver::noInstance;
  {
    const QByteArray frame = handOverFrame(urls);
    qsizetype sent = 0;
    while (sent < frame.size() && waitFor(fd, POLLOUT, kHandOverMs)) {
      // Without MSG_NOSIGNAL, a peer that has closed the connection would end this process with
      // SIGPIPE instead of making send fail.
      const ssize_t n = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    }
    char ack = 0;
    if (sent == frame.size() && waitFor(fd, POLLIN, kHandOverMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == 1)
      result = HandOver::delivered;
  }
  ::close(fd);
  return result;
}

// The hand-over comes first in each round, so a launch takes the lock only when nobody took its
// URLs. Only a busy lock is retried; a failed one also gives run, and the caller finds the state
// in lock. The deadline is checked after both attempts, so a waitMs of 0 still tries each once.
InstanceClaim claimInstance(const QString& socketPath, const QString& lockPath, const QStringList& urls, int waitMs) {
  const QDeadlineTimer deadline(waitMs);
  while (true) {
    if (handOver(socketPath, urls) == HandOver::delivered) return {InstanceClaim::Outcome::handedOver, std::nullopt};
    InstanceLock lock = InstanceLock::take(lockPath);
    if (lock.state() != InstanceLock::State::busy) return {InstanceClaim::Outcome::run, std::move(lock)};
    if (deadline.hasExpired()) return {InstanceClaim::Outcome::busy, std::nullopt};
    QThread::msleep(kClaimRetryMs);
  }
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() { server_.close(); }

bool InstanceServer::listen(const QString& socketPath) {
  // A socket file is someone else's only while an instance listens on it.
  if (const int fd = connectTo(socketPath); fd >= 0) {
    ::close(fd);
    return false;
  }
  // A socket file left behind by an ended instance would make listen fail because the address is
  // in use. It is removed only after the connection attempt above has failed.
  QLocalServer::removeServer(socketPath);
  return server_.listen(socketPath);
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
    // Started once and not renewed by arriving bytes, so a sender that trickles data is cut off as
    // well. The timer is the socket's child and goes with it.
    timer->start(kHandOverMs);
    auto buffer = std::make_shared<QByteArray>();
    auto read = [this, socket, buffer] {
      buffer->append(socket->readAll());
      std::optional<QStringList> urls;
      try {
        urls = readHandOver(*buffer);
      } catch (const std::length_error&) {
        socket->abort();
        return;
      }
      if (!urls) return;
      buffer->clear();
      const char ack = 1;
      socket->write(&ack, 1);
      socket->flush();
      socket->disconnectFromServer();
      // Emitted after the answer is sent, so the waiting launch does not depend on how long the
      // receivers of the signal take.
      Q_EMIT opened(*urls);
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes that arrived before readyRead was connected raise no new signal, so they are read
    // here.
    read();
  }
}

}  // namespace kivo::shell
