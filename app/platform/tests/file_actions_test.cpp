// The actions on a saved file: the desktop opens through its opener and reveals through the
// shell's "reveal", whose failures reach the caller; off the desktop, open and share go to
// the shell with the published copy's URI.
#include <QTest>
#include <QUrl>

#include <QCoroTask>

#include <map>

#include "app/platform/file_actions.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/platform/method_channel.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;

namespace file_actions_test {

// The reply is taken by value, so the coroutine owns its copy and does not depend on the map entry
// or temporary it came from.
QCoro::Task<ChannelReply> answer(ChannelReply r) { co_return r; }

// One shell channel: answers each method as scripted (not implemented otherwise) and
// records the calls.
struct FakeEnd {
  LocalChannel channel;
  std::map<QString, ChannelReply> replies;
  QList<std::pair<QString, QVariant>> calls;

  // The handler keeps this pointer, so a FakeEnd has to stay at the address it was built at for as
  // long as its channel can be called.
  explicit FakeEnd(QString name) : channel(std::move(name)) {
    channel.shell().setMethodCallHandler([this](QString method, QVariant arguments) {
      // Recorded before the lookup, so a call with no scripted reply is counted too; the shareFile
      // check below relies on that.
      calls.append({method, arguments});
      const auto it = replies.find(method);
      // The lookup runs at call time, so a test can add or erase replies between two calls on the
      // same channel.
      return answer(it == replies.end() ? ChannelReply(ChannelNotImplemented{}) : it->second);
    });
  }
};

// The desktop opener, recording what it was given.
struct Opener {
  QList<QUrl> urls;
  bool result = true;
  // The returned function works on this object rather than a copy: a later change of result
  // affects the next open, and the Opener must outlive the actions it is given to.
  UrlOpener fn() {
    return [this](const QUrl& url) {
      urls << url;
      return result;
    };
  }
};

QVariantMap pathMap(const QString& path) { return {{QStringLiteral("path"), path}}; }

}  // namespace file_actions_test

using namespace file_actions_test;

class FileActionsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void desktopOpensWithTheOpener() {
    FakeEnd shell(kPlatformChannel);
    FakeEnd actions(kFileActionsChannel);
    ChannelKivoPlatform platform(shell.channel.ui());
    Opener opener;
    PlatformFileActions files(true, platform, actions.channel.ui(), {}, opener.fn());

    // The space and the # matter: in a URL parsed from plain text, "#1.pdf" would be the fragment
    // and the path would end at "a b". fromLocalFile keeps it in the path.
    QVERIFY(wait(files.open(QStringLiteral("/home/a/Download/Kivo/a b#1.pdf"))));
    // The opener's false must come back as open's own result.
    opener.result = false;
    QVERIFY(!wait(files.open(QStringLiteral("/home/a/x.txt"))));
    QCOMPARE(opener.urls, (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/home/a/Download/Kivo/a b#1.pdf")),
                                       QUrl::fromLocalFile(QStringLiteral("/home/a/x.txt"))}));
    QCOMPARE(opener.urls[0].toLocalFile(), QStringLiteral("/home/a/Download/Kivo/a b#1.pdf"));
    QVERIFY(shell.calls.isEmpty());
  }

  void revealGoesToTheShell() {
    FakeEnd shell(kPlatformChannel);
    FakeEnd actions(kFileActionsChannel);
    ChannelKivoPlatform platform(shell.channel.ui());
    Opener opener;
    PlatformFileActions files(true, platform, actions.channel.ui(), {}, opener.fn());
    // A null value is a successful answer. Left unscripted, reveal would be not implemented and
    // would throw, as the next test shows.
    actions.replies[QStringLiteral("reveal")] = QVariant();
    wait(files.reveal(QStringLiteral("/home/a/x.txt")));
    QCOMPARE(actions.calls.size(), 1);
    QCOMPARE(actions.calls[0].first, QStringLiteral("reveal"));
    QCOMPARE(actions.calls[0].second, QVariant(pathMap(QStringLiteral("/home/a/x.txt"))));
    // The two channels are separate: reveal uses the file actions channel and leaves the platform
    // channel untouched.
    QVERIFY(shell.calls.isEmpty());
  }

  // Unlike the platform channel's calls, reveal's failures are the caller's to show.
  void revealFailuresReachTheCaller() {
    FakeEnd shell(kPlatformChannel);
    FakeEnd actions(kFileActionsChannel);
    ChannelKivoPlatform platform(shell.channel.ui());
    Opener opener;
    PlatformFileActions files(true, platform, actions.channel.ui(), {}, opener.fn());

    actions.replies[QStringLiteral("reveal")] =
        ChannelPlatformError{QStringLiteral("bad_arguments"), QStringLiteral("path missing"), {}};
    try {
      wait(files.reveal(QString()));
      // Without this line a reveal that returned normally would skip the catch block, and the test
      // would pass with its checks unrun.
      QFAIL("reveal did not fail");
    } catch (const RevealFailed& e) {
      QCOMPARE(e.code(), QStringLiteral("bad_arguments"));
      QCOMPARE(e.message(), QStringLiteral("path missing"));
      QVERIFY(!e.notImplemented());
    }

    // With no replies left, the same handler now answers not implemented, which the exception must
    // tell apart from a platform error.
    actions.replies.clear();
    try {
      wait(files.reveal(QStringLiteral("/x")));
      QFAIL("reveal did not fail");
    } catch (const RevealFailed& e) {
      QVERIFY(e.notImplemented());
    }

    // An end without any handler has to fail in the same exception type as one that answers not
    // implemented.
    LocalChannel bare(kFileActionsChannel);
    PlatformFileActions alone(true, platform, bare.ui(), {}, opener.fn());
    QVERIFY_THROWS_EXCEPTION(RevealFailed, wait(alone.reveal(QStringLiteral("/x"))));
  }

  void offTheDesktopTheShellOpensAndShares() {
    FakeEnd shell(kPlatformChannel);
    FakeEnd actions(kFileActionsChannel);
    ChannelKivoPlatform platform(shell.channel.ui());
    Opener opener;
    // One path has a published copy and any other has none, so both forms of the uri argument are
    // exercised.
    const PublishedLookup lookup = [](const QString& path) -> std::optional<QString> {
      if (path == QLatin1String("/saved/a.jpg")) return QStringLiteral("content://media/1");
      return std::nullopt;
    };
    PlatformFileActions files(false, platform, actions.channel.ui(), lookup, opener.fn());

    shell.replies[QStringLiteral("openFile")] = QVariant(true);
    QVERIFY(wait(files.open(QStringLiteral("/saved/a.jpg"))));
    // Erasing the reply makes the second open not implemented, which open reports as false instead
    // of throwing.
    shell.replies.erase(QStringLiteral("openFile"));
    QVERIFY(!wait(files.open(QStringLiteral("/saved/b.jpg"))));
    // shareFile is not scripted, so this also shows that share finishes normally when the shell
    // does not implement it.
    wait(files.share(QStringLiteral("/saved/a.jpg")));

    const auto withUri = [](const QString& path, QVariant uri) {
      return QVariant(QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("uri"), uri}});
    };
    // Checked first because the lines below index into the list.
    QCOMPARE(shell.calls.size(), 3);
    QCOMPARE(shell.calls[0].second, withUri(QStringLiteral("/saved/a.jpg"), QStringLiteral("content://media/1")));
    // Without a published copy the uri key is still sent, holding null; a map that left the key
    // out would not compare equal.
    QCOMPARE(shell.calls[1].second, withUri(QStringLiteral("/saved/b.jpg"), QVariant::fromValue(nullptr)));
    QCOMPARE(shell.calls[2].first, QStringLiteral("shareFile"));
    QCOMPARE(shell.calls[2].second, withUri(QStringLiteral("/saved/a.jpg"), QStringLiteral("content://media/1")));
    QVERIFY(opener.urls.isEmpty());
  }
};

QTEST_GUILESS_MAIN(FileActionsTest)
#include "file_actions_test.moc"
