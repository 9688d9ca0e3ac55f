#pragma once
// The device key and the key that wraps the core's secrets, as the UI reaches them: the
// platform-keys plug-in behind a typed interface. NativeEngine answers the core's four
// key callbacks through it and deletes the device key after an identity wipe.
//
// Contract: every method is called on the UI thread and its task completes there. A
// result's status says how the operation went; a method may also throw, which the
// callbacks turn into a failed answer with a detail (they never let it reach the core).

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <string_view>

namespace kivo::ui {

enum class DeviceKeyStatus { ready, missing, invalidated, unavailable, failed };
// signed_ is the status "signed" (a keyword in C++).
enum class SignStatus { signed_, cancelled, invalidated, unavailable, failed };
enum class SecretStatus { ok, unavailable, invalidated, failed };
enum class SignPurpose { registration, rotateKeys };

struct DeviceKeyResult {
  DeviceKeyStatus status = DeviceKeyStatus::failed;
  std::optional<QByteArray> publicKey;  // with ready: the 65-byte uncompressed P-256 point
  std::optional<QString> detail;

  bool operator==(const DeviceKeyResult&) const = default;
};

struct SignResult {
  SignStatus status = SignStatus::failed;
  std::optional<QList<QByteArray>> signatures;  // with signed_: one DER signature per message
  std::optional<QString> detail;

  bool operator==(const SignResult&) const = default;
};

// The bytes are a plain secret after an unwrap (and before a wrap): never printed.
struct SecretResult {
  SecretStatus status = SecretStatus::failed;
  std::optional<QByteArray> bytes;  // with ok: the wrapped or unwrapped value
  std::optional<QString> detail;

  bool operator==(const SecretResult&) const = default;
};

// What deleting the device key gives: whether none remains, and the platform's reason
// when one does.
struct DeviceKeyDeletion {
  bool deleted = false;
  std::optional<QString> detail;

  bool operator==(const DeviceKeyDeletion&) const = default;
};

class PlatformKeys {
 public:
  virtual ~PlatformKeys() = default;

  // The device key's public half; create: make the key when there is none.
  virtual QCoro::Task<DeviceKeyResult> deviceKey(bool create) = 0;
  // Signs each message with the device key, in order.
  virtual QCoro::Task<SignResult> sign(SignPurpose purpose, QList<QByteArray> messages) = 0;
  virtual QCoro::Task<SecretResult> wrap(QByteArray data) = 0;
  virtual QCoro::Task<SecretResult> unwrap(QByteArray data) = 0;
  // Deleted once no device key remains; otherwise the platform's reason, when it gave one.
  // A failure may throw instead; its message is the detail a caller keeps.
  virtual QCoro::Task<DeviceKeyDeletion> deleteDeviceKey() = 0;
};

// The type of the exception being handled, as the source names it ("std::runtime_error").
// Only inside a handler.
QString currentExceptionTypeName();

// The status as the plug-in and the core's answers name it ("unavailable").
std::string_view statusName(SecretStatus s);

// "SecretResult(<status>)": the bytes are never printed.
QDebug operator<<(QDebug d, const SecretResult& r);

}  // namespace kivo::ui
