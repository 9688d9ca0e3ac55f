/*
 * Turns Qt's application state signal into the lock's own lifecycle states. Each listen() call
 * makes a separate listener that owns one signal connection and passes every change, translated,
 * to its callback.
 */
#include "app/lock/lifecycle.hpp"

#include <QGuiApplication>

#include <utility>

namespace kivo::ui {

LifecycleState lifecycleStateOf(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return LifecycleState::resumed;
    case Qt::ApplicationInactive: return LifecycleState::inactive;
    case Qt::ApplicationHidden: return LifecycleState::hidden;
    case Qt::ApplicationSuspended: return LifecycleState::paused;
  }
  // A value outside the named ones counts as being away, not as resumed.
  return LifecycleState::inactive;
}

namespace {

class GuiListener final : public LifecycleListener {
 public:
  explicit GuiListener(std::function<void(LifecycleState)> changed) {
    auto* app = qGuiApp;
    Q_ASSERT(app);
    // No context object bounds this connection, so the handle is kept for the destructor to cut
    // it.
    connection_ = QObject::connect(app, &QGuiApplication::applicationStateChanged,
                                   [changed = std::move(changed)](Qt::ApplicationState s) {
                                     changed(lifecycleStateOf(s));
                                   });
  }
  ~GuiListener() override { QObject::disconnect(connection_); }
  // A copy would share the connection, and the first one destroyed would silence the other.
  GuiListener(const GuiListener&) = delete;
  GuiListener& operator=(const GuiListener&) = delete;

 private:
  QMetaObject::Connection connection_;
};

}  // namespace

std::unique_ptr<LifecycleListener> GuiLifecycle::listen(std::function<void(LifecycleState)> changed) {
  return std::make_unique<GuiListener>(std::move(changed));
}

}  // namespace kivo::ui
