#pragma once
// The shell around the UI: the three channels' shell ends answered (kivo/platform,
// kivo/file_actions and the platform-keys plug-in's), the main window, the status menu
// and its tray icon, and the URLs the system opens with the app. Everything is in place
// when the constructor returns, before the UI is loaded, and runs on the UI thread.
//
// Quitting (the menu's Quit, closing the window without a tray, Ctrl+Q) runs the UI's
// shutdown while the event loop keeps serving the channels, then ends the loop; it runs
// once however often it is asked.

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <memory>

#include "app/linux/file_actions_channel.hpp"
#include "app/linux/keys_channel.hpp"
#include "app/linux/main_window.hpp"
#include "app/linux/platform_channel.hpp"
#include "app/linux/status_menu.hpp"
#include "app/linux/system_services.hpp"
#include "app/platform/method_channel.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"

namespace kivo::shell {

class TrayIcon;

// The channels between the UI and the shell, by name.
struct ShellChannels {
  ui::LocalChannel platform{QStringLiteral("kivo/platform")};
  ui::LocalChannel fileActions{QStringLiteral("kivo/file_actions")};
  ui::LocalChannel keys{QString(platform_keys::kChannelName)};
};

struct ShellServices {
  SleepInhibitor& inhibitor;
  SleepWatcher& sleep;
  FileManager& files;
  FolderChooser& folders;
  DownloadsLookup downloads = xdgDownloadsDir;
  // Ends the event loop once the UI has shut down.
  std::function<void()> exit = {};
};

class Shell : public QObject {
  Q_OBJECT

 public:
  // The channels, the services and the plug-in outlive the shell.
  Shell(ShellChannels& channels, ShellServices services, platform_keys::PlatformKeysPlugin& keys,
        QObject* parent = nullptr);
  ~Shell() override;

  MainWindow& window() { return window_; }
  StatusMenu& menu() { return menu_; }
  PlatformChannel& platform() { return platform_; }
  TrayIcon* tray() const { return tray_.get(); }

  // Shows the tray icon when the desktop has a tray; whether it does.
  bool installTray();
  // Whether closing the window hides it: a tray icon shows.
  bool trayShown() const;

  // URLs the system opened with the app: the kivo and https ones go to the UI as invite
  // entries, in order, then the files among them as one files entry; the window comes to
  // the front in any case.
  void openUrls(const QStringList& urls);

  // What the UI runs before the process ends (ends the engine); none: nothing.
  void setShutdown(std::function<QCoro::Task<void>()> shutdown) { shutdown_ = std::move(shutdown); }
  void quit();
  bool quitting() const { return quitting_; }

 private:
  static QCoro::Task<void> shutDown(QPointer<Shell> self, std::function<QCoro::Task<void>()> shutdown,
                                    std::function<void()> exit);

  ShellServices services_;
  StatusMenu menu_;
  MainWindow window_;
  PlatformChannel platform_;
  FileActionsChannel fileActions_;
  KeysChannel keys_;
  std::unique_ptr<TrayIcon> tray_;
  std::function<QCoro::Task<void>()> shutdown_;
  bool quitting_ = false;
};

}  // namespace kivo::shell
