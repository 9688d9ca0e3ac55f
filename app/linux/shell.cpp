/*
 * Wires the menu, the window and the channel handlers together and carries a quit through to the
 * end of the event loop. A menu row or window event arrives as a signal and leaves as a channel
 * command, a raised window or quit(). Opened URLs go through openedEntries to
 * PlatformChannel::deliver, which queues them until the UI takes its entries. quitting_ is not
 * reset, so a quit cannot be taken back.
 */
#include "app/linux/shell.hpp"

#include <QApplication>
#include <QDebug>

#include <exception>
#include <utility>

#include "app/linux/tray_icon.hpp"
#include "app/linux/url_entries.hpp"

namespace kivo::shell {

// services is moved from first, so the later initialisers read services_ instead. menu_ is
// declared before platform_, which keeps a reference to it.
Shell::Shell(ShellChannels& channels, ShellServices services, platform_keys::PlatformKeysPlugin& keys,
             QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      platform_(channels.platform.shell(), menu_,
                PlatformServices{services_.inhibitor, services_.sleep, services_.folders, services_.downloads}),
      fileActions_(channels.fileActions.shell(), services_.files),
      keys_(channels.keys.shell(), keys) {
  if (!services_.exit) services_.exit = [] { QCoreApplication::quit(); };
  // The window's close and the tray decide when the process ends.
  QApplication::setQuitOnLastWindowClosed(false);
  platform_.setWindow(&window_);
  window_.setKeepOnClose([this] { return trayShown(); });
  connect(&window_, &MainWindow::quitRequested, this, &Shell::quit);
  connect(&menu_, &StatusMenu::openRequested, &window_, &MainWindow::raiseToFront);
  connect(&menu_, &StatusMenu::pauseAllRequested, this, [this] { platform_.sendCommand(QStringLiteral("pauseAll")); });
  connect(&menu_, &StatusMenu::quitRequested, this, &Shell::quit);
}

Shell::~Shell() = default;

bool Shell::installTray() {
  if (tray_) return true;
  if (!TrayIcon::available()) return false;
  tray_ = std::make_unique<TrayIcon>(menu_);
  tray_->show();
  return true;
}

bool Shell::trayShown() const { return tray_ && tray_->visible(); }

void Shell::openUrls(const QStringList& urls) {
  for (QVariantMap& entry : openedEntries(urls)) platform_.deliver(std::move(entry));
  window_.raiseToFront();
}

void Shell::quit() {
  if (std::exchange(quitting_, true)) return;
  shutDown(this, shutdown_, services_.exit);
}

// Static, with all it needs passed by value: the shell may be gone once the awaited shutdown
// returns, so the window is reached only through the QPointer. A shutdown that throws is logged,
// and exit still runs.
QCoro::Task<void> Shell::shutDown(QPointer<Shell> self, std::function<QCoro::Task<void>()> shutdown,
                                  std::function<void()> exit) {
  if (shutdown) {
    try {
      co_await shutdown();
    } catch (const std::exception& e) {
      qWarning().noquote() << "Kivo: the UI's shutdown failed:" << e.what();
    } catch (...) {
      qWarning().noquote() << "Kivo: the UI's shutdown failed";
    }
  }
  if (self) self->window_.hide();
  exit();
}

}  // namespace kivo::shell
