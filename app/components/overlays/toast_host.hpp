#pragma once
// The toasts of one QML engine. A toast shows its text for 4 seconds and replaces the one
// showing (no queue): showing a second toast before the first has gone hides the first at
// once, and only the second's time counts. The toast is drawn by a ToastLayer, which the
// app puts above every page; a toast asked for while no layer is there is dropped. Each
// toast shown is announced through its layer's item (live_region.hpp).
//
// The time is the scheduler's: by default a timer of the UI thread; tests give their own.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

namespace kivo::ui {

class ToastHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the toasts are KivoOverlays.toasts")
  Q_PROPERTY(QString text READ text NOTIFY changed FINAL)
  Q_PROPERTY(bool showing READ showing NOTIFY changed FINAL)

 public:
  // Runs `fn` once after `delay` on this thread.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
  static constexpr std::chrono::milliseconds lifetime{4000};

  explicit ToastHost(QObject* parent = nullptr);
  void setScheduler(Scheduler scheduler) { schedule_ = std::move(scheduler); }

  QString text() const { return text_; }
  bool showing() const { return showing_; }
  bool hasLayer() const;

  // Shows `text` as the toast, replacing the one showing; an empty text shows nothing.
  Q_INVOKABLE void show(const QString& text);
  // Shows errorSentence(message): the toast of a failed operation.
  Q_INVOKABLE void showError(const QString& message);
  // Hides the toast showing, if any.
  Q_INVOKABLE void hide();

  // The layers' toast items: what shows the toast, and what is announced.
  Q_INVOKABLE void addLayer(QObject* toastItem);
  Q_INVOKABLE void removeLayer(QObject* toastItem);

 Q_SIGNALS:
  void changed();
  // After a toast appeared (also one replacing another).
  void shown(const QString& text);

 private:
  Scheduler schedule_;
  QList<QPointer<QObject>> layers_;
  QString text_;
  bool showing_ = false;
  // Counts the toasts shown, so that the end of a replaced toast's time hides nothing.
  quint64 serial_ = 0;
};

}  // namespace kivo::ui
