#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace kivo::ui {

class AppContext;
class EngineBackend;
class EngineScope;
class SettingsNotifier;

// Passes "Compress when it helps" to the core: to each boot's engine once its store has
// folded the first snapshot, and to the current engine on every change of the setting.
// One call runs at a time; a change made meanwhile is sent when it ends, so the core ends
// with the last value. A failed call only writes "Kivo: setting compression failed (<type>)".
class CompressionSetting : public QObject {
  Q_OBJECT

 public:
  // Both outlive this object.
  CompressionSetting(AppContext& context, SettingsNotifier& settings, QObject* parent = nullptr);
  ~CompressionSetting() override;

 private:
  void follow(EngineScope* scope);
  void push();
  static QCoro::Task<void> deliver(QPointer<CompressionSetting> self);

  AppContext& context_;
  SettingsNotifier& settings_;
  QMetaObject::Connection ready_;
  std::shared_ptr<EngineBackend> target_;  // the ready engine, or none
  bool sending_ = false;
};

}  // namespace kivo::ui
