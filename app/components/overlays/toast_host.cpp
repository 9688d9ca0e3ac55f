/*
 * Keeps at most one toast at a time: show() hides the old one, stores the new text, signals,
 * announces, then schedules the end, and it needs a live layer registered beforehand.
 */
#include "app/components/overlays/toast_host.hpp"

#include <QTimer>

#include <algorithm>

#include "app/components/overlays/live_region.hpp"
#include "app/engine/error_text.hpp"

namespace kivo::ui {

ToastHost::ToastHost(QObject* parent)
    : QObject(parent), schedule_([this](std::chrono::milliseconds delay, std::function<void()> fn) {
        QTimer::singleShot(delay, this, std::move(fn));
      }) {}

bool ToastHost::hasLayer() const {
  return std::any_of(layers_.begin(), layers_.end(), [](const QPointer<QObject>& l) { return !l.isNull(); });
}

void ToastHost::show(const QString& text) {
  if (text.isEmpty() || !hasLayer()) return;
  // The toast showing goes first, so that the new one replaces it instead of queueing.
  hide();
  text_ = text;
  showing_ = true;
  // Two quick toasts get serials 1 and 2; when the first one's time ends, serial_ is 2, so its
  // callback leaves the second showing.
  const quint64 serial = ++serial_;
  Q_EMIT changed();
  // Follows changed(), so that bindings have already given the item its new text when it is
  // announced.
  for (const QPointer<QObject>& layer : layers_) announce(layer.data());
  Q_EMIT shown(text_);
  schedule_(lifetime, [self = QPointer<ToastHost>(this), serial] {
    if (self && self->serial_ == serial) self->hide();
  });
}

void ToastHost::showError(const QString& message) { show(errorSentence(message)); }

void ToastHost::hide() {
  if (!showing_) return;
  showing_ = false;
  Q_EMIT changed();
}

void ToastHost::addLayer(QObject* toastItem) {
  if (!toastItem || layers_.contains(toastItem)) return;
  // Drops entries whose item was destroyed without removeLayer().
  layers_.removeAll(nullptr);
  layers_.append(toastItem);
}

void ToastHost::removeLayer(QObject* toastItem) {
  layers_.removeAll(toastItem);
  layers_.removeAll(nullptr);
  if (!hasLayer()) hide();
}

}  // namespace kivo::ui
