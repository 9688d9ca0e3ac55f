#pragma once
// The app's lifecycle as the lock follows it: resumed (in the foreground) or one of the
// states of being away. GuiLifecycle reads QGuiApplication::applicationStateChanged; tests
// give a source of their own.

#include <QObject>
#include <Qt>

#include <functional>
#include <memory>

namespace kivo::ui {

namespace lifecycle_enums {
Q_NAMESPACE

enum class LifecycleState { resumed, inactive, hidden, paused, detached };
Q_ENUM_NS(LifecycleState)

}  // namespace lifecycle_enums

using lifecycle_enums::LifecycleState;

// Listens while it lives.
class LifecycleListener {
 public:
  virtual ~LifecycleListener() = default;
};

class LifecycleSource {
 public:
  virtual ~LifecycleSource() = default;
  // Calls changed with every later state of the app, on the UI thread, until the listener
  // is destroyed.
  virtual std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)> changed) = 0;
};

// Active is resumed; Inactive (no window has focus), Hidden and Suspended are away
// (inactive, hidden, paused).
LifecycleState lifecycleStateOf(Qt::ApplicationState state);

// The application's state as QGuiApplication reports it. Needs a QGuiApplication.
class GuiLifecycle final : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)> changed) override;
};

}  // namespace kivo::ui
