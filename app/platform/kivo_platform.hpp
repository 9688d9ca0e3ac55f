#pragma once
// The UI's way to the native shell: KivoPlatform, and ChannelKivoPlatform over the channel
// "kivo/platform".
//
// Outgoing calls never fail for a missing handler or a platform error: the shell having no
// handler for a method (or no handler at all) gives none silently; a platform error gives
// none after the line "Kivo: <method> failed (<code>)" in the log. Any other failure (an
// answer of the wrong type: UnexpectedAnswer; what the other end threw) reaches the caller.
//
// Incoming calls are answered with null and become signals: "entry" (a map that parses),
// "command" ("pauseAll" or "wake"), "preparing" (true exactly for the truth value true) and
// "pushToken" (a non-empty text); anything else is ignored. A signal nobody listens to is
// lost. Everything runs on the UI thread.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

#include "app/platform/entries.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/picked_file.hpp"

namespace kivo::ui {

inline constexpr QLatin1String kPlatformChannel{"kivo/platform"};

enum class PlatformCommand { pauseAll, wake };

// A folder the user chose, with its security-scoped bookmark (base64).
struct ChosenFolder {
  QString path{};
  QString bookmark{};
  bool operator==(const ChosenFolder&) const = default;
};

// The shell answered a call with a value of another type than the method's.
class UnexpectedAnswer : public std::runtime_error {
 public:
  UnexpectedAnswer(const QString& method, const char* expected);
};

class KivoPlatform : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The entries queued since launch (those that do not parse are dropped); from then on
  // the shell sends each new one as it comes. Empty when there is no answer.
  virtual QCoro::Task<QList<PlatformEntry>> takeEntries() = 0;
  // The background status (its keys are the caller's); completes when the call ends.
  virtual QCoro::Task<void> setBackground(QVariantMap status) = 0;
  virtual QCoro::Task<std::optional<QString>> downloadsDir() = 0;
  // A read-only security-scoped bookmark of the path, in base64.
  virtual QCoro::Task<std::optional<QString>> bookmark(QString path) = 0;
  // The path the bookmark resolves to; the shell starts access to it.
  virtual QCoro::Task<std::optional<QString>> resolveBookmark(QString bookmark) = 0;
  // None when cancelled, or when the answer lacks a text path or bookmark.
  virtual QCoro::Task<std::optional<ChosenFolder>> chooseFolder() = 0;
  // None for no answer and for an empty token.
  virtual QCoro::Task<std::optional<QString>> pushToken() = 0;
  // The files picked (those that do not parse are dropped); empty for no answer.
  virtual QCoro::Task<QList<PickedFile>> pickFiles() = 0;
  virtual QCoro::Task<void> cancelPick() = 0;
  virtual QCoro::Task<void> shareFile(QString path, std::optional<QString> uri) = 0;
  // Whether the file was opened; no answer counts as not.
  virtual QCoro::Task<bool> openFile(QString path, std::optional<QString> uri) = 0;
  virtual QCoro::Task<void> pruneCopies(QStringList keep, QStringList release) = 0;
  // Free bytes at the path.
  virtual QCoro::Task<std::optional<qint64>> freeSpace(QString path) = 0;

 Q_SIGNALS:
  void entries(const kivo::ui::PlatformEntry& entry);
  void commands(kivo::ui::PlatformCommand command);
  void pushTokens(const QString& token);
  void mediaPreparing(bool preparing);
};

class ChannelKivoPlatform final : public KivoPlatform {
  Q_OBJECT

 public:
  // Installs the handler of incoming calls on channel (the UI's end of "kivo/platform"),
  // which outlives this object; the destructor removes it.
  explicit ChannelKivoPlatform(MethodChannel& channel, QObject* parent = nullptr);
  ~ChannelKivoPlatform() override;

  QCoro::Task<QList<PlatformEntry>> takeEntries() override;
  QCoro::Task<void> setBackground(QVariantMap status) override;
  QCoro::Task<std::optional<QString>> downloadsDir() override;
  QCoro::Task<std::optional<QString>> bookmark(QString path) override;
  QCoro::Task<std::optional<QString>> resolveBookmark(QString bookmark) override;
  QCoro::Task<std::optional<ChosenFolder>> chooseFolder() override;
  QCoro::Task<std::optional<QString>> pushToken() override;
  QCoro::Task<QList<PickedFile>> pickFiles() override;
  QCoro::Task<void> cancelPick() override;
  QCoro::Task<void> shareFile(QString path, std::optional<QString> uri) override;
  QCoro::Task<bool> openFile(QString path, std::optional<QString> uri) override;
  QCoro::Task<void> pruneCopies(QStringList keep, QStringList release) override;
  QCoro::Task<std::optional<qint64>> freeSpace(QString path) override;

 private:
  // The answer, or an invalid QVariant for null, no handler and a platform error (logged).
  QCoro::Task<QVariant> call(QString method, QVariant arguments = {});
  void onCall(const QString& method, const QVariant& argument);

  MethodChannel& channel_;
};

}  // namespace kivo::ui
