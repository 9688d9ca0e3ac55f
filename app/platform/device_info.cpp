/*
 * Asks the plug-in for the device facts at most once per source and turns them into a descriptor.
 * The first info() starts ask(), which stores the answer and emits answered; callers that come
 * meanwhile wait for that signal, and later ones read the kept value. A failed answer is kept too,
 * as the empty info.
 */
#include "app/platform/device_info.hpp"

#include <QCoroSignal>

#include <utility>

#include "app/platform/platform_keys_channel.hpp"

namespace kivo::ui {

DeviceInfo DeviceInfo::fromAnswer(const NativeAnswer& answer) {
  if (answer.status != QLatin1String("ok")) return {};
  const auto text = [&](const char* key) { return answer.field<QString>(QLatin1String(key)).value_or(QString()); };
  DeviceInfo info;
  info.name = text("name");
  info.biometrics = answer.field<bool>(QStringLiteral("biometrics")).value_or(false);
  const QString kind = text("biometricKind");
  info.biometricKind = kind == QLatin1String("face")    ? BiometricKind::face
                       : kind == QLatin1String("touch") ? BiometricKind::touch
                                                        : BiometricKind::unknown;
  info.platform = text("platform");
  info.stableId = text("stableId");
  info.model = text("model");
  info.osVersion = text("osVersion");
  return info;
}

DeviceDescriptor deviceDescriptorOf(const DeviceInfo& info) {
  return DeviceDescriptor{info.platform.isEmpty() ? QStringLiteral("other") : info.platform, info.stableId, info.model,
                          info.osVersion, info.name};
}

DeviceInfoSource::DeviceInfoSource(MethodChannel& channel, QObject* parent) : QObject(parent), channel_(channel) {}

QCoro::Task<DeviceInfo> DeviceInfoSource::info() {
  if (!info_) {
    if (!asking_) {
      asking_ = true;
      // The task is not awaited: ask() runs on by itself and holds only a guarded pointer, so the
      // source may be destroyed while the call is open.
      ask(QPointer<DeviceInfoSource>(this), channel_);
    }
    // The answer may have come inside ask() only if the channel answers at once.
    if (!info_) co_await qCoro(this, &DeviceInfoSource::answered);
  }
  // A copy: QCoro's co_return moves from a non-const lvalue.
  const DeviceInfo& kept = *info_;
  co_return kept;
}

QCoro::Task<void> DeviceInfoSource::ask(QPointer<DeviceInfoSource> self, MethodChannel& channel) {
  // callNative never throws: every failure is a "failed" answer, which gives the empty info.
  const NativeAnswer answer = co_await callNative(channel, QStringLiteral("deviceInfo"), {});
  if (!self) co_return;
  // Stored before the signal, because those waiting read info_ as soon as they wake.
  self->info_ = DeviceInfo::fromAnswer(answer);
  Q_EMIT self->answered();
}

QCoro::Task<DeviceDescriptor> buildDeviceDescriptor(DeviceInfoSource& source) {
  const DeviceInfo info = co_await source.info();
  co_return deviceDescriptorOf(info);
}

}  // namespace kivo::ui
