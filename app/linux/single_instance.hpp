#pragma once
// One instance per user. The first keeps a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, user-only access); a later launch hands its URLs over that socket and
// exits, and the first opens them and comes to the front.
//
// The instance also holds an exclusive lock (flock) on a file in its data folder for as
// long as it runs, so that a second process never opens the same folder: a launch that
// finds the lock taken only hands over, waiting a while for the holder to answer, and ends
// when it does not (claimInstance).
//
// The hand-over: a u32 count, then each URL as a u32 length and its UTF-8 bytes (big
// endian), answered with the one byte 1 once taken. At most kMaxUrls URLs of kMaxUrlBytes
// each; a launch refuses what is beyond them itself (launchArguments), and the instance
// drops a connection that sends more or stalls.

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace kivo::shell {

inline constexpr quint32 kMaxUrls = 256;
inline constexpr quint32 kMaxUrlBytes = 64 * 1024;

// "<runtime folder>/kivo-instance.sock": $XDG_RUNTIME_DIR, else Qt's runtime location.
QString instanceSocketPath();

// "<data folder>/instance.lock"; empty without a data folder.
QString instanceLockPath(const QString& dataDir);

// What a launch hands over, from its command line: options (a leading "-") are the
// toolkit's; a text with a URL scheme is passed as it is, and any other text (or one that
// names an existing file) is a file, passed as the file URL of its absolute path taken
// from the launch's own working folder. The texts beyond the hand-over's limits are
// refused, in order.
struct LaunchArguments {
  QStringList urls;
  QStringList refused;
};
LaunchArguments launchArguments(const QStringList& arguments, const QString& workingDir);

// An exclusive lock on a file, held until destroyed; the file is made (and its folder)
// when missing.
class InstanceLock {
 public:
  enum class State { held, busy, failed };

  // Takes the lock without waiting: held, busy (another process holds it), or failed
  // (error() says why; also for an empty path).
  static InstanceLock take(const QString& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  State state() const { return state_; }
  const QString& error() const { return error_; }

 private:
  InstanceLock(State state, int fd, QString error) : state_(state), fd_(fd), error_(std::move(error)) {}

  State state_;
  int fd_;
  QString error_;
};

enum class HandOver { delivered, noInstance };

inline constexpr int kClaimWaitMs = 10000;

// Hands the URLs (possibly none) to a running instance; noInstance when none answers.
// Plain sockets: it runs before the application object exists.
HandOver handOver(const QString& socketPath, const QStringList& urls);

// How a launch goes on: as the instance (run, holding the lock unless it failed), or ended
// because the running instance took its URLs (handedOver) or holds the lock without
// taking them (busy).
struct InstanceClaim {
  enum class Outcome { run, handedOver, busy };
  Outcome outcome;
  std::optional<InstanceLock> lock;
};

// Hands the URLs over; when nobody takes them, takes the lock. While another process holds
// it, tries both again until waitMs have passed (an instance that is starting or busy
// answers late; one that has ended frees the lock).
InstanceClaim claimInstance(const QString& socketPath, const QString& lockPath, const QStringList& urls,
                            int waitMs = kClaimWaitMs);

// The frame of a hand-over, and its reading: none until complete; throws on a frame that
// breaks the limits.
QByteArray handOverFrame(const QStringList& urls);
std::optional<QStringList> readHandOver(const QByteArray& bytes);

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;

  // Listens at the path, taking over a socket file no instance answers on; false when it
  // cannot.
  bool listen(const QString& socketPath);

 Q_SIGNALS:
  // A later launch handed these over (possibly none: it only asks to come to the front).
  void opened(const QStringList& urls);

 private:
  void accept();

  QLocalServer server_;
};

}  // namespace kivo::shell
