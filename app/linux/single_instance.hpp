#pragma once
// One instance per user. The first keeps a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, user-only access); a later launch hands its URLs over that socket and
// exits, and the first opens them and comes to the front.
//
// The hand-over: a u32 count, then each URL as a u32 length and its UTF-8 bytes (big
// endian), answered with the one byte 1 once taken. At most kMaxUrls URLs of kMaxUrlBytes
// each; a connection that sends more or stalls is dropped.

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::shell {

inline constexpr quint32 kMaxUrls = 256;
inline constexpr quint32 kMaxUrlBytes = 64 * 1024;

// "<runtime folder>/kivo-instance.sock": $XDG_RUNTIME_DIR, else Qt's runtime location.
QString instanceSocketPath();

enum class HandOver { delivered, noInstance };

// Hands the URLs (possibly none) to a running instance; noInstance when none answers.
// Plain sockets: it runs before the application object exists.
HandOver handOver(const QString& socketPath, const QStringList& urls);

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
