#pragma once
// NativeEngines over the real library, for the UI's tests: the test build of the library
// (libkivo_ffi_test.so, configured for loopback, the test servers' roots and short
// waits), the in-process account server and relay, and software keys in the process.
// Each engine has a data and a save folder of its own under the rig's temporary folder;
// every engine the rig started is shut down when the rig goes.
//
//   kivo::uitest::CoreRig rig;
//   auto& anna = rig.device("anna");   // started, subscribed, registered
//   auto& bruno = rig.device("bruno");
//   rig.befriend(anna, bruno);
//   auto id = rig.wait(anna.engine->send(...));
//   QVERIFY(bruno.events.waitFor([&](const EngineEvent& e) { ... }));

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/engine_backend.hpp"
#include "app/engine/native_engine.hpp"
#include "app/engine/platform_keys.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/hold_routes.hpp"
#include "testing/qt/support/wait.hpp"
#include "testing/relay_server.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::uitest {

// The platform's keys in the process: a software P-256 device key and a reversible wrap
// (unwrap refuses bytes this wrap did not make). Each call is counted with whether it ran
// on the thread that made the keys; deleteDeviceKey's answer can be scripted.
class SoftwareKeys final : public ui::PlatformKeys {
 public:
  enum Op { DeviceKey, Sign, Wrap, Unwrap, DeleteDeviceKey };
  enum class Deletion { deleted, kept, throws };

  SoftwareKeys();

  QCoro::Task<ui::DeviceKeyResult> deviceKey(bool create) override;
  QCoro::Task<ui::SignResult> sign(ui::SignPurpose purpose, QList<QByteArray> messages) override;
  QCoro::Task<ui::SecretResult> wrap(QByteArray data) override;
  QCoro::Task<ui::SecretResult> unwrap(QByteArray data) override;
  QCoro::Task<ui::DeviceKeyDeletion> deleteDeviceKey() override;

  // kept: false; throws: a std::runtime_error with the detail.
  void setDeletion(Deletion d, QString detail = {});
  // The next sign throws a std::logic_error.
  void failNextSign() { failSign_ = true; }

  int calls(Op op) const { return calls_[op]; }
  // Calls that ran on another thread than the one that made the keys.
  int offThread() const { return offThread_; }
  const std::shared_ptr<SoftwareDeviceSigner>& signer() const { return signer_; }

 private:
  void count(Op op);

  std::shared_ptr<SoftwareDeviceSigner> signer_;
  QThread* const home_;
  int calls_[5] = {};
  int offThread_ = 0;
  Deletion deletion_ = Deletion::deleted;
  QString detail_;
  bool failSign_ = false;
};

// Every event and stream error of one subscription, in order.
class EventLog {
 public:
  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void subscribe(ui::EngineBackend& engine);
  void cancel() {
    if (sub_) sub_->cancel();
  }

  // Runs the event loop until an event (seen before or new) satisfies `cond`; false when
  // none did within the time.
  bool waitFor(const std::function<bool(const ui::EngineEvent&)>& cond, int timeoutMs = 60000);

  QList<ui::EngineEvent> events;
  QList<ui::EngineError> errors;

 private:
  std::unique_ptr<ui::EngineSubscription> sub_;
};

class CoreRig {
 public:
  // One engine with its keys and the events of its subscription.
  struct Device {
    QString name;
    ui::EngineConfig config;
    std::shared_ptr<SoftwareKeys> keys;
    std::shared_ptr<ui::NativeEngine> engine;
    EventLog events;
  };

  CoreRig();
  ~CoreRig();
  CoreRig(const CoreRig&) = delete;
  CoreRig& operator=(const CoreRig&) = delete;

  // The absolute path of the test build of the library.
  static QString libraryPath();

  // Folders under the rig's own, the test server and relay.
  ui::EngineConfig config(const QString& name) const;
  // A started engine (not subscribed, not registered); throws what start throws.
  std::shared_ptr<ui::NativeEngine> start(const ui::EngineConfig& config, std::shared_ptr<SoftwareKeys> keys);
  // Started, subscribed and registered as `name`; fails the test when it cannot be.
  Device& device(const QString& name);
  // Both add each other and each sees the other online.
  bool befriend(Device& a, Device& b);

  // The next asynchronous body of the library panics.
  void panicNext();
  // A file under the rig's folder with these bytes; its absolute path.
  QString file(const QString& name, const std::vector<std::uint8_t>& bytes) const;

  // A function of the library that the UI does not call (shutdown, refresh_contacts),
  // on an engine's handle; true when it answered [0, ...].
  bool callRaw(int id, const ui::NativeEngine& engine);

  template <class T>
  static T wait(QCoro::Task<T> task, int timeoutMs = 120000) {
    return kivo::uitest::wait(std::move(task), timeoutMs);
  }

  kivo::testing::TempDir tmp;
  kivo::testing::AccountServer server;
  kivo::testing::AccountModel accounts{server};
  kivo::testing::HoldRoutes holds{server, accounts};
  kivo::testing::RelayServer relay;
  std::vector<std::unique_ptr<Device>> devices;

 private:
  bool configure(bool panicNext);

  std::vector<std::shared_ptr<ui::NativeEngine>> started_;
};

}  // namespace kivo::uitest
