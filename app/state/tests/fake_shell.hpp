#pragma once
// The shell's end of "kivo/platform" for the state tests, with the UI's client over it:
// each method answers as scripted (not implemented when it is not), and every call is
// recorded. An answer function that throws makes the client's call throw it. Beside it, a
// preferences file in a temporary folder and a clock the test sets.

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "app/platform/kivo_platform.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/platform_info.hpp"
#include "app/state/settings.hpp"

namespace kivo::uitest {

class FakeShell {
 public:
  using Answer = std::function<ui::ChannelReply(const QVariant& arguments)>;

  FakeShell() {
    channel_.shell().setMethodCallHandler(
        [this](QString method, QVariant arguments) { return answer(std::move(method), std::move(arguments)); });
  }
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  ui::KivoPlatform& platform() { return platform_; }

  void on(const QString& method, Answer answer) { answers_[method] = std::move(answer); }
  // Answers method with the same value every time.
  void reply(const QString& method, QVariant value) {
    on(method, [value](const QVariant&) { return ui::ChannelReply(value); });
  }

  // The methods called, in order.
  QStringList methods() const {
    QStringList out;
    for (const auto& c : calls) out.append(c.first);
    return out;
  }
  // For each call of method, the named field of its argument map.
  QStringList fields(const QString& method, const QString& field) const {
    QStringList out;
    for (const auto& c : calls)
      if (c.first == method) out.append(c.second.toMap().value(field).toString());
    return out;
  }

  QList<std::pair<QString, QVariant>> calls;

 private:
  QCoro::Task<ui::ChannelReply> answer(QString method, QVariant arguments) {
    calls.append({method, arguments});
    const auto it = answers_.find(method);
    if (it == answers_.end()) co_return ui::ChannelNotImplemented{};
    co_return it->second(arguments);
  }

  ui::LocalChannel channel_{ui::kPlatformChannel};
  ui::ChannelKivoPlatform platform_{channel_.ui()};
  std::map<QString, Answer> answers_;
};

// A preferences file of its own.
struct TempPrefs {
  QTemporaryDir dir;
  QString file = dir.filePath(QStringLiteral("prefs.ini"));
  std::shared_ptr<QSettings> prefs = ui::openPreferences(file);

  // A new store over the same file, as the next start opens it.
  std::shared_ptr<QSettings> reopen() {
    prefs.reset();
    prefs = ui::openPreferences(file);
    return prefs;
  }
  QString text(const QString& key) const { return prefs->value(key).toString(); }
  QByteArray fileText() const {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
  }
};

// A clock that reads `now`.
struct TestClock {
  QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
  ui::Clock clock() {
    return [this] { return now; };
  }
  void advanceMs(qint64 ms) { now = now.addMSecs(ms); }
};

}  // namespace kivo::uitest
