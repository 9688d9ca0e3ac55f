/*
 * Reads and writes the preferences store and holds the state objects built on it. Changes go
 * through writePreference() and removePreference(), which sync each time; structured values are
 * joined from ready JSON text and read back with json_text::parse(). SettingsNotifier changes its
 * state before the store, whereas ChosenSaveFolder stores the answer first. resolveMacSaveDir()
 * later turns that stored answer into a folder to use.
 */
#include "app/state/settings.hpp"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

#include "app/engine/engine_backend.hpp"
#include "app/platform/platform_keys_channel.hpp"

namespace kivo::ui {

std::shared_ptr<QSettings> openPreferences(const QString& file) {
  return std::make_shared<QSettings>(file, QSettings::IniFormat);
}

namespace preferences_store {
namespace {

void sync(QSettings& prefs) {
  // A change may sit in memory until sync() writes the file, so the status is read only
  // afterwards.
  prefs.sync();
  if (prefs.status() != QSettings::NoError)
    qWarning().noquote().nospace() << "Kivo: writing the preferences failed (" << prefs.status() << ")";
}

}  // namespace
}  // namespace preferences_store

void writePreference(QSettings& prefs, const QString& key, const QVariant& value) {
  prefs.setValue(key, value);
  preferences_store::sync(prefs);
}

void removePreference(QSettings& prefs, const QString& key) {
  prefs.remove(key);
  preferences_store::sync(prefs);
}

namespace json_text {

QString of(const QJsonValue& value) {
  // QJsonDocument writes only lists and objects: write the value inside one and drop the
  // brackets.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Cutting one byte at each end relies on the compact form, which puts no space inside the
  // brackets: [12] becomes 12.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

QString object(const QList<std::pair<QString, QString>>& members) {
  QString out = QStringLiteral("{");
  for (qsizetype i = 0; i < members.size(); ++i) {
    if (i > 0) out += QLatin1Char(',');
    // Only the name is escaped here; the value goes in as it stands and must already be valid
    // JSON, such as the result of of(), list() or object().
    out += of(members[i].first) + QLatin1Char(':') + members[i].second;
  }
  return out + QLatin1Char('}');
}

QString list(const QStringList& values) { return QLatin1Char('[') + values.join(QLatin1Char(',')) + QLatin1Char(']'); }

std::optional<QJsonValue> parse(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Empty text is a parse error too, so it gives none.
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  if (doc.isObject()) return QJsonValue(doc.object());
  if (doc.isArray()) return QJsonValue(doc.array());
  return std::nullopt;
}

std::optional<qint64> integer(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  // 12.0 passes as 12, while 12.5 gives none.
  if (d != std::floor(d)) return std::nullopt;
  // Integers the parser kept exactly come back exactly; others must fit in qint64.
  constexpr qint64 none = std::numeric_limits<qint64>::min();
  // The lowest qint64 marks a number that does not fit, such as 1e300; that lowest value itself
  // therefore also gives none.
  const qint64 n = value.toInteger(none);
  if (n == none) return std::nullopt;
  return n;
}

}  // namespace json_text

// Settings

namespace settings_store {
namespace {

// The INI form can hand the value back as text; toBool() reads "false", "0" and empty text as
// false and other text as true.
bool truthValue(const QSettings& prefs, const QString& key) { return prefs.value(key, true).toBool(); }

}  // namespace
}  // namespace settings_store

SettingsNotifier::SettingsNotifier(std::shared_ptr<QSettings> prefs, QObject* parent)
    : QObject(parent), prefs_(std::move(prefs)) {
  settings_ = {settings_store::truthValue(*prefs_, kUseMobileDataKey),
               settings_store::truthValue(*prefs_, kCompressKey)};
}

void SettingsNotifier::setUseMobileData(bool value) {
  set(settings_.withUseMobileData(value), kUseMobileDataKey, value);
}

void SettingsNotifier::setCompress(bool value) { set(settings_.withCompress(value), kCompressKey, value); }

void SettingsNotifier::set(KivoSettings next, const QString& key, bool value) {
  // Compared before the assignment, which would make both sides equal.
  const bool differs = next != settings_;
  settings_ = next;
  // Handlers already see the new settings(), but the store still holds the earlier value until the
  // write below. That write also happens when nothing differs, so an absent key gets stored.
  if (differs) Q_EMIT changed();
  writePreference(*prefs_, key, value);
}

// Save folder

ChosenSaveFolder::ChosenSaveFolder(std::shared_ptr<QSettings> prefs, KivoPlatform& platform, QObject* parent)
    : QObject(parent), prefs_(std::move(prefs)), platform_(platform) {}

QCoro::Task<bool> ChosenSaveFolder::choose() {
  // The object may be destroyed while the panel is open. The pointer then turns null, and the
  // copied prefs keeps the store alive, so the choice is still stored; after the await, members
  // are reached only through self.
  QPointer<ChosenSaveFolder> self(this);
  const auto prefs = prefs_;
  auto ask = platform_.chooseFolder();
  const std::optional<ChosenFolder> folder = co_await ask;
  if (!folder) co_return false;
  writePreference(*prefs, kSaveFolderKey,
                  json_text::object({{QStringLiteral("p"), json_text::of(folder->path)},
                                     {QStringLiteral("b"), json_text::of(folder->bookmark)}}));
  // Choosing the same folder again stores it anew, with the bookmark just given, but signals
  // nothing. The first choice differs from none and so signals.
  if (self && self->path_ != folder->path) {
    self->path_ = folder->path;
    Q_EMIT self->changed();
  }
  co_return true;
}

std::optional<ChosenFolder> storedSaveFolder(const QSettings& prefs) {
  const QVariant stored = prefs.value(kSaveFolderKey);
  if (!stored.isValid()) return std::nullopt;
  const auto value = json_text::parse(stored.toString());
  if (!value || !value->isObject()) return std::nullopt;
  const QJsonObject o = value->toObject();
  const QJsonValue path = o.value(QLatin1String("p"));
  const QJsonValue bookmark = o.value(QLatin1String("b"));
  // Both parts are required, so an entry with only a path is treated as no choice.
  if (!path.isString() || !bookmark.isString()) return std::nullopt;
  return ChosenFolder{path.toString(), bookmark.toString()};
}

QCoro::Task<std::optional<QString>> resolveMacSaveDir(std::shared_ptr<QSettings> prefs, KivoPlatform& platform) {
  if (const auto stored = storedSaveFolder(*prefs)) {
    // The folder is found by its bookmark alone; the path used is the one that comes back, which
    // may differ from the stored one.
    auto resolve = platform.resolveBookmark(stored->bookmark);
    const std::optional<QString> path = co_await resolve;
    // A folder that went away is not made again where it was.
    if (path && !path->isEmpty() && QFileInfo(*path).isDir()) co_return *path;
  }
  auto ask = platform.downloadsDir();
  const std::optional<QString> downloads = co_await ask;
  // Downloads at "/home/u/Downloads" gives "/home/u/Downloads/Kivo"; unlike the stored folder,
  // this one is not checked for existence here.
  if (downloads && !downloads->isEmpty()) co_return *downloads + QStringLiteral("/Kivo");
  co_return std::nullopt;
}

}  // namespace kivo::ui
