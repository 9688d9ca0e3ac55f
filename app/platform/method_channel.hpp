#pragma once
// Named method channels between the UI and the shell (or a plug-in), in process: a call
// names a method and carries a QVariant argument; its reply is a value, "not implemented"
// (the other side has no handler, or no handler for the method) or a platform error with a
// code. Replies always arrive later, on the thread that owns the channel (the UI thread):
// a caller never sees its answer inside the call.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <variant>

namespace kivo::ui {

struct ChannelNotImplemented {
  bool operator==(const ChannelNotImplemented&) const = default;
};

struct ChannelPlatformError {
  QString code;
  QString message;
  QVariant details;
  bool operator==(const ChannelPlatformError&) const = default;
};

using ChannelReply = std::variant<QVariant, ChannelNotImplemented, ChannelPlatformError>;

// The side that answers calls. Throwing from a handler reaches the caller as that
// exception (an answer of the wrong kind); handlers run on the channel's thread.
using ChannelHandler = std::function<QCoro::Task<ChannelReply>(QString method, QVariant arguments)>;

// One end of a channel.
class MethodChannel {
 public:
  virtual ~MethodChannel() = default;
  virtual QString name() const = 0;
  // Calls `method` on the other end. Completes later on the channel's thread; rethrows what
  // the other end's handler threw.
  virtual QCoro::Task<ChannelReply> invokeMethod(QString method, QVariant arguments = {}) = 0;
  // The handler of the calls the other end makes into this one; an empty one answers every
  // call "not implemented".
  virtual void setMethodCallHandler(ChannelHandler handler) = 0;
};

// A channel whose two ends live in this process: what one end invokes, the other end's
// handler answers.
class LocalChannel {
 public:
  explicit LocalChannel(QString name);
  ~LocalChannel();
  LocalChannel(const LocalChannel&) = delete;
  LocalChannel& operator=(const LocalChannel&) = delete;

  // The UI's end and the shell's end.
  MethodChannel& ui();
  MethodChannel& shell();

 private:
  class End;
  std::unique_ptr<End> ui_;
  std::unique_ptr<End> shell_;
};

}  // namespace kivo::ui
