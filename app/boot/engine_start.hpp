#pragma once
// The engine's start, which the app context's boot runs, and its end when the app quits.
//
// startEngine, in order:
// 1. A build without a server address throws MissingServerFailure, before anything else.
// 2. The bridge: the core library loaded (once per process), its content hash checked and
//    init_app run, the first time a start gets here; later starts skip it.
// 3. The data directory: <application data>/engine.
// 4. Access to the files of earlier sends: SendSources' restoreAccess.
// 5. The save directory: the stored folder while it resolves to one that exists, else the
//    shell's Downloads/Kivo (resolveMacSaveDir); else <Downloads>/Kivo from the path
//    look-up, else <application data>/Kivo.
// 6. Both directories made, with missing parents, data first.
// 7. NativeEngine::start with the build's server settings (an empty relay URL or service
//    domain is none), the two paths, "dev", the build's systemRoots as the build flag, and
//    the keys.
// Any failure after step 1 writes "Kivo: the engine did not start (<code name>)" for an
// EngineError, else "... (<type name>)", and throws EngineStartFailure with the error's
// message, or the type name. A retry runs every step again but the bridge's.
//
// Quitting: the core's shutdown (45) is awaited while the event loop keeps serving the
// engine's key ports (a registration waiting for a signature finishes first, so the keys
// are told to answer at once: QuittableKeys), then kivo_shutdown. kivo_shutdown on the UI
// thread while a key invocation waits for it would stall.

#include <QSettings>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/engine/core_library.hpp"
#include "app/engine/platform_keys.hpp"
#include "app/engine/started_engine.hpp"

namespace kivo::ui {

class KivoPlatform;

// The build's server: its CMake cache values KIVO_SERVER_URL, KIVO_RELAY_URL and
// KIVO_SERVICE_DOMAIN, and KIVO_SYSTEM_ROOTS: whether the core trusts the system's
// certificate store rather than its compiled-in one.
struct BuildSettings {
  QString serverUrl;
  QString relayUrl;
  QString serviceDomain;
  bool systemRoots = false;

  static BuildSettings ofThisBuild();

  bool operator==(const BuildSettings&) const = default;
};

// The build has no server address; the start-failed screen says where to get one.
class MissingServerFailure : public std::runtime_error {
 public:
  MissingServerFailure();
};

// Why a start failed: the core's message, or the name of what else was thrown.
class EngineStartFailure : public std::exception {
 public:
  explicit EngineStartFailure(QString message);

  const QString& message() const { return message_; }
  // "EngineStartFailure(<message>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// Where a start looks: the application data folder, and the Downloads folder (none when
// there is none).
struct StartPaths {
  std::function<QString()> appData;
  std::function<std::optional<QString>()> downloads;

  // QStandardPaths' AppDataLocation, and its DownloadLocation while that folder exists.
  static StartPaths system();
};

struct StartOptions {
  QString libraryPath = CoreLibrary::ofThisProgram();  // absolute
  BuildSettings build = BuildSettings::ofThisBuild();
  StartPaths paths = StartPaths::system();
  // The preferences store: the stored save folder and the records of send sources.
  std::shared_ptr<QSettings> prefs;
};

// keys answer the core's key callbacks; platform is the shell's client, which outlives
// the start.
QCoro::Task<StartedEngine> startEngine(std::shared_ptr<PlatformKeys> keys, KivoPlatform& platform, StartOptions options);

// Whether a start of this process has run init_app.
bool bridgeInitialised();

// The platform's keys until the app quits. From quit() on, every call and every one still
// waiting for the platform answers at once: a signature cancelled, the device key and the
// secrets failed with "the app is quitting", deleting the key false. Everything runs on
// the UI thread.
class QuittableKeys final : public PlatformKeys {
 public:
  explicit QuittableKeys(std::shared_ptr<PlatformKeys> keys);
  ~QuittableKeys() override;

  void quit();
  bool quitting() const;

  QCoro::Task<DeviceKeyResult> deviceKey(bool create) override;
  QCoro::Task<SignResult> sign(SignPurpose purpose, QList<QByteArray> messages) override;
  QCoro::Task<SecretResult> wrap(QByteArray data) override;
  QCoro::Task<SecretResult> unwrap(QByteArray data) override;
  QCoro::Task<DeviceKeyDeletion> deleteDeviceKey() override;

  class Gate;

 private:
  std::shared_ptr<PlatformKeys> keys_;
  std::shared_ptr<Gate> gate_;
};

// Ends the process's core at quit: the core's shutdown of the engine (when it is the
// library's), awaited while the event loop runs, then kivo_shutdown, once the bridge was
// initialised. Never throws; a failure is written "Kivo: shutting down failed (<type>)".
QCoro::Task<void> shutdownEngine(QString libraryPath, std::shared_ptr<EngineBackend> engine);

}  // namespace kivo::ui
