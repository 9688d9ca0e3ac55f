#pragma once
// What the UI holds for the whole run, built once in main: the engine starter, the boot
// state, the engine scope of the current boot, and the state that outlives boots (the
// pending invite link and the recovery notice).
//
// Boot: loading (before and during a boot) -> ready (a scope exists) or failed (the
// error is kept). boot() runs the starter the first time it is called; retry() goes back
// to loading, disposes the current scope (its store first) and runs the starter again. A
// retry while a boot runs is ignored. Nothing is retried on its own. The scope exists
// exactly while the state is ready.

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>

#include "app/engine/send_observer.hpp"
#include "app/engine/started_engine.hpp"

namespace kivo::ui {

class EngineScope;
class PendingInvite;
class RecoveryNotice;

// Starts the engine; throws what made the start fail.
using EngineStarter = std::function<QCoro::Task<StartedEngine>()>;

class AppContext : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("app/boot/engine_scope.hpp")
  Q_MOC_INCLUDE("app/state/invites.hpp")
  Q_MOC_INCLUDE("app/state/recovery.hpp")
  Q_PROPERTY(BootState bootState READ bootState NOTIFY bootStateChanged)
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope NOTIFY scopeChanged)
  Q_PROPERTY(kivo::ui::PendingInvite* pendingInvite READ pendingInvite CONSTANT)
  Q_PROPERTY(kivo::ui::RecoveryNotice* recoveryNotice READ recoveryNotice CONSTANT)
  // Milliseconds between two polls of a waiting recovery.
  Q_PROPERTY(int recoveryPollInterval READ recoveryPollIntervalMs CONSTANT)

 public:
  enum class BootState { loading, ready, failed };
  Q_ENUM(BootState)

  // observer, when given, is told about every send of every scope.
  explicit AppContext(EngineStarter starter, std::shared_ptr<SendObserver> observer = nullptr,
                      QObject* parent = nullptr);
  ~AppContext() override;

  Q_INVOKABLE void boot();
  Q_INVOKABLE void retry();

  BootState bootState() const { return bootState_; }
  // Why the last boot failed; null unless failed.
  std::exception_ptr bootError() const { return bootError_; }
  // Null unless ready.
  EngineScope* scope() const { return scope_; }
  PendingInvite* pendingInvite() const { return pendingInvite_; }
  RecoveryNotice* recoveryNotice() const { return recoveryNotice_; }
  static int recoveryPollIntervalMs();

 Q_SIGNALS:
  void bootStateChanged();
  void scopeChanged();

 private:
  static QCoro::Task<void> attempt(QPointer<AppContext> self, quint64 n, EngineStarter starter);
  void run();
  void started(StartedEngine engine);
  void failed(std::exception_ptr error);
  void setBootState(BootState state);

  EngineStarter starter_;
  std::shared_ptr<SendObserver> observer_;
  BootState bootState_ = BootState::loading;
  std::exception_ptr bootError_;
  bool booted_ = false;
  quint64 attempts_ = 0;
  EngineScope* scope_ = nullptr;
  PendingInvite* pendingInvite_ = nullptr;
  RecoveryNotice* recoveryNotice_ = nullptr;
};

}  // namespace kivo::ui
