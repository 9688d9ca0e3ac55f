/*
 * Runs the engine starter and turns its outcome into a boot state and a scope. boot() and retry()
 * both lead to run(), which clears the last error and scope and launches attempt(); that coroutine
 * reports back through started() or failed(). A result counts only while this object exists and no
 * newer attempt has begun.
 */
#include "app/boot/app_context.hpp"

#include <stdexcept>
#include <utility>

#include "app/boot/engine_scope.hpp"
#include "app/state/invites.hpp"
#include "app/state/recovery.hpp"

namespace kivo::ui {

AppContext::AppContext(EngineStarter starter, std::shared_ptr<SendObserver> observer, QObject* parent)
    : QObject(parent),
      starter_(std::move(starter)),
      observer_(std::move(observer)),
      pendingInvite_(new PendingInvite(this)),
      recoveryNotice_(new RecoveryNotice(this)) {}

AppContext::~AppContext() = default;

int AppContext::recoveryPollIntervalMs() {
  return static_cast<int>(std::chrono::milliseconds(recoveryPollInterval).count());
}

void AppContext::boot() {
  if (std::exchange(booted_, true)) return;
  run();
}

void AppContext::retry() {
  // Must come before the loading test: bootState_ is loading from construction, so a first retry
  // would otherwise be ignored.
  if (!booted_) return boot();
  if (bootState_ == BootState::loading) return;
  run();
}

void AppContext::run() {
  bootError_ = nullptr;
  setBootState(BootState::loading);
  // The state says loading before the old scope goes, so no one reads a ready state
  // without a scope.
  if (auto* old = std::exchange(scope_, nullptr)) {
    Q_EMIT scopeChanged();
    old->dispose();
    old->deleteLater();
  }
  attempt(QPointer<AppContext>(this), ++attempts_, starter_);
}

// Static, with its own copy of the starter, because the coroutine can outlive the context; self is
// tested after the wait before it is used.
QCoro::Task<void> AppContext::attempt(QPointer<AppContext> self, quint64 n, EngineStarter starter) {
  std::optional<StartedEngine> engine;
  std::exception_ptr error;
  try {
    auto task = starter();
    StartedEngine got = co_await task;
    if (!got.engine) throw std::logic_error("the engine starter gave no engine");
    engine.emplace(std::move(got));
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || self->attempts_ != n) co_return;
  if (engine) {
    self->started(std::move(*engine));
  } else {
    self->failed(error);
  }
}

void AppContext::started(StartedEngine engine) {
  scope_ = new EngineScope(std::move(engine), observer_, this);
  Q_EMIT scopeChanged();
  // Set after scope_, so a listener to bootStateChanged that reads ready also finds the scope.
  setBootState(BootState::ready);
}

void AppContext::failed(std::exception_ptr error) {
  bootError_ = std::move(error);
  setBootState(BootState::failed);
}

void AppContext::setBootState(BootState state) {
  if (state == bootState_) return;
  bootState_ = state;
  Q_EMIT bootStateChanged();
}

}  // namespace kivo::ui
