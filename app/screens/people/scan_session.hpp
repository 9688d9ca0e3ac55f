#pragma once
// The scan screen's state and its camera view. The view shows the frames of a frame source
// (the camera by default; tests give a scripted one) and reads QR codes from them off the
// UI thread, one frame at a time (frames that come while one is read are dropped); each
// text read and each failure of the source goes to the view's signals, which the screen's
// ScanSession takes.

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace kivo::ui::people {

namespace scan_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(ScanFailure)

// Why the camera shows nothing. Capitalised because QML reads only enumerators that are.
enum class ScanFailure { None, PermissionDenied, Unavailable };
Q_ENUM_NS(ScanFailure)
}  // namespace scan_enum

using scan_enum::ScanFailure;

// The texts of the QR codes in the image, in the reader's order.
QStringList readCodes(const QImage& image);

// Where the camera view's frames come from.
class FrameSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Starts delivering frames (or reports a failure).
  virtual void start() = 0;

 Q_SIGNALS:
  void frame(const QImage& image);
  void failed(kivo::ui::people::scan_enum::ScanFailure failure);
};

// The camera through Qt Multimedia: unavailable without a camera or on any camera error,
// permissionDenied when the error says the permission was refused.
std::unique_ptr<FrameSource> cameraFrameSource();

// The camera view: the latest frame, scaled to cover the item.
class CodeScannerView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  using SourceFactory = std::function<std::unique_ptr<FrameSource>()>;

  explicit CodeScannerView(QQuickItem* parent = nullptr);
  ~CodeScannerView() override;

  // What views made from now on take their frames from; empty: the camera.
  static void setDefaultSource(SourceFactory factory);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void code(const QString& text);
  void failure(kivo::ui::people::scan_enum::ScanFailure failure);

 protected:
  void componentComplete() override;

 private:
  void take(const QImage& image);

  std::unique_ptr<FrameSource> source_;
  QImage shown_;
  QFutureWatcher<QStringList> reading_;
};

// The scan screen's state: a link taken (handled), some code that is no invite link seen
// (notACode) and the camera's failure. None of them goes back once set.
class ScanSession : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool handled READ handled NOTIFY changed)
  Q_PROPERTY(bool notACode READ notACode NOTIFY changed)
  Q_PROPERTY(kivo::ui::people::scan_enum::ScanFailure failure READ failure NOTIFY changed)
  // The line under the camera, or the failure's message.
  Q_PROPERTY(QString line READ line NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  explicit ScanSession(QObject* parent = nullptr);

  bool handled() const { return handled_; }
  bool notACode() const { return notACode_; }
  ScanFailure failure() const { return failure_; }
  QString line() const;
  QString message() const;

  // A code's text: an invite link is taken once (found); anything else marks notACode.
  Q_INVOKABLE void onCode(const QString& text);
  Q_INVOKABLE void onFailure(kivo::ui::people::scan_enum::ScanFailure failure);
  // "Open Settings": the platform's app settings (nothing on the desktop).
  Q_INVOKABLE void openAppSettings() const;
  static void setOpenAppSettings(std::function<void()> open);

 Q_SIGNALS:
  void changed();
  // The trimmed invite link, once.
  void found(const QString& link);

 private:
  bool handled_ = false;
  bool notACode_ = false;
  ScanFailure failure_ = ScanFailure::None;
};

}  // namespace kivo::ui::people
