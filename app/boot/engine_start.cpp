/*
 * Starts the core for a boot, answers its key requests until quit, and shuts it down.
 * startEngine() runs its steps in sequence and turns errors from the bridge step onwards into one
 * failure type. QuittableKeys sends each key call through untilQuit(), which races the platform's
 * answer against the gate's quit signal. The process-wide initialised flag links both ends: a
 * start sets it, and shutdownEngine() does nothing without it.
 */
#include "app/boot/engine_start.hpp"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QStandardPaths>

#include <coroutine>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include "app/engine/engine_error.hpp"
#include "app/engine/native_engine.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/engine/wire/codec.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/state/send_sources.hpp"
#include "app/state/settings.hpp"

#ifndef KIVO_SERVER_URL
// Used only when the build defines no value. A defined value must be a quoted string, since
// QStringLiteral takes a literal.
#define KIVO_SERVER_URL ""
#endif
#ifndef KIVO_RELAY_URL
#define KIVO_RELAY_URL ""
#endif
#ifndef KIVO_SERVICE_DOMAIN
#define KIVO_SERVICE_DOMAIN ""
#endif
#ifndef KIVO_SYSTEM_ROOTS
#define KIVO_SYSTEM_ROOTS 0
#endif

namespace kivo::ui {

namespace {

// Set once a start has run init_app: the bridge refuses a second initialisation.
bool initialised = false;

// A folder made with its parents; a path that is there but is no folder fails too.
void makeFolder(const QString& path) {
  if (!QDir().mkpath(path) || !QFileInfo(path).isDir()) {
    throw std::runtime_error("cannot make the folder " + path.toStdString());
  }
}

}  // namespace

BuildSettings BuildSettings::ofThisBuild() {
  return BuildSettings{QStringLiteral(KIVO_SERVER_URL), QStringLiteral(KIVO_RELAY_URL),
                       QStringLiteral(KIVO_SERVICE_DOMAIN), KIVO_SYSTEM_ROOTS != 0};
}

MissingServerFailure::MissingServerFailure() : std::runtime_error("this build has no server address") {}

// message_ is declared before what_ and so is set first, which toString() relies on. The stored
// std::string keeps the pointer from what() valid as long as the exception lives.
EngineStartFailure::EngineStartFailure(QString message)
    : message_(std::move(message)), what_(toString().toStdString()) {}

QString EngineStartFailure::toString() const { return QStringLiteral("EngineStartFailure(%1)").arg(message_); }

StartPaths StartPaths::system() {
  return StartPaths{
      [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); },
      []() -> std::optional<QString> {
        // Looked up when called, not when the options are made, so the test reflects the folder at
        // the time of the start.
        const QString d = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (d.isEmpty() || !QFileInfo(d).isDir()) return std::nullopt;
        return d;
      },
  };
}

bool bridgeInitialised() { return initialised; }

QCoro::Task<StartedEngine> startEngine(std::shared_ptr<PlatformKeys> keys, KivoPlatform& platform,
                                       StartOptions options) {
  // 1. No server address: nothing else is tried.
  if (options.build.serverUrl.isEmpty()) throw MissingServerFailure();
  try {
    // 2. The bridge, once per process.
    if (!initialised) {
      CoreLibrary& lib = CoreLibrary::load(options.libraryPath);
      auto init = lib.initialise();
      co_await init;
      // Set only after the wait has succeeded: an initialisation that throws leaves it false, and
      // the next start tries again.
      initialised = true;
    }

    // 3. The data directory.
    const QString appData = options.paths.appData();
    if (appData.isEmpty()) throw std::runtime_error("no application data folder");
    const QString dataDir = appData + QStringLiteral("/engine");

    // 4. Files of earlier sends readable again before the core restores its sends.
    auto sources = SendSources::forThisBuild(options.prefs, platform);
    auto restore = sources->restoreAccess();
    (void)co_await restore;

    // 5. The save directory.
    auto resolve = resolveMacSaveDir(options.prefs, platform);
    std::optional<QString> saveDir = co_await resolve;
    if (!saveDir) {
      // With application data in /a and Downloads in /d the folder is /d/Kivo; without Downloads
      // it is /a/Kivo, beside the data directory /a/engine.
      const std::optional<QString> downloads = options.paths.downloads();
      saveDir = downloads ? *downloads + QStringLiteral("/Kivo") : appData + QStringLiteral("/Kivo");
    }

    // 6. Both directories.
    makeFolder(dataDir);
    makeFolder(*saveDir);

    // 7. The engine.
    EngineConfig config;
    config.serverUrl = options.build.serverUrl;
    config.relayUrl = options.build.relayUrl;
    config.serviceDomain = options.build.serviceDomain;
    config.buildFlag = options.build.systemRoots;
    // The core gets absolute paths without dot segments: /a/x/../engine becomes /a/engine.
    config.dataDir = QDir::cleanPath(QFileInfo(dataDir).absoluteFilePath());
    config.saveDir = QDir::cleanPath(QFileInfo(*saveDir).absoluteFilePath());
    auto start = NativeEngine::start(options.libraryPath, config, std::move(keys));
    std::shared_ptr<NativeEngine> engine = co_await start;
    // Returns the cleaned path from the config, so the UI shows the same folder the core was
    // given.
    co_return StartedEngine{std::move(engine), config.saveDir};
  } catch (const EngineError& e) {
    // Has its own handler ahead of the general one, because only an EngineError carries a core
    // message to pass on.
    qWarning().noquote().nospace() << "Kivo: the engine did not start (" << codeName(e.code()) << ")";
    throw EngineStartFailure(e.message());
  } catch (...) {
    // Errors thrown by the steps above, such as makeFolder's, end here too; their text, with the
    // folder's path, is not passed on, only the type name.
    const QString type = currentExceptionTypeName();
    qWarning().noquote().nospace() << "Kivo: the engine did not start (" << type << ")";
    throw EngineStartFailure(type);
  }
}

// ---- keys until quit ----

// Tells every call still waiting that the app quits.
class QuittableKeys::Gate : public QObject {
  Q_OBJECT

 public:
  // Serves calls made after the quit, while the signal serves those already waiting.
  bool quitting = false;

 Q_SIGNALS:
  void quit();
};

namespace {

// The first of a call's answer and the quit; what comes second is dropped.
template <class R>
struct Race {
  std::optional<R> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;

  // At most one of value and error is ever set, because settle() and fail() both return early once
  // this is true.
  bool settled() const { return value.has_value() || error; }
  void settle(R v) {
    if (settled()) return;
    value = std::move(v);
    // The waiter is cleared before it is resumed, so it cannot be resumed twice. It continues
    // inside this call, so the caller must hold the race alive until resume() returns.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
  void fail(std::exception_ptr e) {
    if (settled()) return;
    error = std::move(e);
    if (auto h = std::exchange(waiter, {})) h.resume();
  }

  struct Arrival {
    Race& race;
    // The call may have answered before anyone waits; the awaiting coroutine then goes on without
    // suspending, as no later settle() would wake it.
    bool await_ready() const noexcept { return race.settled(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { race.waiter = h; }
    R await_resume() {
      if (race.error) std::rethrow_exception(race.error);
      // Moves the value out, so a race can be awaited only once.
      return std::move(*race.value);
    }
  };
  Arrival operator co_await() noexcept { return Arrival{*this}; }
};

// Runs the call to its end, whoever still waits for it.
template <class R>
QCoro::Task<void> feed(std::shared_ptr<Race<R>> race, QCoro::Task<R> call) {
  try {
    R r = co_await std::move(call);
    race->settle(std::move(r));
  } catch (...) {
    race->fail(std::current_exception());
  }
}

template <class R>
QCoro::Task<R> untilQuit(std::shared_ptr<QuittableKeys::Gate> gate, std::function<QCoro::Task<R>()> call, R onQuit) {
  // Once quitting, the platform is not asked at all.
  if (gate->quitting) co_return onQuit;
  auto race = std::make_shared<Race<R>>();
  const auto connection = QObject::connect(gate.get(), &QuittableKeys::Gate::quit, gate.get(),
                                           [weak = std::weak_ptr<Race<R>>(race), onQuit] {
                                             // The connection holds the race weakly and does not
                                             // prolong its life; the locked pointer keeps it alive
                                             // while settle() resumes the waiter.
                                             if (auto r = weak.lock()) r->settle(onQuit);
                                           });
  // The returned task is dropped, but the coroutine runs on, as QCoro starts it at once and does
  // not cancel it with its task. If the quit wins, the platform's late answer finds the race
  // settled and is discarded.
  feed<R>(race, call());
  auto& arrival = *race;
  std::exception_ptr error;
  std::optional<R> result;
  try {
    result.emplace(co_await arrival);
  } catch (...) {
    error = std::current_exception();
  }
  // Done on both outcomes, or the gate would collect one connection per finished call.
  QObject::disconnect(connection);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

const QString kQuitting = QStringLiteral("the app is quitting");

}  // namespace

QuittableKeys::QuittableKeys(std::shared_ptr<PlatformKeys> keys)
    : keys_(std::move(keys)), gate_(std::make_shared<Gate>()) {}

QuittableKeys::~QuittableKeys() = default;

void QuittableKeys::quit() {
  // The flag is set before the signal, so a key call made by a coroutine that the signal resumes
  // is answered at once too. A second quit() does nothing.
  if (std::exchange(gate_->quitting, true)) return;
  Q_EMIT gate_->quit();
}

bool QuittableKeys::quitting() const { return gate_->quitting; }

QCoro::Task<DeviceKeyResult> QuittableKeys::deviceKey(bool create) {
  // The lambda holds its own pointer to the keys instead of this, so a waiting call does not
  // depend on the QuittableKeys object staying alive.
  auto keys = keys_;
  return untilQuit<DeviceKeyResult>(gate_, [keys, create] { return keys->deviceKey(create); },
                                    DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, kQuitting});
}

QCoro::Task<SignResult> QuittableKeys::sign(SignPurpose purpose, QList<QByteArray> messages) {
  auto keys = keys_;
  return untilQuit<SignResult>(gate_, [keys, purpose, messages] { return keys->sign(purpose, messages); },
                               SignResult{SignStatus::cancelled, std::nullopt, kQuitting});
}

QCoro::Task<SecretResult> QuittableKeys::wrap(QByteArray data) {
  auto keys = keys_;
  return untilQuit<SecretResult>(gate_, [keys, data] { return keys->wrap(data); },
                                 SecretResult{SecretStatus::failed, std::nullopt, kQuitting});
}

QCoro::Task<SecretResult> QuittableKeys::unwrap(QByteArray data) {
  auto keys = keys_;
  return untilQuit<SecretResult>(gate_, [keys, data] { return keys->unwrap(data); },
                                 SecretResult{SecretStatus::failed, std::nullopt, kQuitting});
}

QCoro::Task<DeviceKeyDeletion> QuittableKeys::deleteDeviceKey() {
  auto keys = keys_;
  return untilQuit<DeviceKeyDeletion>(gate_, [keys] { return keys->deleteDeviceKey(); },
                                      DeviceKeyDeletion{false, kQuitting});
}

// ---- the end ----

QCoro::Task<void> shutdownEngine(QString libraryPath, std::shared_ptr<EngineBackend> engine) {
  if (!initialised) co_return;
  try {
    CoreLibrary& lib = CoreLibrary::load(libraryPath);
    // A backend of another kind, or none, has no native handle: the awaited shutdown is skipped
    // and kivo_shutdown below still runs.
    if (auto native = std::dynamic_pointer_cast<NativeEngine>(engine)) {
      ReplyPort reply;
      lib.callAsync(KIVO_FN_SHUTDOWN, reply.id(), wire::encode_call<KIVO_FN_SHUTDOWN>(schema::Handle{native->handle()}));
      // Waiting here returns control to the event loop, which can then deliver the key answers the
      // core may need before it replies.
      const CoreBytes answer = co_await reply;
      (void)answer;  // shutdown answers success, also when it had shut down already
    }
    using Shutdown = void (*)();
    // The entry is looked up by name, and a library without it is simply not called.
    if (void* entry = lib.symbol("kivo_shutdown")) {
      Shutdown f = nullptr;
      // Copies the address bit by bit, since C++ does not guarantee a cast from an object pointer
      // to a function pointer.
      std::memcpy(&f, &entry, sizeof(entry));
      f();
    }
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: shutting down failed (" << currentExceptionTypeName() << ")";
  }
}

}  // namespace kivo::ui

#include "engine_start.moc"
