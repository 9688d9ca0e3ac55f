#pragma once
// Where the files of each send came from, kept so that the core can read them again long
// after the pick: when a send resumes after a restart, when its leaves are served later
// and when it is sent again. A sandboxed app reads a picked file only while it holds
// access, which ends when the app quits; so every send records a security-scoped bookmark
// of each source file, and the next start resolves them all before the engine starts.
//
// Records are keyed by the transfer id, or by pendingKey(at) for a send that waits for
// Wi-Fi (app/state/pending_sends.hpp). They live in "kivo.send_sources" as a JSON object
// from key to {"at": milliseconds since the Unix epoch, "f": [{"p": path, "b": bookmark}]}
// ("b" left out when there is none); the key goes when no record is left. The map is read
// once, on first use, and every change rewrites the whole key. Records keep the order they
// were written in; a loaded map, whose JSON object carries no order, is ordered by "at".
//
// Bookmarks are made and resolved only with the macOS or the iOS flag set; this desktop
// build takes the macOS way, through its shell. Everything runs on the UI thread.

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "app/engine/send_observer.hpp"
#include "app/engine/transfer_list.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/platform/platform_info.hpp"

namespace kivo::ui {

inline constexpr QLatin1String kSendSourcesKey{"kivo.send_sources"};

struct SourceRef {
  QString p{};                 // the path
  std::optional<QString> b{};  // the base64 bookmark

  bool operator==(const SourceRef&) const = default;
};

struct SendSourceRecord {
  qint64 at = 0;             // when it was recorded, milliseconds since the Unix epoch
  QList<SourceRef> files{};  // in the order of the send

  bool operator==(const SendSourceRecord&) const = default;
};

struct SendSourceEntry {
  QString key{};
  SendSourceRecord record{};

  bool operator==(const SendSourceEntry&) const = default;
};

class SendSources final : public SendObserver, public std::enable_shared_from_this<SendSources> {
 public:
  // A record whose transfer is unknown, or a pending record whose send is gone, is kept
  // this long after it was written.
  static constexpr qint64 kUnusedLifeMs = 600'000;

  // platform outlives this object. A call in flight keeps the object when it is owned by
  // a shared_ptr.
  SendSources(std::shared_ptr<QSettings> prefs, KivoPlatform& platform, bool macOS, bool iOS,
              Clock clock = systemClockNow);
  // This build's: the macOS way (bookmarks through the shell), not iOS, the system clock.
  static std::shared_ptr<SendSources> forThisBuild(std::shared_ptr<QSettings> prefs, KivoPlatform& platform);

  // "pending:" followed by the time in milliseconds since the Unix epoch.
  static QString pendingKey(const QDateTime& time);

  // Records the sources of a send under key, replacing an earlier record of that key:
  // each path with the bookmark some record already holds for it (the later record's,
  // even when that is none), else the shell's "bookmark" (none when it gives none); with
  // bookmarks off, none. Saves. What the shell's call throws passes on.
  QCoro::Task<void> record(QString key, QStringList paths);
  // record() under the transfer id; a failure only writes
  // "Kivo: could not record send sources (<type>)".
  QCoro::Task<void> sent(QString transferId, QStringList paths) override;
  // recordAgain(), failures written as in sent().
  QCoro::Task<void> sentAgain(QString oldId, QString newId) override;
  // When oldId has a record, its files are recorded under newId as of now, and saved.
  void recordAgain(const QString& oldId, const QString& newId);
  // Removes the key's record and saves, when there is one.
  void forget(const QString& key);

  // Removes the records no transfer can use, given the transfer list and the keys of the
  // sends that wait for Wi-Fi: a pending record not among those keys, or a transfer's
  // record whose transfer is not in the list, once older than kUnusedLifeMs; a record of a
  // finished transfer that cannot be sent again at once. Saves when one went. Not on
  // macOS, the shell then gets "pruneCopies" with the paths still recorded ("keep") and
  // those of the removed records that are not among them ("release").
  QCoro::Task<void> prune(TransferList transfers, QSet<QString> pendingKeys);

  // Resolves every distinct bookmark of all records once, in record order, so the shell
  // holds access to those files for the rest of the process; gives how many resolved.
  // 0 at once with bookmarks off. What the shell's call throws passes on.
  QCoro::Task<int> restoreAccess();

  // The records in their order; the first call loads them.
  const QList<SendSourceEntry>& records();
  std::optional<SendSourceRecord> recordOf(const QString& key);

 private:
  bool bookmarks() const { return macOS_ || iOS_; }
  qint64 nowMs() const { return clock_().toMSecsSinceEpoch(); }
  void load();
  void save();
  void put(const QString& key, SendSourceRecord record);

  std::shared_ptr<QSettings> prefs_;
  KivoPlatform& platform_;
  const bool macOS_;
  const bool iOS_;
  Clock clock_;
  bool loaded_ = false;
  QList<SendSourceEntry> entries_;
};

}  // namespace kivo::ui
