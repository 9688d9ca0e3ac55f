/*
 * Keeps the current engine's compression in step with the setting. follow() picks the target once
 * the context's scope is ready, push() starts a delivery unless one is running, and deliver()
 * loops until what it last sent matches the current target and value.
 */
#include "app/boot/compression_setting.hpp"

#include <QDebug>

#include <optional>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/engine/engine_backend.hpp"
#include "app/engine/platform_keys.hpp"
#include "app/state/settings.hpp"

namespace kivo::ui {

CompressionSetting::CompressionSetting(AppContext& context, SettingsNotifier& settings, QObject* parent)
    : QObject(parent), context_(context), settings_(settings) {
  connect(&context_, &AppContext::scopeChanged, this, [this] { follow(context_.scope()); });
  connect(&settings_, &SettingsNotifier::changed, this, &CompressionSetting::push);
  follow(context_.scope());
}

CompressionSetting::~CompressionSetting() = default;

void CompressionSetting::follow(EngineScope* scope) {
  // Cut first, so the readyChanged of a replaced scope can no longer set the target.
  disconnect(ready_);
  target_.reset();
  if (!scope) return;
  auto take = [this, scope] {
    if (scope->isDisposed() || context_.scope() != scope) return;
    disconnect(ready_);
    target_ = scope->backend();
    push();
  };
  if (scope->ready()) {
    take();
  } else {
    ready_ = connect(scope, &EngineScope::readyChanged, this, take);
  }
}

void CompressionSetting::push() {
  if (!target_ || sending_) return;  // a running delivery sends the latest value when it ends
  (void)deliver(QPointer<CompressionSetting>(this));
}

QCoro::Task<void> CompressionSetting::deliver(QPointer<CompressionSetting> self) {
  self->sending_ = true;
  std::shared_ptr<EngineBackend> engine;
  std::optional<bool> sent;
  // sent starts empty and differs from both values, so the first pass sends. If true is on its way
  // and the setting turns false, sent becomes true, differs from false, and a second pass sends
  // false. A failed value counts as sent and is not repeated by itself.
  while (self->target_ && (self->target_ != engine || sent != self->settings_.compress())) {
    engine = self->target_;
    const bool value = self->settings_.compress();
    try {
      auto call = engine->setCompression(value);
      co_await call;
    } catch (...) {
      qWarning().noquote().nospace() << "Kivo: setting compression failed (" << currentExceptionTypeName() << ")";
    }
    // The object may have been deleted during the wait, so nothing of self is touched before this
    // test.
    if (!self) co_return;
    sent = value;
  }
  self->sending_ = false;
}

}  // namespace kivo::ui
