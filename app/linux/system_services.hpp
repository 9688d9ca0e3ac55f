#pragma once
// The desktop services the shell uses, each behind an interface so that the channel
// handlers are tested without D-Bus or a window; dbus_services.hpp and folder_dialog.hpp
// hold the real ones.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kivo::shell {

// Keeps the system from sleeping while files move. held() is what was asked last: true
// from hold() until release(), whatever the system answered.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  virtual void hold(const QString& reason) = 0;
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// Tells when the system has woken from sleep.
class SleepWatcher : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  void woke();
};

// Shows a file selected in the file manager.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual void reveal(const QString& path) = 0;
};

// Lets the user choose one folder. done runs once, later, with the folder's path or none
// when the user cancelled. parent: the window to show the chooser over, or null.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual void choose(QWidget* parent, std::function<void(std::optional<QString>)> done) = 0;
};

}  // namespace kivo::shell
