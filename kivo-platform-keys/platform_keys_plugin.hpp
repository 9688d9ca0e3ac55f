#pragma once
// The platform-keys plug-in: the handler of the platform-keys channel. The UI forwards the
// core's key requests through it (deviceKey, deleteDeviceKey, sign, wrap, unwrap) and asks
// for the owner prompt (unlock) and the device's facts (deviceInfo).
//
// Every answer is an answer map (answers.hpp) and never an error; an unknown method answers
// "not implemented". Every reply comes later, on the plug-in's thread (the UI thread),
// never inside handle(). Key work runs on one worker thread, one job at a time, in the order
// posted; the UI thread never waits for it. At most one owner prompt is open at a time,
// across unlock and sign: another request meanwhile answers failed "another unlock prompt is
// open" and leaves the open prompt alone.
//
// Arguments that are not a map count as an empty map; a value of the wrong type counts as
// missing.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <variant>

#include "kivo-platform-keys/authenticator.hpp"
#include "kivo-platform-keys/device_facts.hpp"
#include "kivo-platform-keys/key_store.hpp"
#include "kivo-platform-keys/serial_worker.hpp"

namespace kivo::platform_keys {

// The channel the plug-in answers and the name that labels its worker.
inline constexpr QLatin1String kChannelName{"app.kivo/platform_keys"};
inline constexpr QLatin1String kServiceName{"app.kivo.platform-keys"};

// A reply: an answer map, or "not implemented" (no such method).
struct NotImplemented {
  bool operator==(const NotImplemented&) const = default;
};
using PluginReply = std::variant<QVariantMap, NotImplemented>;
using PluginResult = std::function<void(PluginReply)>;

class PlatformKeysPlugin : public QObject {
  Q_OBJECT

 public:
  // The store and the authenticator outlive the plug-in; the store is used only on the
  // worker thread.
  PlatformKeysPlugin(KeyStore& store, Authenticator& authenticator, DeviceFacts facts = {}, QObject* parent = nullptr);
  ~PlatformKeysPlugin() override;

  // One call from the UI; result is called once, later, on this object's thread.
  void handle(const QString& method, const QVariant& arguments, PluginResult result);

  // Runs body on the worker and reply with its answer on this object's thread.
  void work(std::function<QVariantMap()> body, std::function<void(QVariantMap)> reply);
  // The owner prompt, at most one at a time; done runs later on this object's thread.
  void authenticate(PromptRequest request, PromptDone done);

  bool promptOpen() const { return promptOpen_; }

 private:
  void sign(const QVariantMap& arguments, std::function<void(QVariantMap)> reply);
  void later(std::function<void()> job);

  KeyStore& store_;
  Authenticator& authenticator_;
  const DeviceFacts facts_;
  SerialWorker worker_;
  bool promptOpen_ = false;
};

}  // namespace kivo::platform_keys
