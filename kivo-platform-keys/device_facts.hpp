#pragma once
// What deviceInfo reports about this machine, read from the system's files: the host name,
// /etc/machine-id (the stable id), the DMI product name (the model) and os-release (the
// system's name and version). The files are read below a root folder, "/" on the real
// system and a folder of its own in tests.

#include <QString>
#include <QVariantMap>

#include <functional>

namespace kivo::platform_keys {

struct DeviceFacts {
  QString root = QStringLiteral("/");
  std::function<QString()> hostName;  // empty: the system's (QSysInfo::machineHostName)

  // The first line of <root>/etc/machine-id, trimmed; empty when unreadable.
  QString stableId() const;
  // The first line of <root>/sys/class/dmi/id/product_name, trimmed; empty when unreadable.
  QString model() const;
  // From <root>/etc/os-release, else <root>/usr/lib/os-release: NAME and VERSION_ID joined
  // by a blank (NAME alone without a version), else PRETTY_NAME, else "Linux".
  QString osVersion() const;
  // The host name, "Linux" when it is empty.
  QString name() const;
};

// {"status": "ok", "name", "biometrics", "platform": "linux", "stableId", "model",
// "osVersion"}; never "biometricKind".
QVariantMap deviceInfoAnswer(const DeviceFacts& facts, bool biometrics);

}  // namespace kivo::platform_keys
