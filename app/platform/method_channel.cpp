/*
 * Joins two ends in one process, so that a call made on one end runs the handler installed on the
 * other after a pass through the event loop. LocalChannel owns both ends and links them by bare
 * pointers, so references from ui() and shell() hold only while it lives.
 */
#include "app/platform/method_channel.hpp"

#include <QCoreApplication>

#include <coroutine>

namespace kivo::ui {

class LocalChannel::End : public MethodChannel {
 public:
  explicit End(QString name) : name_(std::move(name)) {}

  QString name() const override { return name_; }

  QCoro::Task<ChannelReply> invokeMethod(QString method, QVariant arguments) override {
    // Never answer inside the call: hop through the event loop first.
    co_await deferred();
    // Looked up after the hop, so a handler set or removed in the meantime counts. The copy keeps
    // the callable alive if the peer replaces its handler while this call is suspended.
    ChannelHandler handler = peer_ ? peer_->handler_ : ChannelHandler{};
    if (!handler) co_return ChannelNotImplemented{};
    ChannelReply reply = co_await handler(std::move(method), std::move(arguments));
    co_return reply;
  }

  void setMethodCallHandler(ChannelHandler handler) override { handler_ = std::move(handler); }

  End* peer_ = nullptr;

 private:
  // Resumes the awaiting coroutine from the event loop of the application's thread.
  struct Deferred {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
      // Queued even on the same thread, as a direct invocation would resume the coroutine inside
      // the call. It needs a QCoreApplication to exist.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
  };
  static Deferred deferred() { return {}; }

  QString name_;
  ChannelHandler handler_;
};

LocalChannel::LocalChannel(QString name) : ui_(std::make_unique<End>(name)), shell_(std::make_unique<End>(name)) {
  ui_->peer_ = shell_.get();
  shell_->peer_ = ui_.get();
}

LocalChannel::~LocalChannel() = default;

MethodChannel& LocalChannel::ui() { return *ui_; }
MethodChannel& LocalChannel::shell() { return *shell_; }

}  // namespace kivo::ui
