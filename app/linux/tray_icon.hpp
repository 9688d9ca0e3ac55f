#pragma once
// The status menu in the system tray: a QSystemTrayIcon whose menu is made from the
// StatusMenu's rows and follows their changes, with the status title as its tooltip.
// Activating the icon itself opens the app.
//
// In a StatusNotifier tray (a watcher on the session bus when the icon is made) the icon
// shows only while the watcher is there with a host. When a watcher comes back after it
// went (the panel hosting it restarted), and whenever the watcher announces a host, the
// icon registers with it again: a watcher may own its name before it takes items.

#include <QIcon>
#include <QList>
#include <QObject>

#include <memory>

class QAction;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace kivo::shell {

class StatusMenu;

// The tray's icon on the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list):
// on GNOME, whose dark top bar draws tray icons as symbolic ones, the mark's monochrome
// form in white; elsewhere the app mark itself.
QIcon trayIconImage(const QString& desktop);

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // The menu outlives this object.
  explicit TrayIcon(StatusMenu& menu, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the desktop has a tray to show it in.
  static bool available();
  void show();
  // Whether the icon really shows: shown, and in a StatusNotifier tray its watcher there
  // with a host.
  bool visible() const;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private Q_SLOTS:
  void hostRegistered();
  void hostUnregistered() { hostSaid(false); }

 private:
  void update(int row);
  void watcherChanged(const QString& owner);
  // Shows the icon anew, which registers it with the watcher there now.
  void registerAgain();
  void hostSaid(bool hosted) {
    ++hostAsked_;
    hosted_ = hosted;
  }
  // Asks the watcher whether a host is there; the answer comes later.
  void askHost();

  StatusMenu& model_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QList<QAction*> actions_;
  QDBusServiceWatcher* watcher_ = nullptr;  // only in a StatusNotifier tray
  bool hosted_ = false;
  quint64 hostAsked_ = 0;  // drops answers to earlier questions
};

}  // namespace kivo::shell
