#pragma once
// A Secret Service of the test's own: a D-Bus session bus on a socket in a temporary
// folder (no service activation) and gnome-keyring-daemon on it, its login keyring kept in
// that folder and unlocked with a test password. start() points this process's session
// bus at it (DBUS_SESSION_BUS_ADDRESS), before libsecret first connects.
//
// Where dbus-daemon or gnome-keyring-daemon is missing, or the keyring does not come up,
// start() fails with a message for the skip.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kivo::platform_keys::testing {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty on success, else why the keyring cannot run here.
  QString start();
  bool running() const { return keyring_ != nullptr; }
  QString busAddress() const { return address_; }

  // The environment of a child that reaches the keyring (the bus set, no display).
  QProcessEnvironment environment() const;

  // Stops the daemon's process (SIGSTOP) so that calls to it hang, and lets it go on.
  void freeze();
  void thaw();
  // Ends the daemon and starts it again over the same keyring files: the login keyring
  // comes back unlocked, or, without the password (as after an automatic login or a
  // daemon the bus started again), loaded locked from disk.
  QString restart();
  QString restartLocked();
  // Locks every collection of the keyring.
  QString lockAll();
  // Unlocks the login keyring with its password, as the unlock prompt would.
  QString unlock();

 private:
  QString startDaemon(bool unlocked = true);
  void stopDaemon();

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> bus_;
  std::unique_ptr<QProcess> keyring_;
  QString address_;
};

}  // namespace kivo::platform_keys::testing
