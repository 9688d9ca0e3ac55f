#pragma once
// The desktop's services over D-Bus:
// - DbusSleepInhibitor: the desktop portal's Inhibit (suspend) on the session bus, else
//   logind's Inhibit("idle") on the system bus, held from hold() until release().
// - Login1SleepWatcher: logind's PrepareForSleep(false), the system having woken.
// - DbusFileManager: the file manager's ShowItems, else the file's folder opened with the
//   desktop's opener.
// Calls never block the UI thread; a service that is missing is logged once per attempt.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

#include "app/linux/system_services.hpp"

namespace kivo::shell {

class DbusSleepInhibitor final : public QObject, public SleepInhibitor {
  Q_OBJECT

 public:
  DbusSleepInhibitor(QDBusConnection session, QDBusConnection system, QObject* parent = nullptr);
  ~DbusSleepInhibitor() override;

  void hold(const QString& reason) override;
  void release() override;
  bool held() const override { return wanted_; }

  // Whether the system answered and an inhibitor is in place (for tests and diagnostics).
  bool inPlace() const { return !portalHandle_.isEmpty() || login1Fd_.isValid(); }

 Q_SIGNALS:
  // The state of the system's inhibitor changed (taken, dropped or refused).
  void changed();

 private:
  void askPortal(const QString& reason);
  void askLogin1(const QString& reason);
  void drop();

  QDBusConnection session_;
  QDBusConnection system_;
  bool wanted_ = false;
  bool asking_ = false;
  QString portalHandle_;
  QDBusUnixFileDescriptor login1Fd_;
};

class Login1SleepWatcher final : public SleepWatcher {
  Q_OBJECT

 public:
  explicit Login1SleepWatcher(QDBusConnection system, QObject* parent = nullptr);

 private Q_SLOTS:
  void prepareForSleep(bool starting);
};

class DbusFileManager final : public QObject, public FileManager {
  Q_OBJECT

 public:
  // open: opens a folder's URL (QDesktopServices::openUrl when empty).
  explicit DbusFileManager(QDBusConnection session, std::function<bool(const QUrl&)> open = {},
                           QObject* parent = nullptr);

  void reveal(const QString& path) override;

 Q_SIGNALS:
  // The file manager or the opener has been asked (for tests).
  void revealed(const QString& path, bool shownByFileManager);

 private:
  QDBusConnection session_;
  std::function<bool(const QUrl&)> open_;
};

}  // namespace kivo::shell
