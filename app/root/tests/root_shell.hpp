#pragma once
// The far ends of the UI's channels for the root's tests: the shell's "kivo/platform"
// (queued entries, the background status, the Downloads folder; every call recorded) and
// the platform-keys plug-in, whose unlock prompt and signatures wait until the test
// answers them, and whose other key methods a test may answer.

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include "app/platform/method_channel.hpp"
#include "testing/qt/support/wait.hpp"

namespace root_shell {

using kivo::ui::ChannelNotImplemented;
using kivo::ui::ChannelReply;
using kivo::ui::MethodChannel;

// A value that a call waits for until the test gives it.
class Held {
 public:
  struct Awaiter {
    Held& held;
    bool await_ready() const noexcept { return held.value_.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { held.waiter_ = h; }
    QVariant await_resume() { return *std::exchange(held.value_, std::nullopt); }
  };
  Awaiter operator co_await() noexcept { return Awaiter{*this}; }

  bool waiting() const { return static_cast<bool>(waiter_); }
  void give(QVariant v) {
    value_ = std::move(v);
    if (auto h = std::exchange(waiter_, {})) h.resume();
  }

 private:
  std::optional<QVariant> value_;
  std::coroutine_handle<> waiter_;
};

inline QVariantMap status(const QString& s) { return {{QStringLiteral("status"), s}}; }

class Shell {
 public:
  explicit Shell(MethodChannel& end) : end_(end) {
    end.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<ChannelReply> {
      calls.append({method, arguments});
      if (method == QStringLiteral("takeEntries")) co_return QVariant(QVariantList{});
      if (method == QStringLiteral("setBackground")) co_return QVariant();
      if (method == QStringLiteral("downloadsDir")) co_return downloads ? QVariant(*downloads) : QVariant();
      co_return ChannelNotImplemented{};
    });
  }
  ~Shell() { end_.setMethodCallHandler({}); }

  QStringList methods() const {
    QStringList out;
    for (const auto& c : calls) out.append(c.first);
    return out;
  }
  // A call from the shell to the UI ("entry", "command").
  void send(const QString& method, const QVariant& argument) {
    (void)kivo::uitest::wait(end_.invokeMethod(method, argument));
  }

  QList<std::pair<QString, QVariant>> calls;
  std::optional<QString> downloads;

 private:
  MethodChannel& end_;
};

class Plugin {
 public:
  // keys answers deviceKey, sign (unless held), wrap, unwrap and deleteDeviceKey; without
  // it they fail.
  using Keys = std::function<QVariantMap(const QString& method, const QVariantMap& arguments)>;

  explicit Plugin(MethodChannel& end, Keys keys = {}) : end_(end), keys_(std::move(keys)) {
    end.setMethodCallHandler([this](QString method, QVariant arguments) { return answer(this, method, arguments.toMap()); });
  }
  ~Plugin() { end_.setMethodCallHandler({}); }

  // The open unlock prompt, answered with that status.
  bool unlockOpen() const { return unlock_.waiting(); }
  void answerUnlock(const QString& s) { unlock_.give(status(s)); }
  // Signatures wait for answerSign while held.
  bool holdSign = false;
  bool signOpen() const { return sign_.waiting(); }
  void answerSign(const QVariantMap& answer) { sign_.give(answer); }

  int prompts = 0;
  QStringList methods;

 private:
  static QCoro::Task<ChannelReply> answer(Plugin* p, QString method, QVariantMap arguments) {
    p->methods.append(method);
    if (method == QStringLiteral("unlock")) {
      ++p->prompts;
      const QVariant reply = co_await p->unlock_;
      co_return reply;
    }
    if (method == QStringLiteral("deviceInfo")) {
      QVariantMap m = status(QStringLiteral("ok"));
      m.insert(QStringLiteral("name"), QStringLiteral("Test machine"));
      m.insert(QStringLiteral("platform"), QStringLiteral("linux"));
      co_return QVariant(m);
    }
    if (method == QStringLiteral("sign") && p->holdSign) {
      const QVariant reply = co_await p->sign_;
      co_return reply;
    }
    if (p->keys_) co_return QVariant(p->keys_(method, arguments));
    co_return QVariant(status(QStringLiteral("failed")));
  }

  MethodChannel& end_;
  Keys keys_;
  Held unlock_;
  Held sign_;
};

}  // namespace root_shell
