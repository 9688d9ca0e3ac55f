#pragma once
// The shell's end of "kivo/platform": the entries (invite links) it hands the UI, the
// status menu and keep-awake that setBackground steers, the downloads folder, bookmarks and
// the folder chooser; and the commands it sends the UI: "wake" after each system wake,
// "pauseAll" when the user picks Pause all.
//
// Calls from the UI (arguments that are not a map count as an empty one; a value of the
// wrong type counts as missing):
// - takeEntries: the entries queued so far, in arrival order; from then on each new entry
//   goes out at once as an "entry" call.
// - setBackground {active, menuTitle, openLabel, pauseAllLabel, quitLabel}: a non-empty
//   label renames its row; Pause all is enabled exactly while active; the status title is
//   the menu title while active, else empty; while active one sleep inhibitor is held with
//   the reason "Kivo is sending or receiving files", released once not active. Null.
// - downloadsDir: the user's download folder, or null.
// - bookmark {path}, resolveBookmark {bookmark}: bookmarks.hpp; null on any failure.
// - chooseFolder: {"path", "bookmark"} once the user has chosen a folder, null when
//   cancelled or when no bookmark can be made. Answered exactly once.
// - anything else: not implemented.
// Every failure answers null, never an error. Everything runs on the UI thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

#include "app/linux/status_menu.hpp"
#include "app/linux/system_services.hpp"
#include "app/platform/method_channel.hpp"

namespace kivo::shell {

// The user's download folder; none when there is none.
using DownloadsLookup = std::function<std::optional<QString>()>;
// The XDG download folder (QStandardPaths' download location).
std::optional<QString> xdgDownloadsDir();

inline constexpr QLatin1String kKeepAwakeReason{"Kivo is sending or receiving files"};

struct PlatformServices {
  SleepInhibitor& inhibitor;
  SleepWatcher& sleep;
  FolderChooser& folders;
  DownloadsLookup downloads = xdgDownloadsDir;
};

class PlatformChannel : public QObject {
  Q_OBJECT

 public:
  // Installs the handler on channel (the shell's end), which outlives this object, as do
  // the menu and the services.
  PlatformChannel(ui::MethodChannel& channel, StatusMenu& menu, PlatformServices services, QObject* parent = nullptr);
  ~PlatformChannel() override;

  // The window the folder chooser opens over while it is shown.
  void setWindow(QWidget* window) { window_ = window; }

  // Hands an entry to the UI now, or queues it until the UI takes its entries.
  void deliver(QVariantMap entry);
  // Sends "command" with the text.
  void sendCommand(const QString& command);

  bool uiReady() const { return uiReady_; }
  const QList<QVariantMap>& pending() const { return pending_; }

 private:
  QCoro::Task<ui::ChannelReply> handle(QString method, QVariant arguments);
  void applyBackground(const QVariantMap& status);

  ui::MethodChannel& channel_;
  StatusMenu& menu_;
  PlatformServices services_;
  QPointer<QWidget> window_;
  QList<QVariantMap> pending_;
  bool uiReady_ = false;
};

}  // namespace kivo::shell
