#pragma once
// What the app's root shows, as QML reads it.
//
// KivoRoot follows the app context's boot: the splash while it loads, the start-failed
// screen with its message and "Try again" (the context's retry) when it failed, and an
// EngineReady for each booted engine.
//
// EngineReady, for one engine scope: the splash until the first snapshot is in, then the
// first screen of the identity (firstScreenOf) under the root navigator. Losing the
// registration (a device reset or a wipe) pops the navigator to its first route and resets
// the shell; losing canUseApp pops it too. While the identity can use the app, a pending
// invite link is taken after the frame and opened in the invite route, and pending shared
// files in the share target, both only while the ready view still exists.
//
// Each EngineReady holds what the screens of its scope act through: the drafts, the
// transfer services and the set-up services (made from the root's ScreenParts; the
// waiting sends are attached once the integration has made them, and the network kind
// follows the network source). The view connects the services' toasts and chat opener to
// the overlays and navigation, and shows the first route's screen: the app shell
// (Kivo.Shell) or the set-up or a status screen (Kivo.Setup).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <memory>

#include "app/engine/models.hpp"
#include "app/state/entry_router.hpp"
#include "app/platform/platform_info.hpp"
#include "app/state/drafts.hpp"

namespace kivo::ui {

class AppContext;
class ChosenSaveFolder;
class DeviceInfoSource;
class EngineScope;
class FileActions;
class LifecycleSource;
class NetworkSource;
class PendingInvite;
class PendingSends;
class RecoveryNotice;
class SettingsNotifier;
class SetupServices;
class ShellNotifier;
class TransferServices;

// What the screens of every booted engine are given.
struct ScreenParts {
  Clock clock = systemClockNow;
  std::shared_ptr<FileActions> fileActions{};
  bool desktop = true;
  FilePicker picker{};
  NetworkSource* network = nullptr;  // outlives the root
  // The set-up, status and you screens' parts; each may be null (see SetupServices).
  RecoveryNotice* recoveryNotice = nullptr;  // outlives the root
  DeviceInfoSource* deviceInfo = nullptr;    // outlives the root
  SettingsNotifier* settings = nullptr;      // outlives the root
  ChosenSaveFolder* saveFolder = nullptr;    // outlives the root
  std::shared_ptr<LifecycleSource> lifecycle{};
};

namespace root_enums {
Q_NAMESPACE

enum class BootScreen { splash, startFailed, ready };
Q_ENUM_NS(BootScreen)

enum class FirstScreen { setUp, recoveryStatus, accountStatus, appShell };
Q_ENUM_NS(FirstScreen)

}  // namespace root_enums

using root_enums::BootScreen;
using root_enums::FirstScreen;

// Registered with an account that is approved or not known yet: the app shell; registered
// otherwise (pending, rejected, disabled): the account status; not registered with a
// pending recovery: the recovery status; else the set-up screen.
FirstScreen firstScreenOf(const Identity& identity);

// The route a screen is known by: "setUp", "recoveryStatus", "accountStatus", "appShell".
QString routeOf(FirstScreen screen);
// The invite confirmation's route.
inline constexpr QLatin1String kInviteRoute{"invite"};

// The start-failed screen's message for a failed boot: the missing-server text, an
// EngineStartFailure's message, else the thrown type's name.
QString startFailureMessage(std::exception_ptr error);

class EngineReady : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("app/boot/engine_scope.hpp")
  Q_MOC_INCLUDE("app/state/invites.hpp")
  Q_MOC_INCLUDE("app/state/shell_state.hpp")
  Q_MOC_INCLUDE("app/screens/transfers/transfer_services.hpp")
  Q_MOC_INCLUDE("app/screens/setup/setup_services.hpp")
  QML_ELEMENT
  QML_UNCREATABLE("The root makes one per booted engine.")
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(kivo::ui::FirstScreen firstScreen READ firstScreen NOTIFY changed)
  Q_PROPERTY(QString firstRoute READ firstRoute NOTIFY changed)
  Q_PROPERTY(kivo::ui::AccountStatus accountStatus READ accountStatus NOTIFY changed)
  // The username; empty when there is none.
  Q_PROPERTY(QString username READ username NOTIFY changed)
  Q_PROPERTY(kivo::ui::PendingRecovery pendingRecovery READ pendingRecovery NOTIFY changed)
  // What the root navigator's pages are given.
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scopeObject CONSTANT)
  Q_PROPERTY(kivo::ui::ShellNotifier* shell READ shell CONSTANT)
  Q_PROPERTY(kivo::ui::PendingInvite* pendingInvite READ pendingInvite CONSTANT)
  Q_PROPERTY(kivo::ui::Drafts* drafts READ drafts CONSTANT)
  Q_PROPERTY(kivo::ui::TransferServices* transferServices READ transferServices CONSTANT)
  Q_PROPERTY(kivo::ui::SetupServices* setupServices READ setupServices CONSTANT)

 public:
  // The scope, the pending invite, the pending share and the shell outlive it.
  EngineReady(EngineScope& scope, PendingInvite& invite, PendingShare& share, ShellNotifier& shell,
              const ScreenParts& parts = {}, QObject* parent = nullptr);

  EngineScope& scope() const { return scope_; }
  EngineScope* scopeObject() const { return &scope_; }
  ShellNotifier* shell() const { return &shell_; }
  PendingInvite* pendingInvite() const { return &invite_; }
  Drafts* drafts() const { return drafts_; }
  TransferServices* transferServices() const { return services_; }
  SetupServices* setupServices() const { return setup_; }
  // The scope's waiting sends, once the integration has made them.
  void setPendingSends(PendingSends* pending);
  bool loaded() const;
  FirstScreen firstScreen() const;
  QString firstRoute() const { return routeOf(firstScreen()); }
  AccountStatus accountStatus() const;
  QString username() const;
  PendingRecovery pendingRecovery() const;

  // The root navigator is there (its view calls these); pending entries open only then.
  Q_INVOKABLE void attachNavigator();
  Q_INVOKABLE void detachNavigator();
  bool hasNavigator() const { return navigator_; }
  // An invite link can be shown now: loaded, a navigator, an identity that can use the app.
  bool canShowInvite() const;
  // Pushes the invite route for the link.
  void showInvite(const QString& link);

 Q_SIGNALS:
  void changed();
  // The navigator goes back to its first route.
  void popToFirst();
  // Push the invite route for the link.
  void inviteOpened(const QString& link);
  // Show the share target for these files (each {"path", "name", "size"}).
  void shareOpened(const QVariantList& files);
  // The transfer screens open the chat with the username.
  void chatOpened(const QString& peer);

 private:
  void identityChanged();
  // After the frame: the pending invite and files, while the identity can use the app.
  void openPending();

  EngineScope& scope_;
  PendingInvite& invite_;
  PendingShare& share_;
  ShellNotifier& shell_;
  Drafts* drafts_ = nullptr;
  TransferServices* services_ = nullptr;
  SetupServices* setup_ = nullptr;
  Identity identity_;
  bool navigator_ = false;
  bool openScheduled_ = false;
};

class KivoRoot : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one root.")
  Q_PROPERTY(kivo::ui::BootScreen screen READ screen NOTIFY screenChanged)
  // The screen, as the view binds it.
  Q_PROPERTY(bool splashShown READ splashShown NOTIFY screenChanged)
  Q_PROPERTY(bool startFailedShown READ startFailedShown NOTIFY screenChanged)
  Q_PROPERTY(bool readyShown READ readyShown NOTIFY screenChanged)
  // errorSentence of the start-failed screen's message; empty unless it shows.
  Q_PROPERTY(QString failure READ failure NOTIFY screenChanged)
  Q_PROPERTY(kivo::ui::EngineReady* ready READ ready NOTIFY screenChanged)

 public:
  // All of them outlive the root.
  KivoRoot(AppContext& context, PendingShare& share, ShellNotifier& shell, ScreenParts parts = {},
           QObject* parent = nullptr);

  BootScreen screen() const;
  bool splashShown() const { return screen() == BootScreen::splash; }
  bool startFailedShown() const { return screen() == BootScreen::startFailed; }
  bool readyShown() const { return screen() == BootScreen::ready; }
  QString failure() const;
  EngineReady* ready() const { return ready_; }

  Q_INVOKABLE void retry();

  // The app's openInvite: shown now when the ready view can, else kept pending.
  void openInvite(const QString& link);

 Q_SIGNALS:
  void screenChanged();

 private:
  void follow();

  AppContext& context_;
  PendingShare& share_;
  ShellNotifier& shell_;
  ScreenParts parts_;
  QPointer<EngineScope> scope_;
  EngineReady* ready_ = nullptr;
};

}  // namespace kivo::ui
