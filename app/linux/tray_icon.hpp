#pragma once
// The status menu in the system tray: a QSystemTrayIcon whose menu is made from the
// StatusMenu's rows and follows their changes, with the status title as its tooltip.
// Activating the icon itself opens the app.

#include <QList>
#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kivo::shell {

class StatusMenu;

// The icon drawn for the tray: a rounded square with the letter K.
QIcon trayIconImage();

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // The menu outlives this object.
  explicit TrayIcon(StatusMenu& menu, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the desktop has a tray to show it in.
  static bool available();
  void show();
  bool visible() const;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  void update(int row);

  StatusMenu& model_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QList<QAction*> actions_;
};

}  // namespace kivo::shell
