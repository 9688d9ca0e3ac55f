#pragma once
// The platform-keys plug-in over its method channel.
//
// callNative makes one call and never throws: every failure is an answer with status
// "failed" and a detail ("malformed answer", "no native key plugin", "platform error
// <code>", the thrown type's name, or "the platform did not answer in time" once a call's
// bound passes; a later reply is dropped). ChannelPlatformKeys is the PlatformKeys of the
// app: each method checks the answer's shape and gives a typed result; it never throws.
//
// Everything here runs on the UI thread. The channel outlives every call made on it.

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/platform_keys.hpp"
#include "app/platform/method_channel.hpp"

namespace kivo::ui {

// The name the plug-in registers its channel under.
inline constexpr QLatin1String kPlatformKeysChannel{"app.kivo/platform_keys"};

// One answer of the plug-in: its text status, its text detail and the whole map.
struct NativeAnswer {
  QString status;
  std::optional<QString> detail;
  QVariantMap map;

  // The entry under key when it is a byte array.
  std::optional<QByteArray> bytes(const QString& key) const;
  // The entry "signatures" when it is a list of byte arrays only.
  std::optional<QList<QByteArray>> byteList() const;
  // The entry under key when it holds exactly a T.
  template <class T>
  std::optional<T> field(const QString& key) const {
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return it->value<T>();
  }
};

// Calls `method` with `arguments` on the plug-in's channel. With `within`, a call still
// pending when it passes answers "failed" with "the platform did not answer in time".
QCoro::Task<NativeAnswer> callNative(MethodChannel& channel, QString method, QVariantMap arguments,
                                     std::optional<std::chrono::milliseconds> within = std::nullopt);

// The title and reason of a system authentication prompt, and the text of the button that
// answers it (sent as "action" when there is one).
struct PromptText {
  QString title;
  QString reason;
  QString action{};

  bool operator==(const PromptText&) const = default;
};

// The prompt's arguments: "title" and "reason", and "action" when it has one.
QVariantMap promptArguments(const PromptText& prompt);

// How long each call may take: a second under the core's wait for it (120 s for the device
// key, 600 s for signatures, 30 s for a wrap or an unwrap), so that the answer reaches the
// core before it gives up.
struct KeyWaits {
  std::chrono::milliseconds deviceKey = std::chrono::seconds(119);
  std::chrono::milliseconds sign = std::chrono::seconds(599);
  std::chrono::milliseconds secret = std::chrono::seconds(29);
};

class ChannelPlatformKeys final : public PlatformKeys {
 public:
  // rotatePrompt is shown for SignPurpose::rotateKeys, registerPrompt for the rest.
  ChannelPlatformKeys(MethodChannel& channel, PromptText registerPrompt, PromptText rotatePrompt,
                      KeyWaits waits = {});

  // "deviceKey" {"create"}: ready only with a 65-byte key whose first byte is 0x04.
  QCoro::Task<DeviceKeyResult> deviceKey(bool create) override;
  // "sign" {"messages", "title", "reason"}: signed only with one signature per message.
  QCoro::Task<SignResult> sign(SignPurpose purpose, QList<QByteArray> messages) override;
  // "wrap" / "unwrap" {"data"}: ok only with the entry "bytes".
  QCoro::Task<SecretResult> wrap(QByteArray data) override;
  QCoro::Task<SecretResult> unwrap(QByteArray data) override;
  // "deleteDeviceKey" {}: deleted exactly when the status is "ok", else with the answer's
  // detail.
  QCoro::Task<DeviceKeyDeletion> deleteDeviceKey() override;

 private:
  QCoro::Task<SecretResult> secret(QString method, QByteArray data);

  MethodChannel& channel_;
  const PromptText registerPrompt_;
  const PromptText rotatePrompt_;
  const KeyWaits waits_;
};

}  // namespace kivo::ui
