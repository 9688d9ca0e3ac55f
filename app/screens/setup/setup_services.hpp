#pragma once
// What the set-up, status and you screens act through, and the state of each screen.
//
// SetupServices is made once per engine scope by whoever hosts the screens: the scope (its
// identity, contacts, save folder and repositories), the app context's recovery notice, the
// device info of the platform-keys plug-in, the settings, the chosen save folder, the
// clock, the recovery poll interval and the app's lifecycle. It also carries, from a reset
// whose device-key deletion failed, the plug-in's detail to the set-up screen that follows.
//
// Each screen's state object takes the services and its context (the screen item): a
// call's failure is shown (toast or line) only while the context is shown, and every call
// keeps a busy flag that disables the screen's actions until it ends. Toasts leave through
// the services' toast signal, which the host shows.

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "app/boot/engine_scope.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/lock/lifecycle.hpp"
#include "app/platform/device_info.hpp"
#include "app/platform/platform_info.hpp"
#include "app/screens/setup/setup_rules.hpp"
#include "app/state/recovery.hpp"
#include "app/state/settings.hpp"

namespace kivo::ui {

class CodeInvite;
class IdentityRepository;

class SetupServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The host of the screens makes it.")
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope CONSTANT)
  // The identity's username; empty when there is none.
  Q_PROPERTY(QString username READ username NOTIFY identityChanged)
  Q_PROPERTY(bool recoveryNoticeShown READ recoveryNoticeShown NOTIFY recoveryNoticeChanged)
  Q_PROPERTY(QString recoveryNoticeText READ recoveryNoticeText NOTIFY recoveryNoticeChanged)
  Q_PROPERTY(int recoveryNoticeTone READ recoveryNoticeTone NOTIFY recoveryNoticeChanged)
  // "This device · <name>", or "This device" while the name is loading, failed or empty.
  Q_PROPERTY(QString deviceSubtitle READ deviceSubtitle NOTIFY deviceInfoChanged)
  Q_PROPERTY(bool compress READ compress NOTIFY settingsChanged)
  // The folder shown by "Save files to": the one chosen in this run, else the engine's.
  Q_PROPERTY(QString saveFolder READ saveFolder NOTIFY saveFolderChanged)
  // setup::saveFolderSubtitle of it.
  Q_PROPERTY(QString saveFolderShort READ saveFolderShort NOTIFY saveFolderChanged)

 public:
  struct Parts {
    EngineScope* scope = nullptr;               // outlives the services
    RecoveryNotice* recoveryNotice = nullptr;   // outlives the services
    DeviceInfoSource* deviceInfo = nullptr;     // may be null: no device info
    SettingsNotifier* settings = nullptr;       // may be null: compress reads true
    ChosenSaveFolder* saveFolder = nullptr;     // may be null: no folder panel
    Clock clock = systemClockNow;
    std::chrono::milliseconds recoveryPoll{recoveryPollInterval};
    std::shared_ptr<LifecycleSource> lifecycle{};  // may be null: no resume checks
    bool desktop = true;
  };

  explicit SetupServices(Parts parts, QObject* parent = nullptr);
  ~SetupServices() override;

  EngineScope* scope() const { return parts_.scope; }
  const Parts& parts() const { return parts_; }
  const AppLocalizations& table() const { return *table_; }
  QDateTime now() const { return parts_.clock(); }
  const std::shared_ptr<IdentityRepository>& identityRepository() const;

  QString username() const;
  UsernameCheck validate(const QString& text) const;

  bool recoveryNoticeShown() const;
  QString recoveryNoticeText() const;
  int recoveryNoticeTone() const;
  void clearRecoveryNotice();
  void setRecoveryNotice(RecoveryState state);

  // The device info's descriptor (the empty info's without a source).
  QCoro::Task<DeviceDescriptor> deviceDescriptor();
  QString deviceSubtitle() const;

  bool compress() const;
  Q_INVOKABLE void setCompress(bool value);

  // The server link is offline: nobody's presence is known (linkChanged).
  bool serverOffline() const;

  QString saveFolder() const;
  // The row's subtitle: the short path, and whether the engine uses it only from the next start.
  QString saveFolderShort() const;
  // The shell's folder panel; a cancelled panel changes nothing.
  Q_INVOKABLE void chooseSaveFolder();
  QCoro::Task<void> chooseSaveFolderTask();

  // "Reset" of the reset sheet: wipes this device's identity. A failure toasts while
  // `context` (the element that opened the sheet) is shown; a device key the plug-in kept
  // is told by the set-up screen that follows.
  Q_INVOKABLE void resetDevice(QObject* context);
  QCoro::Task<void> resetDeviceTask(QPointer<QObject> context);

  void showToast(const QString& text) { Q_EMIT toast(text); }

  // The detail of a reset whose device-key deletion failed, for the set-up screen that
  // follows; taking it clears it.
  void keepKeyProblem(QString detail) { keyProblem_ = std::move(detail); }
  std::optional<QString> takeKeyProblem();

 Q_SIGNALS:
  void identityChanged();
  void recoveryNoticeChanged();
  void deviceInfoChanged();
  void settingsChanged();
  void saveFolderChanged();
  void linkChanged();
  void toast(const QString& text);

 private:
  static QCoro::Task<void> loadDeviceInfo(QPointer<SetupServices> self, QPointer<DeviceInfoSource> source);

  Parts parts_;
  std::unique_ptr<AppLocalizations> table_;
  std::optional<DeviceInfo> info_;
  std::optional<QString> keyProblem_;
};

// Whether the context of a call is still shown: it exists and, when it is an item, it is
// visible in a window.
bool contextShown(const QPointer<QObject>& context);

// The set-up screen's state: the input, the taken name, the error text, the two key
// notices and the busy flag; what it shows follows from them (setUpView).
class SetUpScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::SetupServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(QString input READ input NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // 0 none, 1 valid (green check), 2 invalid (red close).
  Q_PROPERTY(int icon READ icon NOTIFY changed)
  Q_PROPERTY(QString errorLine READ errorLine NOTIFY changed)
  Q_PROPERTY(QString takenName READ takenName NOTIFY changed)
  Q_PROPERTY(QString recoverLabel READ recoverLabel NOTIFY changed)
  Q_PROPERTY(bool keyBlock READ keyBlock NOTIFY changed)
  Q_PROPERTY(QString keyNotice READ keyNotice NOTIFY changed)
  Q_PROPERTY(QString keyNoticeDetail READ keyNoticeDetail NOTIFY changed)
  Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  // "Continue": this build has no biometric prompt.
  Q_PROPERTY(QString continueLabel READ continueLabel CONSTANT)

 public:
  explicit SetUpScreenState(QObject* parent = nullptr);

  SetupServices* services() const { return services_; }
  void setServices(SetupServices* services);
  QObject* context() const { return context_; }
  void setContext(QObject* context);

  const QString& input() const { return input_; }
  bool busy() const { return fields_.busy; }
  const setup::SetUpFields& fields() const { return fields_; }
  const setup::SetUpView& view() const { return view_; }
  int icon() const { return static_cast<int>(view_.icon); }
  QString errorLine() const { return view_.errorLine; }
  QString takenName() const { return fields_.takenName.value_or(QString()); }
  QString recoverLabel() const { return view_.recoverLabel; }
  bool keyBlock() const { return view_.keyBlock; }
  QString keyNotice() const { return view_.keyNotice; }
  QString keyNoticeDetail() const { return view_.keyNoticeDetail; }
  bool canContinue() const { return view_.canContinue; }
  bool canRetry() const { return view_.canRetry; }
  QString continueLabel() const;

  // The field's change: clears the recovery notice, the taken name and the error text.
  Q_INVOKABLE void edit(const QString& text);
  // The field's submit, "Continue" and "Try again": registers the normalised name.
  Q_INVOKABLE void submit();
  // "Send request" of the recover dialog: asks for the taken name.
  Q_INVOKABLE void recoverConfirmed();
  // The screen has appeared: the detail of a device key a reset could not delete toasts.
  Q_INVOKABLE void appeared();

  QCoro::Task<void> run(bool recovering);

 Q_SIGNALS:
  void servicesChanged();
  void contextChanged();
  void changed();

 private:
  void update();

  QPointer<SetupServices> services_;
  QPointer<QObject> context_;
  QString input_;
  setup::SetUpFields fields_;
  setup::SetUpView view_;
};

// The account status screen's "Check again" with its checking flag.
class AccountStatusState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::SetupServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

 public:
  explicit AccountStatusState(QObject* parent = nullptr);

  SetupServices* services() const { return services_; }
  void setServices(SetupServices* services);
  QObject* context() const { return context_; }
  void setContext(QObject* context);
  bool checking() const { return checking_; }

  // The texts and buttons for a status ({title, body, checkAgain, reset}).
  Q_INVOKABLE QVariantMap view(int status, const QString& username) const;
  Q_INVOKABLE void checkAgain();
  QCoro::Task<void> checkAgainTask();

 Q_SIGNALS:
  void servicesChanged();
  void contextChanged();
  void checkingChanged();

 private:
  QPointer<SetupServices> services_;
  QPointer<QObject> context_;
  bool checking_ = false;
};

// The recovery status screen's checks, cancel and days caption. While it lives it checks
// quietly every poll interval and when the app returns to the foreground.
class RecoveryStatusState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::SetupServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(QDateTime deadline READ deadline WRITE setDeadline NOTIFY deadlineChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // "Request kept for <n> more days", empty under a day; worked out at every check and
  // every change of the deadline.
  Q_PROPERTY(QString daysCaption READ daysCaption NOTIFY daysCaptionChanged)

 public:
  explicit RecoveryStatusState(QObject* parent = nullptr);
  ~RecoveryStatusState() override;

  SetupServices* services() const { return services_; }
  void setServices(SetupServices* services);
  QObject* context() const { return context_; }
  void setContext(QObject* context);
  QDateTime deadline() const { return deadline_; }
  void setDeadline(const QDateTime& deadline);
  bool busy() const { return busy_; }
  QString daysCaption() const { return daysCaption_; }
  // Checks started, for the tests.
  int checks() const { return checks_; }

  // "Check again" (not quiet).
  Q_INVOKABLE void check() { (void)checkTask(false); }
  // "Cancel request" of the dialog.
  Q_INVOKABLE void cancelConfirmed();
  Q_INVOKABLE void refreshCaption();

  QCoro::Task<void> checkTask(bool quiet);
  QCoro::Task<void> cancelTask();

 Q_SIGNALS:
  void servicesChanged();
  void contextChanged();
  void deadlineChanged();
  void busyChanged();
  void daysCaptionChanged();

 private:
  void setBusy(bool busy);
  void outcome(const RecoveryProgress& progress);

  QPointer<SetupServices> services_;
  QPointer<QObject> context_;
  QDateTime deadline_;
  QString daysCaption_;
  bool busy_ = false;
  int checks_ = 0;
  QTimer poll_;
  std::unique_ptr<LifecycleListener> lifecycle_;
};

// The you screen's contacts marked as my device, in list order: username and online.
class MyDevicesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::SetupServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  // online: the device is online and the server link up, so that its presence is known;
  // status: setup::deviceStatus of the device.
  enum Role { UsernameRole = Qt::UserRole + 1, OnlineRole, StatusRole };

  explicit MyDevicesModel(QObject* parent = nullptr);

  SetupServices* services() const { return services_; }
  void setServices(SetupServices* services);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void servicesChanged();
  void countChanged();

 private:
  void follow();

  QPointer<SetupServices> services_;
  QMetaObject::Connection contacts_;
  QMetaObject::Connection link_;
  QList<Contact> rows_;
};

// One opening of the device code sheet: its fresh invite, the days until it expires and
// the question about a contact that is new since the sheet opened.
class InviteCodeSheetState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("app/state/invites.hpp")
  Q_PROPERTY(kivo::ui::SetupServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY inviteChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY inviteChanged)
  // The failure line: errorSentence of an EngineError's message, else the error's type.
  Q_PROPERTY(QString failure READ failure NOTIFY inviteChanged)
  // The web link when there is one, else the app link.
  Q_PROPERTY(QString link READ link NOTIFY inviteChanged)
  Q_PROPERTY(QString note READ note NOTIFY inviteChanged)
  Q_PROPERTY(QString pendingDevice READ pendingDevice NOTIFY pendingDeviceChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit InviteCodeSheetState(QObject* parent = nullptr);
  ~InviteCodeSheetState() override;

  SetupServices* services() const { return services_; }
  void setServices(SetupServices* services);
  QObject* context() const { return context_; }
  void setContext(QObject* context);

  bool loading() const;
  bool loaded() const;
  QString failure() const;
  QString link() const;
  QString note() const;
  QString pendingDevice() const { return watch_ && watch_->pending() ? *watch_->pending() : QString(); }
  bool busy() const { return busy_; }

  // "Yes, it's mine": marks the pending device; then (also after a failure, which toasts)
  // asks the sheet to close.
  Q_INVOKABLE void mine();
  QCoro::Task<void> mineTask();

 Q_SIGNALS:
  void servicesChanged();
  void contextChanged();
  void inviteChanged();
  void pendingDeviceChanged();
  void busyChanged();
  void closeRequested();

 private:
  QPointer<SetupServices> services_;
  QPointer<QObject> context_;
  CodeInvite* invite_ = nullptr;
  std::optional<setup::NewDeviceWatch> watch_;
  QMetaObject::Connection contacts_;
  bool busy_ = false;
};

}  // namespace kivo::ui
