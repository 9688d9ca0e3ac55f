// The shell channel's client: what each outgoing method sends and makes of the answer, the
// rule that no handler and a platform error give nothing (the second with a log line) while
// other failures reach the caller, and the calls the shell makes into the UI.
#include <QRegularExpression>
#include <QTest>

#include <QCoroTask>

#include <map>
#include <stdexcept>
#include <utility>

#include "app/platform/kivo_platform.hpp"
#include "app/platform/method_channel.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;

namespace kivo_platform_test {

QCoro::Task<ChannelReply> answer(ChannelReply r) { co_return r; }
// The unreachable co_return is what makes this function a coroutine. Without it the exception
// would leave raise() at the call itself; with it the Task carries the exception and rethrows it
// where the reply is awaited.
QCoro::Task<ChannelReply> raise() {
  throw std::runtime_error("shell broke");
  co_return QVariant{};
}

// The shell's end of "kivo/platform": answers each method as scripted (not implemented
// when not scripted) and records every call.
struct FakeShell {
  // Both ends live in this one object: the tests hand channel.ui() to the client and script
  // channel.shell().
  LocalChannel channel{kPlatformChannel};
  // A reply stays in force until it is replaced, so one script can answer several calls of the
  // same method.
  std::map<QString, ChannelReply> replies;
  QList<std::pair<QString, QVariant>> calls;
  bool throws = false;

  // The handler captures this, so the FakeShell must stay in place while its channel is in use.
  // The tests declare it before the client, which is therefore destroyed first.
  FakeShell() {
    channel.shell().setMethodCallHandler([this](QString method, QVariant arguments) {
      calls.append({method, arguments});
      // Tested before the scripted replies, so it overrides them: downloadsDir throws even while a
      // value is scripted for it.
      if (throws) return raise();
      const auto it = replies.find(method);
      return answer(it == replies.end() ? ChannelReply(ChannelNotImplemented{}) : it->second);
    });
  }
  // Replaces an earlier reply to the same method, which lets a test go through several answers
  // with one client.
  void reply(const QString& method, ChannelReply r) { replies[method] = std::move(r); }
  // Calls the UI's end as the shell does.
  QVariant send(const QString& method, QVariant argument) {
    const ChannelReply r = wait(channel.shell().invokeMethod(method, std::move(argument)));
    // Throws std::bad_variant_access if the UI's end answered not implemented or an error, so a
    // test using send also proves that the call was answered with a value.
    return std::get<QVariant>(r);
  }
};

// The message is fixed because the expected log lines contain just the method and the code.
ChannelPlatformError platformError(const char* code) { return {QString::fromLatin1(code), QStringLiteral("m"), {}}; }

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries) { return QVariantMap(entries); }

// There is no name key, so a file read from this map takes its name from the path: /p/q.txt gives
// q.txt.
QVariant fileMap(const QString& path) { return map({{QStringLiteral("path"), path}}); }

QVariant inviteMap(const QString& link) {
  return map({{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), link}});
}

// A valid QVariant holding nullptr, as distinct from the invalid QVariant() that stands for no
// arguments in the list of expected calls.
QVariant null() { return QVariant::fromValue(nullptr); }

}  // namespace kivo_platform_test

using namespace kivo_platform_test;

class KivoPlatformTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void noHandlerGivesNothingSilently() {
    // Turns any warning logged during this test into a failure; without it the test would check
    // the results but not the silence.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    FakeShell shell;  // answers nothing: every method is not implemented
    ChannelKivoPlatform platform(shell.channel.ui());
    // What "nothing" means depends on the return type: an empty list here, nullopt for optional
    // values, false for openFile.
    QCOMPARE(wait(platform.takeEntries()).size(), 0);
    QCOMPARE(wait(platform.downloadsDir()), std::nullopt);
    QCOMPARE(wait(platform.chooseFolder()), std::nullopt);
    QCOMPARE(wait(platform.openFile(QStringLiteral("/f"), std::nullopt)), false);
    QCOMPARE(wait(platform.freeSpace(QStringLiteral("/d"))), std::nullopt);
    QCOMPARE(wait(platform.pickFiles()).size(), 0);
    // These two give no result, so the check is that waiting for them does not throw.
    wait(platform.setBackground({}));
    wait(platform.shareFile(QStringLiteral("/f"), std::nullopt));

    // No handler on the shell's end at all.
    LocalChannel bare(kPlatformChannel);
    // A missing handler must look the same to the client as a handler that answers not
    // implemented.
    ChannelKivoPlatform alone(bare.ui());
    QCOMPARE(wait(alone.takeEntries()).size(), 0);
    QCOMPARE(wait(alone.downloadsDir()), std::nullopt);
  }

  void platformErrorGivesNothingAndALogLine() {
    FakeShell shell;
    ChannelKivoPlatform platform(shell.channel.ui());
    shell.reply(QStringLiteral("downloadsDir"), platformError("E_ACCESS"));
    shell.reply(QStringLiteral("takeEntries"), platformError("busy"));
    shell.reply(QStringLiteral("openFile"), platformError("no_app"));
    shell.reply(QStringLiteral("setBackground"), platformError("x"));
    // Has to come before the call that logs. It also fails the test if the message does not
    // appear, so the exact text of the log line is pinned: the method name, then the error code in
    // brackets.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: downloadsDir failed (E_ACCESS)");
    QCOMPARE(wait(platform.downloadsDir()), std::nullopt);
    QTest::ignoreMessage(QtWarningMsg, "Kivo: takeEntries failed (busy)");
    QCOMPARE(wait(platform.takeEntries()).size(), 0);
    QTest::ignoreMessage(QtWarningMsg, "Kivo: openFile failed (no_app)");
    QCOMPARE(wait(platform.openFile(QStringLiteral("/f"), std::nullopt)), false);
    QTest::ignoreMessage(QtWarningMsg, "Kivo: setBackground failed (x)");
    wait(platform.setBackground({}));
  }

  // A wrongly typed answer is no "nothing": it reaches the caller, as does what the other
  // end threw.
  void otherFailuresReachTheCaller() {
    FakeShell shell;
    ChannelKivoPlatform platform(shell.channel.ui());
    // Five answers of the wrong type, one for each method called below: a number for a text, a map
    // for a list, a text for a bool, a text for a map and a fraction for a whole number.
    shell.reply(QStringLiteral("downloadsDir"), QVariant(5));
    shell.reply(QStringLiteral("takeEntries"), QVariant(map({})));
    // QVariant would convert this text to true, so the test shows that the type itself is checked
    // and not whether the value converts.
    shell.reply(QStringLiteral("openFile"), QVariant(QStringLiteral("true")));
    shell.reply(QStringLiteral("chooseFolder"), QVariant(QStringLiteral("/home/a")));
    // Converting 1.5 to an integer would silently change the value, so it has to be refused.
    shell.reply(QStringLiteral("freeSpace"), QVariant(1.5));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(platform.downloadsDir()));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(platform.takeEntries()));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(platform.openFile(QStringLiteral("/f"), std::nullopt)));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(platform.chooseFolder()));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(platform.freeSpace(QStringLiteral("/d"))));
    // The scripted replies are still in place, but from here on the handler throws before it looks
    // at them.
    shell.throws = true;
    // The handler's own exception type arrives, neither wrapped in UnexpectedAnswer nor turned
    // into nullopt.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(platform.downloadsDir()));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(platform.setBackground({})));
  }

  void answersAreReadPerMethod() {
    FakeShell shell;
    ChannelKivoPlatform platform(shell.channel.ui());

    // Four items go in and two come out: the number 7 and the invite with an empty link are
    // dropped one by one, without failing the list, and the other two keep their order.
    shell.reply(
        QStringLiteral("takeEntries"),
        QVariant(QVariantList{inviteMap(QStringLiteral("kivo://i/a")), QVariant(7), inviteMap({}),
                              map({{QStringLiteral("type"), QStringLiteral("files")},
                                   {QStringLiteral("files"), QVariantList{fileMap(QStringLiteral("/p/q.txt"))}}})}));
    const auto entries = wait(platform.takeEntries());
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0], PlatformEntry(InviteLinkEntry{QStringLiteral("kivo://i/a")}));
    QCOMPARE(entries[1],
             PlatformEntry(SharedFilesEntry{{PickedFile{QStringLiteral("/p/q.txt"), QStringLiteral("q.txt")}}}));

    shell.reply(QStringLiteral("downloadsDir"), QVariant(QStringLiteral("/home/a/Downloads")));
    QCOMPARE(wait(platform.downloadsDir()), QStringLiteral("/home/a/Downloads"));
    // Null is an accepted answer meaning no folder, unlike the number 5 in the test above, which
    // throws.
    shell.reply(QStringLiteral("downloadsDir"), null());
    QCOMPARE(wait(platform.downloadsDir()), std::nullopt);

    shell.reply(QStringLiteral("chooseFolder"), QVariant(map({{QStringLiteral("path"), QStringLiteral("/d")},
                                                              {QStringLiteral("bookmark"), QStringLiteral("Yg==")}})));
    QCOMPARE(wait(platform.chooseFolder()), (ChosenFolder{QStringLiteral("/d"), QStringLiteral("Yg==")}));
    // A folder counts only with both its path and its bookmark. A map with the bookmark missing,
    // or with a number in its place as in the next case, gives nullopt; an answer that is no map
    // at all throws.
    shell.reply(QStringLiteral("chooseFolder"), QVariant(map({{QStringLiteral("path"), QStringLiteral("/d")}})));
    QCOMPARE(wait(platform.chooseFolder()), std::nullopt);
    shell.reply(
        QStringLiteral("chooseFolder"),
        QVariant(map({{QStringLiteral("path"), QStringLiteral("/d")}, {QStringLiteral("bookmark"), QVariant(3)}})));
    QCOMPARE(wait(platform.chooseFolder()), std::nullopt);

    // An empty token is treated as no token, so callers do not receive an empty string.
    shell.reply(QStringLiteral("pushToken"), QVariant(QString()));
    QCOMPARE(wait(platform.pushToken()), std::nullopt);
    shell.reply(QStringLiteral("pushToken"), QVariant(QStringLiteral("tok")));
    QCOMPARE(wait(platform.pushToken()), QStringLiteral("tok"));

    shell.reply(QStringLiteral("openFile"), QVariant(true));
    QCOMPARE(wait(platform.openFile(QStringLiteral("/f"), std::nullopt)), true);
    // For openFile null reads as false, while the text "true" in the test above is refused.
    shell.reply(QStringLiteral("openFile"), null());
    QCOMPARE(wait(platform.openFile(QStringLiteral("/f"), std::nullopt)), false);

    // The value is above the 32-bit range (4294967296), so a client that cut it to 32 bits would
    // give 705032704 and fail here.
    shell.reply(QStringLiteral("freeSpace"), QVariant(qint64(5'000'000'000)));
    QCOMPARE(wait(platform.freeSpace(QStringLiteral("/d"))), qint64(5'000'000'000));

    // The second item has a name but no path and is skipped, leaving one file.
    shell.reply(QStringLiteral("pickFiles"),
                QVariant(QVariantList{fileMap(QStringLiteral("/a/b.png")),
                                      map({{QStringLiteral("name"), QStringLiteral("c")}})}));
    QCOMPARE(wait(platform.pickFiles()),
             (QList<PickedFile>{PickedFile{QStringLiteral("/a/b.png"), QStringLiteral("b.png")}}));
  }

  // Nothing is scripted, so each call is answered not implemented; the handler has recorded it by
  // then, and the results are of no interest here.
  void argumentsAreSentAsTheShellReadsThem() {
    FakeShell shell;
    ChannelKivoPlatform platform(shell.channel.ui());
    const QVariantMap status{{QStringLiteral("active"), true},
                             {QStringLiteral("menuTitle"), QStringLiteral("2 active")}};
    wait(platform.setBackground(status));
    wait(platform.bookmark(QStringLiteral("/a")));
    wait(platform.resolveBookmark(QStringLiteral("Yg==")));
    // No uri is sent as a uri key holding null; the key is not left out. The openFile call below
    // covers the case with a value.
    wait(platform.shareFile(QStringLiteral("/f"), std::nullopt));
    wait(platform.openFile(QStringLiteral("/f"), QStringLiteral("content://x")));
    // The two lists differ in length and content, so swapping keep and release would be noticed.
    wait(platform.pruneCopies({QStringLiteral("/k")}, {QStringLiteral("/r1"), QStringLiteral("/r2")}));
    wait(platform.freeSpace(QStringLiteral("/save")));
    wait(platform.takeEntries());

    // In the same order as the calls above, since the two lists are compared index by index.
    const QList<std::pair<QString, QVariant>> expected{
        {QStringLiteral("setBackground"), status},
        {QStringLiteral("bookmark"), map({{QStringLiteral("path"), QStringLiteral("/a")}})},
        {QStringLiteral("resolveBookmark"), map({{QStringLiteral("bookmark"), QStringLiteral("Yg==")}})},
        {QStringLiteral("shareFile"),
         map({{QStringLiteral("path"), QStringLiteral("/f")}, {QStringLiteral("uri"), null()}})},
        {QStringLiteral("openFile"),
         map({{QStringLiteral("path"), QStringLiteral("/f")}, {QStringLiteral("uri"), QStringLiteral("content://x")}})},
        {QStringLiteral("pruneCopies"),
         map({{QStringLiteral("keep"), QVariantList{QStringLiteral("/k")}},
              {QStringLiteral("release"), QVariantList{QStringLiteral("/r1"), QStringLiteral("/r2")}}})},
        {QStringLiteral("freeSpace"), map({{QStringLiteral("path"), QStringLiteral("/save")}})},
        {QStringLiteral("takeEntries"), QVariant()},
    };
    // Stops the test before the loop could read past the end of a shorter list of calls.
    QCOMPARE(shell.calls.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
      QCOMPARE(shell.calls[i].first, expected[i].first);
      QCOMPARE(shell.calls[i].second, expected[i].second);
    }
  }

  // What each incoming call raises, as text; every call is answered with null.
  void incomingCalls_data() {
    // The column names and types must match the QFETCH lines of incomingCalls, which runs once per
    // row.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<QStringList>("raised");
    const QStringList none;
    QTest::newRow("invite entry") << "entry" << QVariant(inviteMap(QStringLiteral("kivo://i/c")))
                                  << QStringList{"entry invite kivo://i/c"};
    // An invite without a link raises no entry, yet the shell still gets its answer.
    QTest::newRow("invite with an empty link") << "entry" << QVariant(inviteMap({})) << none;
    QTest::newRow("files entry") << "entry"
                                 << QVariant(
                                        map({{QStringLiteral("type"), QStringLiteral("files")},
                                             {QStringLiteral("files"), QVariantList{fileMap(QStringLiteral("/a/b")),
                                                                                    fileMap(QStringLiteral("/c"))}}}))
                                 << QStringList{"entry files /a/b /c"};
    // The file without a path is dropped, and an entry left with no files is not raised at all.
    QTest::newRow("files with a name but no path")
        << "entry"
        << QVariant(
               map({{QStringLiteral("type"), QStringLiteral("files")},
                    {QStringLiteral("files"), QVariantList{map({{QStringLiteral("name"), QStringLiteral("x")}})}}}))
        << none;
    QTest::newRow("entry not a map") << "entry" << QVariant(QStringLiteral("kivo://i/c")) << none;
    QTest::newRow("pauseAll") << "command" << QVariant(QStringLiteral("pauseAll")) << QStringList{"command pauseAll"};
    QTest::newRow("wake") << "command" << QVariant(QStringLiteral("wake")) << QStringList{"command wake"};
    // Command names are matched with their case: "wake" is a command, "WAKE" is not.
    QTest::newRow("command in capitals") << "command" << QVariant(QStringLiteral("WAKE")) << none;
    QTest::newRow("command not a text") << "command" << QVariant(1) << none;
    QTest::newRow("preparing true") << "preparing" << QVariant(true) << QStringList{"preparing 1"};
    QTest::newRow("preparing false") << "preparing" << QVariant(false) << QStringList{"preparing 0"};
    // Unlike a malformed entry, command or token, a malformed preparing value is not ignored: it
    // raises the signal with false. Just the bool true gives true, so neither this text nor null
    // switches it on.
    QTest::newRow("preparing the text true")
        << "preparing" << QVariant(QStringLiteral("true")) << QStringList{"preparing 0"};
    QTest::newRow("preparing null") << "preparing" << null() << QStringList{"preparing 0"};
    QTest::newRow("push token") << "pushToken" << QVariant(QStringLiteral("abc")) << QStringList{"pushToken abc"};
    QTest::newRow("empty push token") << "pushToken" << QVariant(QString()) << none;
    QTest::newRow("push token not a text") << "pushToken" << QVariant(5) << none;
    // An unknown method is answered with null and not with not implemented; otherwise send would
    // throw on this row.
    QTest::newRow("other method") << "somethingElse" << QVariant(1) << none;
  }
  void incomingCalls() {
    QFETCH(QString, method);
    QFETCH(QVariant, argument);
    QFETCH(QStringList, raised);
    FakeShell shell;
    ChannelKivoPlatform platform(shell.channel.ui());
    QStringList seen;
    // Client and test share a thread, so the signals run these lambdas directly while the call is
    // handled, and seen is complete once send returns. The connections end with the platform, so
    // nothing carries over to the next row.
    connect(&platform, &KivoPlatform::entries, this, [&](const PlatformEntry& e) {
      if (const auto* invite = std::get_if<InviteLinkEntry>(&e)) {
        seen << QStringLiteral("entry invite ") + invite->link;
      } else {
        QString s = QStringLiteral("entry files");
        // Paths are joined with spaces in the order received, so /a/b and /c give "entry files
        // /a/b /c".
        for (const auto& f : std::get<SharedFilesEntry>(e).files) s += QLatin1Char(' ') + f.path;
        seen << s;
      }
    });
    connect(&platform, &KivoPlatform::commands, this, [&](PlatformCommand c) {
      // Anything but pauseAll is written as wake, so a further command would need a branch of its
      // own to be told apart here.
      seen << (c == PlatformCommand::pauseAll ? QStringLiteral("command pauseAll") : QStringLiteral("command wake"));
    });
    connect(&platform, &KivoPlatform::mediaPreparing, this,
            [&](bool p) { seen << QStringLiteral("preparing %1").arg(int(p)); });
    connect(&platform, &KivoPlatform::pushTokens, this,
            [&](const QString& t) { seen << QStringLiteral("pushToken ") + t; });

    QCOMPARE(shell.send(method, argument), QVariant());
    // Comparing the whole list also catches a signal raised twice or one that should not have been
    // raised.
    QCOMPARE(seen, raised);
  }

  // Gone, the client no longer answers the shell's calls.
  void theHandlerGoesWithTheClient() {
    FakeShell shell;
    { ChannelKivoPlatform platform(shell.channel.ui()); }
    // Calls the channel directly because send would throw on this reply. "wake" is a command a
    // living client answers, so the not implemented comes from the client being gone.
    const ChannelReply r = wait(shell.channel.shell().invokeMethod(QStringLiteral("command"), QStringLiteral("wake")));
    QVERIFY(std::holds_alternative<ChannelNotImplemented>(r));
  }
};

QTEST_GUILESS_MAIN(KivoPlatformTest)
#include "kivo_platform_test.moc"
