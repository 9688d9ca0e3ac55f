// The in-process channel: replies come later, a missing handler is "not implemented", and
// what a handler throws reaches the caller.
#include <QTest>

#include <QCoroTask>
#include <stdexcept>

#include "app/platform/method_channel.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;

namespace method_channel_test {
// The parameters are taken by value, so they live in the coroutine's frame and stay valid whenever
// its body runs.
QCoro::Task<ChannelReply> echo(QString method, QVariant arguments) {
  if (method == QStringLiteral("fail")) co_return ChannelPlatformError{QStringLiteral("E1"), {}, {}};
  // Thrown inside a coroutine, so the Task holds the exception until the reply is awaited.
  if (method == QStringLiteral("throw")) throw std::runtime_error("boom");
  if (method != QStringLiteral("echo")) co_return ChannelNotImplemented{};
  co_return arguments;
}
}  // namespace method_channel_test

class MethodChannelTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void repliesByKind() {
    LocalChannel ch(QStringLiteral("kivo/platform"));
    ch.shell().setMethodCallHandler(method_channel_test::echo);
    QCOMPARE(ch.ui().name(), QStringLiteral("kivo/platform"));
    // The 7 travels as a QVariant and comes back as the value alternative of ChannelReply,
    // distinct from the error and not implemented alternatives.
    QCOMPARE(kivo::uitest::wait(ch.ui().invokeMethod(QStringLiteral("echo"), 7)), ChannelReply(QVariant(7)));
    QCOMPARE(kivo::uitest::wait(ch.ui().invokeMethod(QStringLiteral("other"))), ChannelReply(ChannelNotImplemented{}));
    const auto err = kivo::uitest::wait(ch.ui().invokeMethod(QStringLiteral("fail")));
    QCOMPARE(std::get<ChannelPlatformError>(err).code, QStringLiteral("E1"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, kivo::uitest::wait(ch.ui().invokeMethod(QStringLiteral("throw"))));
  }
  void noHandlerIsNotImplemented() {
    LocalChannel ch(QStringLiteral("x"));
    // The caller gets an ordinary reply here, not an exception or an endless wait.
    QCOMPARE(kivo::uitest::wait(ch.ui().invokeMethod(QStringLiteral("any"))), ChannelReply(ChannelNotImplemented{}));
  }
  void theReplyComesAfterTheCall() {
    LocalChannel ch(QStringLiteral("x"));
    ch.shell().setMethodCallHandler(method_channel_test::echo);
    bool answered = false;
    // The lambda writes to a local by reference, so the test must not end normally before the
    // reply has come. echo itself awaits nothing, so any delay is the channel's own.
    auto task = ch.ui().invokeMethod(QStringLiteral("echo"), 1).then([&](ChannelReply) { answered = true; });
    // No event loop has run since the call, so a reply delivered inside invokeMethod would show
    // here.
    QVERIFY(!answered);
    // Runs the event loop until the flag is set or the macro's timeout passes.
    QTRY_VERIFY(answered);
  }
  void bothDirections() {
    LocalChannel ch(QStringLiteral("x"));
    // The roles are swapped: the handler sits on the UI's end and the shell's end calls it.
    ch.ui().setMethodCallHandler(method_channel_test::echo);
    QCOMPARE(kivo::uitest::wait(ch.shell().invokeMethod(QStringLiteral("echo"), QStringLiteral("up"))),
             ChannelReply(QVariant(QStringLiteral("up"))));
  }
};

QTEST_GUILESS_MAIN(MethodChannelTest)
#include "method_channel_test.moc"
