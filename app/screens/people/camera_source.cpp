// The camera's frames through Qt Multimedia.
#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

#include "app/screens/people/scan_session.hpp"

namespace kivo::ui::people {

namespace {

// Feeds camera images to a FrameSource listener through its frame and failed signals. The members
// are destroyed in reverse order, so the camera goes before the sink and the session that refer to
// it.
class CameraFrames final : public FrameSource {
 public:
  void start() override {
    if (QMediaDevices::videoInputs().isEmpty()) {
      // Emitted from within start, so a listener has to be connected before it calls start.
      Q_EMIT failed(ScanFailure::Unavailable);
      return;
    }
    camera_ = std::make_unique<QCamera>();
    connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
      // The error's text tells a refusal from other faults: any wording with "permission", in any
      // case, counts as one.
      const bool refused = text.contains(QLatin1String("permission"), Qt::CaseInsensitive);
      Q_EMIT failed(refused ? ScanFailure::PermissionDenied : ScanFailure::Unavailable);
    });
    connect(&sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& f) { Q_EMIT frame(f.toImage()); });
    session_.setCamera(camera_.get());
    session_.setVideoSink(&sink_);
    camera_->start();
  }

 private:
  QMediaCaptureSession session_;
  QVideoSink sink_;
  std::unique_ptr<QCamera> camera_;
};

}  // namespace

std::unique_ptr<FrameSource> cameraFrameSource() { return std::make_unique<CameraFrames>(); }

}  // namespace kivo::ui::people
