#pragma once
// The device facts the platform-keys plug-in reports ("deviceInfo"), asked once per run,
// and the device descriptor made from them for registration and recovery.

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

#include "app/engine/models.hpp"
#include "app/platform/method_channel.hpp"

namespace kivo::ui {

struct NativeAnswer;

namespace device_enums {
Q_NAMESPACE

enum class BiometricKind { face, touch, unknown };
Q_ENUM_NS(BiometricKind)

}  // namespace device_enums

using device_enums::BiometricKind;

struct DeviceInfo {
  QString name{};
  bool biometrics = false;  // the owner can authenticate biometrically
  BiometricKind biometricKind = BiometricKind::unknown;
  QString platform{};
  QString stableId{};
  QString model{};
  QString osVersion{};

  // The empty info for a status other than "ok"; otherwise each field of the same name
  // when it has the field's type (text, truth value), else empty or false; the kind from
  // "biometricKind" "face" or "touch", else unknown.
  static DeviceInfo fromAnswer(const NativeAnswer& answer);

  bool operator==(const DeviceInfo&) const = default;
};

// The descriptor of the device: the info's platform ("other" when empty), stable id, model,
// OS version and name.
DeviceDescriptor deviceDescriptorOf(const DeviceInfo& info);

// Asks the plug-in for the device info the first time it is wanted and keeps the answer
// for the rest of the run; those who ask while the call runs get the same answer.
class DeviceInfoSource : public QObject {
  Q_OBJECT

 public:
  // channel: the platform-keys channel, which outlives this object.
  explicit DeviceInfoSource(MethodChannel& channel, QObject* parent = nullptr);

  QCoro::Task<DeviceInfo> info();
  // The kept info; none until the plug-in has answered.
  const std::optional<DeviceInfo>& known() const { return info_; }

 Q_SIGNALS:
  void answered();

 private:
  static QCoro::Task<void> ask(QPointer<DeviceInfoSource> self, MethodChannel& channel);

  MethodChannel& channel_;
  bool asking_ = false;
  std::optional<DeviceInfo> info_;
};

// Waits for the device info and gives its descriptor.
QCoro::Task<DeviceDescriptor> buildDeviceDescriptor(DeviceInfoSource& source);

}  // namespace kivo::ui
