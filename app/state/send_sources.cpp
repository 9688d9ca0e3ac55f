/*
 * Keeps records of the files behind each send in memory and mirrors them to one preference as JSON
 * text. The methods that read or change the list call load() first, directly or through
 * recordOf(), and changes end in save(), which writes the list whole. record() may suspend while
 * the platform makes bookmarks, so other calls can change the list before it puts its own record.
 * prune() does the reverse: it changes and saves first, then calls the platform.
 */
#include "app/state/send_sources.hpp"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <utility>

#include "app/platform/platform_keys_channel.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/state/settings.hpp"

namespace kivo::ui {

namespace send_sources_form {
namespace {

// Assembled as text because a QJsonObject would sort its members by name. A path "/a" without a
// bookmark gives {"p":"/a"}.
QString refText(const SourceRef& ref) {
  QList<std::pair<QString, QString>> members{{QStringLiteral("p"), json_text::of(ref.p)}};
  if (ref.b) members.append({QStringLiteral("b"), json_text::of(*ref.b)});
  return json_text::object(members);
}

QString recordText(const SendSourceRecord& record) {
  QStringList files;
  files.reserve(record.files.size());
  for (const auto& f : record.files) files.append(refText(f));
  return json_text::object(
      {{QStringLiteral("at"), json_text::of(record.at)}, {QStringLiteral("f"), json_text::list(files)}});
}

// An entry counts when its value is an object whose "f" is a list; its files are the
// objects of "f" with a text "p" that is not empty.
std::optional<SendSourceRecord> recordOf(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue files = o.value(QLatin1String("f"));
  if (!files.isArray()) return std::nullopt;
  SendSourceRecord record;
  // A time that is missing or not whole becomes 0, so the record sorts first and counts as old in
  // prune().
  record.at = json_text::integer(o.value(QLatin1String("at"))).value_or(0);
  for (const QJsonValue& f : files.toArray()) {
    if (!f.isObject()) continue;
    const QJsonObject ref = f.toObject();
    const QJsonValue p = ref.value(QLatin1String("p"));
    if (!p.isString() || p.toString().isEmpty()) continue;
    const QJsonValue b = ref.value(QLatin1String("b"));
    // A "b" that is not text costs only the bookmark; the path stays.
    record.files.append(SourceRef{p.toString(), b.isString() ? std::optional(b.toString()) : std::nullopt});
  }
  return record;
}

// Each path once, in first-seen order.
QStringList distinct(const QStringList& paths) {
  QStringList out;
  QSet<QString> seen;
  for (const auto& p : paths)
    if (!seen.contains(p)) {
      seen.insert(p);
      out.append(p);
    }
  return out;
}

}  // namespace
}  // namespace send_sources_form

SendSources::SendSources(std::shared_ptr<QSettings> prefs, KivoPlatform& platform, bool macOS, bool iOS, Clock clock)
    : prefs_(std::move(prefs)), platform_(platform), macOS_(macOS), iOS_(iOS), clock_(std::move(clock)) {}

std::shared_ptr<SendSources> SendSources::forThisBuild(std::shared_ptr<QSettings> prefs, KivoPlatform& platform) {
  // With macOS set and iOS not, bookmarks() is true and prune() ends before it reaches
  // pruneCopies().
  return std::make_shared<SendSources>(std::move(prefs), platform, true, false);
}

QString SendSources::pendingKey(const QDateTime& time) {
  // The milliseconds name an instant, so the same moment in two time zones gives one key: 1.5
  // seconds after the epoch is "pending:1500".
  return QStringLiteral("pending:") + QString::number(time.toMSecsSinceEpoch());
}

void SendSources::load() {
  // The flag is set before anything is read, so an absent or unreadable value also counts as
  // loaded and is not tried again.
  if (std::exchange(loaded_, true)) return;
  const QVariant stored = prefs_->value(kSendSourcesKey);
  if (!stored.isValid()) return;
  const auto value = json_text::parse(stored.toString());
  if (!value || !value->isObject()) return;
  const QJsonObject map = value->toObject();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (auto record = send_sources_form::recordOf(it.value())) entries_.append({it.key(), std::move(*record)});
  // The JSON object iterates by key; the stable sort keeps that key order among records with equal
  // times.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const SendSourceEntry& a, const SendSourceEntry& b) { return a.record.at < b.record.at; });
}

void SendSources::save() {
  if (entries_.isEmpty()) {
    removePreference(*prefs_, kSendSourcesKey);
    return;
  }
  QList<std::pair<QString, QString>> members;
  members.reserve(entries_.size());
  for (const auto& e : std::as_const(entries_)) members.append({e.key, send_sources_form::recordText(e.record)});
  writePreference(*prefs_, kSendSourcesKey, json_text::object(members));
}

const QList<SendSourceEntry>& SendSources::records() {
  load();
  return entries_;
}

std::optional<SendSourceRecord> SendSources::recordOf(const QString& key) {
  load();
  for (const auto& e : std::as_const(entries_))
    if (e.key == key) return e.record;
  return std::nullopt;
}

// Replaces a record in its place, or appends a new one.
void SendSources::put(const QString& key, SendSourceRecord record) {
  for (auto& e : entries_)
    if (e.key == key) {
      // The entry keeps its position although its time is newer; the next run's load() sorts it by
      // that time.
      e.record = std::move(record);
      return;
    }
  entries_.append({key, std::move(record)});
}

QCoro::Task<void> SendSources::record(QString key, QStringList paths) {
  // Held in the coroutine frame, this keeps the object alive across the suspensions below. It is
  // empty when no shared_ptr owns the object, and then the caller must keep it alive.
  const auto keep = weak_from_this().lock();
  load();
  // The bookmark each path already has; a later record's counts, even when it is none.
  QHash<QString, std::optional<QString>> known;
  for (const auto& e : std::as_const(entries_))
    for (const auto& f : e.record.files) known.insert(f.p, f.b);
  const bool withBookmarks = bookmarks();
  KivoPlatform& platform = platform_;
  QList<SourceRef> files;
  files.reserve(paths.size());
  for (const auto& path : std::as_const(paths)) {
    std::optional<QString> bookmark;
    if (withBookmarks) {
      const auto it = known.constFind(path);
      // A path known only without a bookmark is asked for again. If an earlier record has bookmark
      // x for a path and a later one has none, known holds none, so x is not reused and the
      // platform is asked.
      if (it != known.constEnd() && it->has_value()) {
        bookmark = *it;
      } else {
        auto ask = platform.bookmark(path);
        bookmark = co_await ask;
      }
    }
    files.append(SourceRef{path, std::move(bookmark)});
  }
  // Nothing is put until every bookmark has been answered, so a call that throws leaves the list
  // and the store as they were. The time is that of the end of the recording, not its start.
  put(key, SendSourceRecord{nowMs(), std::move(files)});
  save();
}

QCoro::Task<void> SendSources::sent(QString transferId, QStringList paths) {
  const auto keep = weak_from_this().lock();
  try {
    auto task = record(std::move(transferId), std::move(paths));
    // Awaited inside the try, so that a failure raised after a suspension is caught here as well.
    co_await task;
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: could not record send sources (" << currentExceptionTypeName() << ")";
  }
}

QCoro::Task<void> SendSources::sentAgain(QString oldId, QString newId) {
  try {
    recordAgain(oldId, newId);
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: could not record send sources (" << currentExceptionTypeName() << ")";
  }
  // Nothing here suspends; co_return makes this a coroutine, as the returned Task requires.
  co_return;
}

void SendSources::recordAgain(const QString& oldId, const QString& newId) {
  // This is a copy, so put() may grow the list without disturbing the files read from it.
  const auto old = recordOf(oldId);
  if (!old) return;
  // The new time starts a fresh kUnusedLifeMs for the new id. The old record stays until prune()
  // or forget() removes it.
  put(newId, SendSourceRecord{nowMs(), old->files});
  save();
}

void SendSources::forget(const QString& key) {
  load();
  const auto n = entries_.removeIf([&](const SendSourceEntry& e) { return e.key == key; });
  if (n > 0) save();
}

QCoro::Task<void> SendSources::prune(TransferList transfers, QSet<QString> pendingKeys) {
  const auto keep = weak_from_this().lock();
  load();
  // The pointers lead into transfers, which the coroutine frame owns, and are used only before the
  // first suspension.
  QHash<QString, const Transfer*> byId;
  byId.reserve(transfers.size());
  for (const auto& t : transfers) byId.insert(t.id, &t);
  const qint64 now = nowMs();

  QStringList released;
  const auto removed = entries_.removeIf([&](const SendSourceEntry& e) {
    // The limit itself is not yet old: a record written at 1,000,000 stays at 1,600,000 and is old
    // from 1,600,001. If the clock was set back, the difference is negative and the record stays.
    const bool old = now - e.record.at > kUnusedLifeMs;
    bool drop = false;
    if (e.key.startsWith(QLatin1String("pending:"))) {
      drop = !pendingKeys.contains(e.key) && old;
    } else if (const Transfer* t = byId.value(e.key)) {
      // Age plays no part for a listed transfer: one that is unfinished or can be sent again keeps
      // its record however old it is.
      drop = isFinished(t->status.phase) && !t->canSendAgain;
    } else {
      // The waiting time covers a transfer that the given list does not show yet.
      drop = old;
    }
    if (drop)
      for (const auto& f : e.record.files) released.append(f.p);
    return drop;
  });
  // Saved before the platform call, so a failure there does not bring the removed records back.
  if (removed > 0) save();
  if (macOS_) co_return;

  QStringList kept;
  for (const auto& e : std::as_const(entries_))
    for (const auto& f : e.record.files) kept.append(f.p);
  kept = send_sources_form::distinct(kept);
  const QSet<QString> keptSet(kept.begin(), kept.end());
  QStringList release;
  // Several records can name one file, as after recordAgain(). If the removed records hold a and b
  // and a remaining one holds b, only a is released.
  for (const auto& p : send_sources_form::distinct(released))
    if (!keptSet.contains(p)) release.append(p);
  KivoPlatform& platform = platform_;
  auto call = platform.pruneCopies(std::move(kept), std::move(release));
  co_await call;
}

QCoro::Task<int> SendSources::restoreAccess() {
  if (!bookmarks()) co_return 0;
  const auto keep = weak_from_this().lock();
  load();
  // The bookmarks are copied out before the first suspension, so a record added or removed
  // meanwhile does not disturb the loop.
  QStringList marks;
  for (const auto& e : std::as_const(entries_))
    for (const auto& f : e.record.files)
      if (f.b) marks.append(*f.b);
  marks = send_sources_form::distinct(marks);
  KivoPlatform& platform = platform_;
  int resolved = 0;
  for (const auto& b : std::as_const(marks)) {
    auto call = platform.resolveBookmark(b);
    const std::optional<QString> path = co_await call;
    // A bookmark that gives no path is passed over and the rest are still tried: three bookmarks
    // with one unresolved give 2.
    if (path) ++resolved;
  }
  co_return resolved;
}

}  // namespace kivo::ui
