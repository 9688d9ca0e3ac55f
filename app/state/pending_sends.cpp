/*
 * Keeps sends that could not go out yet, stores them as JSON in the preferences and tries them
 * again in order. The constructor loads the list, add appends to it, and flush works through a
 * snapshot of it when the connection is not metered. A flush sorts each send into kept or
 * finished, and merged then joins the kept ones with those added meanwhile. Changes to the list go
 * through save, which updates memory, signals and then writes. The sources recorded for a send in
 * add are forgotten once it is sent or finally refused.
 */
#include "app/state/pending_sends.hpp"

#include <QDebug>
#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <exception>
#include <utility>

#include "app/platform/platform_keys_channel.hpp"
#include "app/engine/repositories.hpp"
#include "app/state/send_sources.hpp"
#include "app/state/settings.hpp"

namespace kivo::ui {

namespace pending_form {
namespace {

// A missing text is written as a JSON null and not left out, so that in a list the later entries
// keep their positions.
QString optionalText(const std::optional<QString>& v) { return v ? json_text::of(*v) : QStringLiteral("null"); }

QString textList(const QStringList& values) {
  QStringList out;
  out.reserve(values.size());
  for (const auto& v : values) out.append(json_text::of(v));
  return json_text::list(out);
}

// A text as it is; any other value as its JSON text.
QString textOf(const QJsonValue& v) { return v.isString() ? v.toString() : json_text::of(v); }

// Anything but a string reads as no text, which turns the null written by optionalText back into
// an empty optional.
std::optional<QString> optionalTextOf(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

}  // namespace
}  // namespace pending_form

QString PendingSend::toJson() const {
  QStringList renames;
  renames.reserve(sendAs.size());
  for (const auto& n : sendAs) renames.append(pending_form::optionalText(n));
  return json_text::object({
      {QStringLiteral("peer"), json_text::of(peer)},
      {QStringLiteral("paths"), pending_form::textList(paths)},
      {QStringLiteral("names"), pending_form::textList(names)},
      {QStringLiteral("sendAs"), json_text::list(renames)},
      {QStringLiteral("total"), json_text::of(total)},
      {QStringLiteral("note"), pending_form::optionalText(note)},
      {QStringLiteral("album"), pending_form::optionalText(album)},
      {QStringLiteral("at"), json_text::of(at.toMSecsSinceEpoch())},
  });
}

// Only a string peer and a non-empty paths array are required. Other fields fall back when absent
// or of the wrong type: lists to empty, total to 0, note and album to none, and at to the epoch.
std::optional<PendingSend> PendingSend::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue peer = o.value(QLatin1String("peer"));
  const QJsonValue paths = o.value(QLatin1String("paths"));
  if (!peer.isString() || !paths.isArray() || paths.toArray().isEmpty()) return std::nullopt;
  PendingSend send;
  send.peer = peer.toString();
  for (const QJsonValue& p : paths.toArray()) send.paths.append(pending_form::textOf(p));
  const QJsonValue names = o.value(QLatin1String("names"));
  if (names.isArray())
    for (const QJsonValue& n : names.toArray()) send.names.append(pending_form::textOf(n));
  const QJsonValue sendAs = o.value(QLatin1String("sendAs"));
  // Nulls are appended as empty entries, not skipped: ["b.txt", null] gives two entries, and the
  // second stays without a new name.
  if (sendAs.isArray())
    for (const QJsonValue& n : sendAs.toArray()) send.sendAs.append(pending_form::optionalTextOf(n));
  send.total = json_text::integer(o.value(QLatin1String("total"))).value_or(0);
  send.note = pending_form::optionalTextOf(o.value(QLatin1String("note")));
  send.album = pending_form::optionalTextOf(o.value(QLatin1String("album")));
  send.at = QDateTime::fromMSecsSinceEpoch(json_text::integer(o.value(QLatin1String("at"))).value_or(0));
  return send;
}

// has_value is hashed beside the text so that a missing note and an empty one, which both give an
// empty string, still differ. The time goes in as milliseconds, the precision in which it is
// stored.
size_t qHash(const PendingSend& send, size_t seed) {
  return qHashMulti(seed, send.peer, send.paths, send.note.has_value(), send.note.value_or(QString()),
                    send.at.toMSecsSinceEpoch());
}

namespace pending_form {
namespace {

// An entry that fromJson rejects is skipped and the rest still load. A missing value, broken JSON
// or something other than an array gives an empty list.
QList<PendingSend> loadList(const QSettings& prefs) {
  QList<PendingSend> out;
  const QVariant stored = prefs.value(kPendingSendsKey);
  if (!stored.isValid()) return out;
  const auto value = json_text::parse(stored.toString());
  if (!value || !value->isArray()) return out;
  for (const QJsonValue& v : value->toArray())
    if (auto send = PendingSend::fromJson(v)) out.append(std::move(*send));
  return out;
}

}  // namespace
}  // namespace pending_form

// The list is loaded through the member prefs_, because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so prefs_ must be declared before
// sends_.
PendingSends::PendingSends(std::shared_ptr<QSettings> prefs, std::shared_ptr<SendSources> sources,
                           std::shared_ptr<TransfersRepository> transfers, bool metered, QObject* parent)
    : QObject(parent),
      prefs_(std::move(prefs)),
      sources_(std::move(sources)),
      transfers_(std::move(transfers)),
      metered_(metered),
      sends_(pending_form::loadList(*prefs_)) {
  // After the build, so that whoever built it is listening.
  if (!sends_.isEmpty() && !metered_) QMetaObject::invokeMethod(this, &PendingSends::startFlush, Qt::QueuedConnection);
}

PendingSends::~PendingSends() = default;

// True for failures after which the same send is worth another try; the send then stays in the
// list. Any code not named here, a newly added one included, makes flush drop the send.
bool PendingSends::keepsSend(EngineErrorCode code) {
  switch (code) {
    case EngineErrorCode::engineNotRunning:
    case EngineErrorCode::networkUnavailable:
    case EngineErrorCode::shutDown:
    case EngineErrorCode::serverUnreachable:
    case EngineErrorCode::rateLimited:
    case EngineErrorCode::serverError:
    case EngineErrorCode::internal:
    case EngineErrorCode::keyUnavailable:
    case EngineErrorCode::unlockCancelled:
      return true;
    default:
      return false;
  }
}

void PendingSends::setMetered(bool metered) {
  if (metered == metered_) return;
  metered_ = metered;
  // Only the change from metered to unmetered starts a flush. One that is already running is not
  // stopped when the connection becomes metered.
  if (!metered_) startFlush();
}

// Nobody awaits this task, so the coroutine catches and logs every exception itself. The pointer
// is passed as a parameter and not captured: parameters are copied into the coroutine's frame,
// while captures would die with the temporary lambda at the first suspension.
void PendingSends::startFlush() {
  (void)[](QPointer<PendingSends> self)->QCoro::Task<void> {
    try {
      auto task = self->flush();
      co_await task;
    } catch (...) {
      qWarning().noquote().nospace() << "Kivo: sending the waiting sends failed (" << currentExceptionTypeName() << ")";
    }
  }
  (QPointer<PendingSends>(this));
}

void PendingSends::setFlushing(bool flushing) {
  if (flushing == flushing_) return;
  flushing_ = flushing;
  Q_EMIT flushingChanged();
}

void PendingSends::save(QList<PendingSend> list) {
  sends_ = std::move(list);
  Q_EMIT changed();
  // An empty list removes the key, which loadList reads back as an empty list.
  if (sends_.isEmpty()) {
    removePreference(*prefs_, kPendingSendsKey);
    return;
  }
  QStringList items;
  items.reserve(sends_.size());
  for (const auto& s : std::as_const(sends_)) items.append(s.toJson());
  writePreference(*prefs_, kPendingSendsKey, json_text::list(items));
}

// The sources are recorded before the send joins the list, so a flush doesn't meet a send whose
// record is still being made. If recording throws, the send is not added.
QCoro::Task<void> PendingSends::add(PendingSend send) {
  QPointer<PendingSends> self(this);
  const auto sources = sources_;
  auto recording = sources->record(SendSources::pendingKey(send.at), send.paths);
  co_await recording;
  if (!self) co_return;
  // Copied only after the await, so that sends added or flushed meanwhile are not overwritten.
  QList<PendingSend> next = sends_;
  next.append(std::move(send));
  save(std::move(next));
}

QCoro::Task<void> PendingSends::flush() {
  // One flush at a time: a second would walk the same list and send its entries twice.
  if (flushing_) co_return;
  QPointer<PendingSends> self(this);
  setFlushing(true);
  // setFlushing signals, and a listener may delete this object in response.
  if (!self) co_return;
  // The loop needs a list that stays put, as add may replace sends_ during an await. merged later
  // uses the same snapshot to tell old sends from new ones.
  const QList<PendingSend> waiting = sends_;
  if (waiting.isEmpty() || metered_) {
    setFlushing(false);
    co_return;
  }
  // Local copies keep both objects alive during the awaits even if this object goes.
  const auto sources = sources_;
  const auto transfers = transfers_;
  QList<PendingSend> kept;
  for (qsizetype i = 0; i < waiting.size(); ++i) {
    const PendingSend& send = waiting[i];
    std::optional<EngineError> refused;
    std::exception_ptr broke;
    try {
      auto call = transfers->send(send.peer, send.paths, send.album, send.sendAs, send.note);
      co_await call;
    } catch (const EngineError& e) {
      refused = e;
    } catch (...) {
      broke = std::current_exception();
    }
    if (!self) co_return;
    // With A, B and C waiting, A sent and B throwing, kept is empty and mid(1) gives B and C; a D
    // added meanwhile follows them. flushing is reset before the rethrow, or every later flush
    // would return at once.
    if (broke) {
      // The sends already handled leave the list, so that none goes twice; this one and
      // those after it stay.
      self->save(self->merged(kept + waiting.mid(i), waiting));
      self->setFlushing(false);
      std::rethrow_exception(broke);
    }
    if (refused && keepsSend(refused->code())) {
      // The recorded sources are not forgotten here, since the next try needs them.
      kept.append(send);
      continue;
    }
    // Reached after a success and after a final refusal alike; only the refusal is also signalled
    // as dropped.
    sources->forget(SendSources::pendingKey(send.at));
    if (refused) Q_EMIT dropped(send, *refused);
    // A listener of dropped may have deleted this object.
    if (!self) co_return;
  }
  save(merged(std::move(kept), waiting));
  setFlushing(false);
}

// A send of the snapshot that is not in kept was sent or dropped, and leaves the list by not being
// copied. With A and B in waiting, B kept and C added since, the result is B, C.
QList<PendingSend> PendingSends::merged(QList<PendingSend> kept, const QList<PendingSend>& waiting) const {
  // Sends added while the flush ran follow the kept ones.
  for (const auto& s : sends_)
    if (!waiting.contains(s)) kept.append(s);
  return kept;
}

}  // namespace kivo::ui
