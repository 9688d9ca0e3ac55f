#pragma once
// The user's settings and save folder, kept in the preferences store, and the store itself.
//
// Preferences are a QSettings in INI form at an explicit file (a temporary one in tests);
// every write is synced at once. Keys begin "kivo."; structured values are JSON text.
//
//   "kivo.use_mobile_data"  truth value, true when absent
//   "kivo.compress"         truth value, true when absent
//   "kivo.save_folder"      {"p": path, "b": base64 bookmark}
//
// Everything runs on the UI thread.

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <utility>

#include "app/platform/kivo_platform.hpp"

namespace kivo::ui {

class EngineBackend;

inline constexpr QLatin1String kUseMobileDataKey{"kivo.use_mobile_data"};
inline constexpr QLatin1String kCompressKey{"kivo.compress"};
inline constexpr QLatin1String kSaveFolderKey{"kivo.save_folder"};

// The preferences store at file, in INI form.
std::shared_ptr<QSettings> openPreferences(const QString& file);

// Writes or removes a key and syncs the store; a failed sync only writes
// "Kivo: writing the preferences failed (<status>)".
void writePreference(QSettings& prefs, const QString& key, const QVariant& value);
void removePreference(QSettings& prefs, const QString& key);

// JSON text as the stored values use it: compact, object members in the order given.
namespace json_text {

// One value's text ("\"a\"", "12", "null", "[1,2]").
QString of(const QJsonValue& value);
// An object of members whose values are already JSON text, in this order.
QString object(const QList<std::pair<QString, QString>>& members);
// A list of values that are already JSON text.
QString list(const QStringList& values);
// The value the text holds; none unless it is a JSON object or list.
std::optional<QJsonValue> parse(const QString& text);
// A number that is a whole qint64; none for anything else.
std::optional<qint64> integer(const QJsonValue& value);

}  // namespace json_text

struct KivoSettings {
  bool useMobileData = true;
  bool compress = true;

  KivoSettings withUseMobileData(bool value) const { return {value, compress}; }
  KivoSettings withCompress(bool value) const { return {useMobileData, value}; }

  bool operator==(const KivoSettings&) const = default;
};

// The two settings. Read from the store when built; then they change only through the
// setters, each of which makes the new settings the state at once (changed, when they
// differ) and then writes its key.
class SettingsNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool useMobileData READ useMobileData WRITE setUseMobileData NOTIFY changed)
  Q_PROPERTY(bool compress READ compress WRITE setCompress NOTIFY changed)

 public:
  explicit SettingsNotifier(std::shared_ptr<QSettings> prefs, QObject* parent = nullptr);

  const KivoSettings& settings() const { return settings_; }
  bool useMobileData() const { return settings_.useMobileData; }
  bool compress() const { return settings_.compress; }

  Q_INVOKABLE void setUseMobileData(bool value);
  Q_INVOKABLE void setCompress(bool value);

 Q_SIGNALS:
  void changed();

 private:
  void set(KivoSettings next, const QString& key, bool value);

  std::shared_ptr<QSettings> prefs_;
  KivoSettings settings_;
};

// The save folder the user chose in this run: nothing at first, even when one was stored
// earlier. The engine keeps the folder it started with; a chosen one is used from the
// next start (storedSaveFolder).
class ChosenSaveFolder : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool chosen READ chosen NOTIFY changed)
  Q_PROPERTY(QString path READ pathOrEmpty NOTIFY changed)

 public:
  // platform outlives this object.
  ChosenSaveFolder(std::shared_ptr<QSettings> prefs, KivoPlatform& platform, QObject* parent = nullptr);

  const std::optional<QString>& path() const { return path_; }
  bool chosen() const { return path_.has_value(); }
  QString pathOrEmpty() const { return path_.value_or(QString()); }

  // Asks the shell's folder panel; a cancelled panel (or an answer without a path and a
  // bookmark) gives false and changes nothing. Otherwise stores {"p", "b"}, takes the path
  // and gives true.
  QCoro::Task<bool> choose();

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<QSettings> prefs_;
  KivoPlatform& platform_;
  std::optional<QString> path_;
};

// The stored choice; none when absent, not JSON, not an object, or without a text "p" and
// a text "b".
std::optional<ChosenFolder> storedSaveFolder(const QSettings& prefs);

// The save folder of a start on the desktop (macOS, and this Linux build through its
// shell): the stored folder when its bookmark resolves to a folder that exists (the shell
// then holds access to it); else the shell's Downloads folder followed by "/Kivo"; else
// none, and the start uses its own default. A stored entry that no longer resolves stays.
QCoro::Task<std::optional<QString>> resolveMacSaveDir(std::shared_ptr<QSettings> prefs, KivoPlatform& platform);

}  // namespace kivo::ui
