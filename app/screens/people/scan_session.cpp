/*
 * Shows the frames of a source, reads codes from them in the background and turns the texts into
 * the scan screen's state. The view builds its source once its component is complete, paints the
 * latest frame and emits the texts of each finished read on the UI thread. The session takes the
 * first invite link and then ignores further codes. The source factory and the settings action are
 * process-wide; a view keeps the source it was built with.
 */
#include "app/screens/people/scan_session.hpp"

#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include "app/platform/entries.hpp"
#include "app/screens/people/people_rules.hpp"

namespace kivo::ui::people {

namespace {

CodeScannerView::SourceFactory& defaultSource() {
  static CodeScannerView::SourceFactory factory;
  return factory;
}

std::function<void()>& appSettings() {
  static std::function<void()> open;
  return open;
}

}  // namespace

CodeScannerView::CodeScannerView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(&reading_, &QFutureWatcher<QStringList>::finished, this, [this] {
    for (const auto& text : reading_.result()) Q_EMIT code(text);
  });
}

CodeScannerView::~CodeScannerView() {
  // A read still running finishes on its own copy of the frame.
  reading_.disconnect();
}

void CodeScannerView::setDefaultSource(SourceFactory factory) { defaultSource() = std::move(factory); }

void CodeScannerView::componentComplete() {
  QQuickPaintedItem::componentComplete();
  source_ = defaultSource() ? defaultSource()() : cameraFrameSource();
  connect(source_.get(), &FrameSource::frame, this, &CodeScannerView::take);
  connect(source_.get(), &FrameSource::failed, this, &CodeScannerView::failure);
  source_->start();
}

void CodeScannerView::take(const QImage& image) {
  shown_ = image;
  update();
  // The frame is already on show even when its read is skipped. Replacing the watcher's future now
  // would lose the result of the running read.
  if (reading_.isRunning()) return;
  reading_.setFuture(QtConcurrent::run([image] { return readCodes(image); }));
}

void CodeScannerView::paint(QPainter* painter) {
  if (shown_.isNull()) return;
  const QSizeF box = size();
  // A 640×480 frame in a 300×600 item grows to 800×600 and is drawn from x = -250: the sides are
  // cut, nothing is stretched.
  const QSizeF cover = QSizeF(shown_.size()).scaled(box, Qt::KeepAspectRatioByExpanding);
  painter->drawImage(QRectF(QPointF((box.width() - cover.width()) / 2, (box.height() - cover.height()) / 2), cover),
                     shown_);
}

ScanSession::ScanSession(QObject* parent) : QObject(parent) {}

QString ScanSession::line() const {
  return notACode_ ? peopleTable().scanNotACode() : peopleTable().scanPointCamera();
}

QString ScanSession::message() const {
  switch (failure_) {
    case ScanFailure::PermissionDenied:
      return peopleTable().scanNeedsCamera();
    case ScanFailure::Unavailable:
      return peopleTable().scanNoCamera();
    case ScanFailure::None:
      break;
  }
  return {};
}

void ScanSession::onCode(const QString& text) {
  if (handled_) return;
  const QString trimmed = text.trimmed();
  if (isInviteLink(trimmed)) {
    // Set before the signals go out, so a slot that calls back in, or a second code of the same
    // frame, finds the link already taken.
    handled_ = true;
    Q_EMIT changed();
    Q_EMIT found(trimmed);
    return;
  }
  if (notACode_) return;
  notACode_ = true;
  Q_EMIT changed();
}

void ScanSession::onFailure(ScanFailure failure) {
  if (failure == failure_ || failure == ScanFailure::None) return;
  failure_ = failure;
  Q_EMIT changed();
}

void ScanSession::openAppSettings() const {
  if (appSettings()) appSettings()();
}

void ScanSession::setOpenAppSettings(std::function<void()> open) { appSettings() = std::move(open); }

}  // namespace kivo::ui::people
