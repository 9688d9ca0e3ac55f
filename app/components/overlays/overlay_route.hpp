#pragma once
// One open dialog or sheet and its completion. A route drives one popup: close(value)
// closes it with that value, and the route completes exactly once, when the popup has
// closed or is gone, with the value it was closed with or with none (an invalid QVariant,
// undefined in QML). A popup that closes on its own (an outside tap, Escape, a drag)
// completes with none; a close asked for after the popup began to close is ignored.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

class OverlayRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a route is opened by KivoOverlays")
  Q_PROPERTY(bool completed READ completed NOTIFY finished FINAL)

 public:
  explicit OverlayRoute(QObject* parent = nullptr);

  // The popup it drives (a QtQuick.Controls Popup): its aboutToHide ends the choice, its
  // closed or its destruction completes the route, and it is deleted after completing.
  void attach(QObject* popup);

  // Closes the popup with `value` (none when it is undefined). Only the first call counts.
  Q_INVOKABLE void close(const QVariant& value = {});

  bool completed() const { return completed_; }
  // The value it completed with; invalid while open and for none.
  const QVariant& value() const { return chosen_; }

  // Completes now with none, unless it already has (for a route that has no popup).
  void completeEmpty();

 Q_SIGNALS:
  // Once, with the value or with none (invalid).
  void finished(const QVariant& value);

 private Q_SLOTS:
  void endChoice() { closing_ = true; }
  void complete();

 private:

  QPointer<QObject> popup_;
  QVariant chosen_;
  bool closing_ = false;
  bool completed_ = false;
};

}  // namespace kivo::ui
