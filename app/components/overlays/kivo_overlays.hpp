#pragma once
// The one opener of every toast, dialog and sheet: the QML singleton KivoOverlays (one per
// engine; C++ reaches it with KivoOverlays::of).
//
//   KivoOverlays.showErrorToast(error.message)
//   const route = KivoOverlays.showKivoDialog(screen, title, message, [
//       {label: "Cancel", value: false}, {label: "Send request", value: true, primary: true}])
//   route.finished.connect(value => { if (KivoOverlays.yesNoAnswer(value)) ... })
//   KivoOverlays.showKivoSheet(screen, menuSheet)           // a Component, as a rule of a KivoSheet
//   KivoOverlays.showKivoSheet(screen, approvalSheet, false) // not dismissible
//
// Dialogs and sheets open in the window of their context item, above its page; each gives
// an OverlayRoute that completes exactly once. A context without a window (or a QML
// engine) opens nothing, and its route completes with none just after the call.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/overlays/dialog_answers.hpp"
#include "app/components/overlays/overlay_route.hpp"
#include "app/components/overlays/toast_host.hpp"

class QQmlEngine;

namespace kivo::ui {

class KivoOverlays : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kivo::ui::ToastHost* toasts READ toasts CONSTANT FINAL)

 public:
  explicit KivoOverlays(QObject* parent = nullptr);
  ~KivoOverlays() override;

  // The engine's singleton (made on first use); null for a null engine.
  static KivoOverlays* of(QQmlEngine* engine);

  ToastHost* toasts() { return &toasts_; }

  // The text as a toast (ToastHost::show).
  Q_INVOKABLE void showKivoToast(const QString& text) { toasts_.show(text); }
  // errorSentence(message) as a toast: how a failed operation is reported.
  Q_INVOKABLE void showErrorToast(const QString& message) { toasts_.showError(message); }

  // An alert dialog over the context's window: the title, the message and one button per
  // action ({label, value, primary}) in the order given. Choosing one completes the route
  // with its value; closing it otherwise (Escape, a tap outside) completes with none.
  Q_INVOKABLE kivo::ui::OverlayRoute* showKivoDialog(QQuickItem* context, const QString& title, const QString& message,
                                                     const QVariantList& actions);
  OverlayRoute* showKivoDialog(QQuickItem* context, const QString& title, const QString& message,
                               const QList<KivoDialogAction>& actions);

  // A modal bottom sheet over the context's window holding what `builder` makes, given
  // the route as its `route` property when it has one; the content closes the sheet with
  // route.close(value). When dismissible, a tap outside, a downward drag and Escape close
  // it with none; when not, only its content closes it.
  Q_INVOKABLE kivo::ui::OverlayRoute* showKivoSheet(QQuickItem* context, QQmlComponent* builder,
                                                    bool dismissible = true);

  // dialog_answers.hpp, for QML: true only for a yes; "wait", "sendNow" or "" for neither.
  Q_INVOKABLE bool yesNoAnswer(const QVariant& value) const;
  Q_INVOKABLE QString meteredSendAnswer(const QVariant& value) const;

  // Announces an item that appeared on its own (live_region.hpp).
  Q_INVOKABLE void announce(QObject* target) const;

 private:
  // A new route: over a popup of `file` in the context's window, or completing at once
  // with none. The popup is made with `properties` plus its parent and the route.
  OverlayRoute* open(QQuickItem* context, const QString& file, QVariantMap properties, QObject** popup);

  ToastHost toasts_;
};

}  // namespace kivo::ui
