/*
 * Guards one completion with two flags: closing_ freezes the choice, completed_ lets finished go
 * out once. close() stores the value and asks the popup to close, and the popup's signals then
 * lead to complete().
 */
#include "app/components/overlays/overlay_route.hpp"

#include <QMetaObject>

namespace kivo::ui {

OverlayRoute::OverlayRoute(QObject* parent) : QObject(parent) {}

void OverlayRoute::attach(QObject* popup) {
  popup_ = popup;
  // The popup's own signals (QQuickPopup is no public API): by name.
  connect(popup, SIGNAL(aboutToHide()), this, SLOT(endChoice()));
  connect(popup, SIGNAL(closed()), this, SLOT(complete()));
  connect(popup, &QObject::destroyed, this, &OverlayRoute::complete);
}

void OverlayRoute::close(const QVariant& value) {
  if (closing_ || completed_) return;
  closing_ = true;
  chosen_ = value;
  if (popup_) {
    QMetaObject::invokeMethod(popup_, "close");
  } else {
    complete();
  }
}

void OverlayRoute::completeEmpty() {
  if (completed_) return;
  closing_ = true;
  chosen_ = QVariant();
  complete();
}

void OverlayRoute::complete() {
  if (completed_) return;
  // Set before the signal, so a handler that calls close() again changes nothing.
  completed_ = true;
  closing_ = true;
  Q_EMIT finished(chosen_);
  if (popup_) popup_->deleteLater();
}

}  // namespace kivo::ui
