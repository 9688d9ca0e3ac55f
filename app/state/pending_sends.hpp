#pragma once
// Sends that wait for Wi-Fi: a send the user chose to delay while on a metered network is
// stored in "kivo.pending_sends" (a JSON list, removed when empty) with its sources
// recorded under SendSources::pendingKey(at), and sent once the network is no longer
// metered. Everything runs on the UI thread.

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "app/engine/engine_error.hpp"

namespace kivo::ui {

class SendSources;
class TransfersRepository;

inline constexpr QLatin1String kPendingSendsKey{"kivo.pending_sends"};

struct PendingSend {
  QString peer{};  // username
  QStringList paths{};
  QStringList names{};                     // the name each file is sent under
  QList<std::optional<QString>> sendAs{};  // per file its new name, or none
  qint64 total = 0;                        // bytes
  std::optional<QString> note{};
  std::optional<QString> album{};  // album id
  QDateTime at{};                  // local time

  // Over peer, paths, note and at only.
  bool operator==(const PendingSend& o) const {
    return peer == o.peer && paths == o.paths && note == o.note && at == o.at;
  }

  // {"peer", "paths", "names", "sendAs", "total", "note", "album", "at"} in that order,
  // "at" in whole milliseconds since the Unix epoch.
  QString toJson() const;
  // None unless the value is an object with a text "peer" and a "paths" list that is not
  // empty. Paths and names that are not texts become their JSON text; "names" and
  // "sendAs" that are not lists give empty lists and sendAs elements that are not texts
  // none; "total" and "at" are the integer or 0, "note" and "album" the text or none.
  static std::optional<PendingSend> fromJson(const QJsonValue& value);
};
size_t qHash(const PendingSend& send, size_t seed = 0);

// The waiting sends of one engine scope. Build it once the scope's state has loaded
// (EngineScope::ready), with that state's metered flag, and pass every change of the flag
// to setMetered(): before the first snapshot the state reads "not metered" whatever the
// network is.
//
// Built: loads the list (absent, unreadable or not a list: empty; elements fromJson drops
// are left out) and, when it is not empty and the network is not metered, starts a flush
// right after the build.
//
// flush(), one at a time (a call while one runs returns at once): with an empty list or a
// metered network (read once, at its start) nothing happens. Otherwise each waiting send,
// in order, goes to the transfers repository:
// - it stays, with its pending record, on an EngineError that a later try may not meet:
//   engineNotRunning, networkUnavailable, shutDown, serverUnreachable, rateLimited,
//   serverError, internal, keyUnavailable and unlockCancelled;
// - it leaves the list and its pending record is forgotten on success, and on any other
//   EngineError, which is also signalled as dropped(send, error);
// - any other failure ends the flush at once: the sends handled before it leave the list
//   (so that none goes twice), the failing one and those after it stay, and the failure
//   passes on (a flush started here only writes "Kivo: sending the waiting sends failed
//   (<type>)").
// The new list is the sends kept followed by those added while the flush ran.
class PendingSends : public QObject {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool flushing READ flushing NOTIFY flushingChanged)

 public:
  // metered: the network's metered flag now; setMetered() follows it.
  PendingSends(std::shared_ptr<QSettings> prefs, std::shared_ptr<SendSources> sources,
               std::shared_ptr<TransfersRepository> transfers, bool metered, QObject* parent = nullptr);
  ~PendingSends() override;

  const QList<PendingSend>& sends() const { return sends_; }
  int count() const { return static_cast<int>(sends_.size()); }
  bool flushing() const { return flushing_; }
  bool metered() const { return metered_; }

  // A change of the metered flag to false starts a flush.
  void setMetered(bool metered);

  // Records the send's sources under its pending key, then appends it and saves. A failure
  // of the recording passes on, and the send is not queued.
  QCoro::Task<void> add(PendingSend send);
  QCoro::Task<void> flush();

  // The engine errors that keep a waiting send.
  static bool keepsSend(EngineErrorCode code);

 Q_SIGNALS:
  void changed();
  void flushingChanged();
  // A waiting send left the list because the engine refused it; the conversation shows
  // errorSentence of the error's message.
  void dropped(const kivo::ui::PendingSend& send, const kivo::ui::EngineError& error);

 private:
  void startFlush();
  void setFlushing(bool flushing);
  // The state becomes list at once; then the key is written (removed when empty).
  void save(QList<PendingSend> list);
  // kept, then the sends of the state that are not among waiting (added during a flush).
  QList<PendingSend> merged(QList<PendingSend> kept, const QList<PendingSend>& waiting) const;

  std::shared_ptr<QSettings> prefs_;
  std::shared_ptr<SendSources> sources_;
  std::shared_ptr<TransfersRepository> transfers_;
  bool metered_ = false;
  bool flushing_ = false;
  QList<PendingSend> sends_;
};

}  // namespace kivo::ui
