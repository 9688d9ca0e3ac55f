#pragma once
// The UI's entry: runKivo installs the theme, then builds, in this order, the platform-keys
// client (with the register and rotate prompts) wrapped so that quitting answers its
// waiting calls, the shell's client, the unlocker and the app lock, the app context whose starter runs
// startEngine with those two clients, the settings, the routing of the shell's entries,
// keepEngineRunning (which starts the boot at once), and the root view (the Kivo.Root
// module's Main.qml) under the lock's gate; AppLock::start runs after the view's first
// frame.
//
// For each booted engine, once its first snapshot is in: the waiting sends (following the
// metered flag, and given to the root's transfer services) and the platform integration,
// whose pruning keeps the pending keys of the waiting sends. The root's screens act on
// files through the shell's file actions and pick them in the chooser.
//
// The executable imports the QML plug-ins Kivo.Root, Kivo.Lock and Kivo.Theme
// (Q_IMPORT_QML_PLUGIN) and runs the event loop; the shell hosts view() and runs
// shutdown() before the process ends.

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QSettings>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_start.hpp"
#include "app/lock/lifecycle.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/network_source.hpp"
#include "app/state/drafts.hpp"

namespace kivo::ui {

class AppLock;
class ChannelKivoPlatform;
class ChannelUnlocker;
class ChosenSaveFolder;
class CompressionSetting;
class DeviceInfoSource;
class EngineScope;
class EntryRouter;
class KivoRoot;
class PendingSends;
class PendingShare;
class SendSources;
class SettingsNotifier;
class ShellNotifier;
class TableBackgroundTexts;

// The UI's ends of the three channels; they outlive the app.
struct KivoChannels {
  MethodChannel* platform = nullptr;
  MethodChannel* fileActions = nullptr;
  MethodChannel* platformKeys = nullptr;
};

struct KivoOptions {
  StartOptions start{};
  // The preferences store's file when start.prefs is none:
  // <application config>/preferences.ini.
  QString preferencesFile{};
  // The app's lifecycle (QGuiApplication's when none) and the network (NetworkManager's
  // on the system bus when none).
  std::shared_ptr<LifecycleSource> lifecycle{};
  std::shared_ptr<NetworkSource> network{};
  // What boots the engine; none: startEngine with the keys client and the shell's client.
  EngineStarter starter{};
  // The system's file chooser; none: the shell's pickFiles.
  FileChooser chooser{};
};

class KivoApp : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("runKivo makes the one app.")
  Q_MOC_INCLUDE("app/lock/app_lock.hpp")
  Q_MOC_INCLUDE("app/root/root_state.hpp")
  Q_PROPERTY(kivo::ui::AppLock* lock READ lock CONSTANT)
  Q_PROPERTY(kivo::ui::KivoRoot* root READ root CONSTANT)

 public:
  KivoApp(KivoChannels channels, KivoOptions options, QObject* parent = nullptr);
  ~KivoApp() override;

  AppContext& context() const { return *context_; }
  AppLock* lock() const { return lock_; }
  KivoRoot* root() const { return root_; }
  KivoPlatform& platform() const;
  ShellNotifier& shell() const { return *shell_; }
  PendingShare& share() const { return *share_; }
  SettingsNotifier& settings() const { return *settings_; }
  const std::shared_ptr<QSettings>& preferences() const { return prefs_; }
  const std::shared_ptr<SendSources>& sendSources() const { return sources_; }
  // The waiting sends of the booted engine; none before its first snapshot.
  PendingSends* pendingSends() const;
  // The root view made by runKivo; none when it did not load. A window container may take
  // it over; else it goes with the app.
  QQuickView* view() const { return view_; }

  // Loads Main.qml into a new view (not shown); AppLock::start runs after its first frame.
  // False, with the errors written and no view, when it does not load.
  bool loadView();

  // Ends the engine before the process does: waiting key calls answer at once, the core
  // shuts down, then the library. Once; later calls wait for the same end.
  QCoro::Task<void> shutdown();
  bool isShutDown() const { return shutDown_; }

 Q_SIGNALS:
  // shutdown() has ended.
  void ended();

 private:
  void integrate(EngineScope& scope);

  KivoChannels channels_;
  KivoOptions options_;
  std::shared_ptr<QSettings> prefs_;
  std::shared_ptr<QuittableKeys> keys_;
  std::unique_ptr<ChannelKivoPlatform> platform_;
  std::shared_ptr<ChannelUnlocker> unlocker_;
  std::shared_ptr<NetworkSource> network_;
  std::unique_ptr<TableBackgroundTexts> texts_;
  std::shared_ptr<SendSources> sources_;
  AppLock* lock_ = nullptr;
  AppContext* context_ = nullptr;
  SettingsNotifier* settings_ = nullptr;
  CompressionSetting* compression_ = nullptr;
  DeviceInfoSource* deviceInfo_ = nullptr;
  ChosenSaveFolder* saveFolder_ = nullptr;
  ShellNotifier* shell_ = nullptr;
  PendingShare* share_ = nullptr;
  KivoRoot* root_ = nullptr;
  EntryRouter* entries_ = nullptr;
  QPointer<QQuickView> view_;
  bool ending_ = false;
  bool shutDown_ = false;
};

// Installs the theme (installKivoTheme: the fonts, the palette and the font of the whole
// application, the shell's windows and prompts too), then builds the app and its root
// view; the caller shows or hosts view().
std::unique_ptr<KivoApp> runKivo(KivoChannels channels, KivoOptions options = {});

}  // namespace kivo::ui
