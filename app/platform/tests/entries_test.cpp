// Entries from the shell: parsing file and entry maps, the invite-link test, the pending
// share, openInvite and the routing of queued and live entries over a real channel.
#include <QTest>

#include <QCoroTask>

#include <memory>

#include "app/state/entry_router.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/platform/method_channel.hpp"
#include "app/state/invites.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;

// Lets QTest keep an optional file in a column; it has to stand at global scope before the tables
// use it.
Q_DECLARE_METATYPE(std::optional<kivo::ui::PickedFile>)

namespace entries_test {

// Gives a braced list of entries a definite type, so that it can be nested in other maps and
// turned into a QVariant.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries) { return QVariantMap(entries); }

// Has a path only, so the expected name comes from the path and the size is 0.
QVariant fileMap(const QString& path) { return map({{QStringLiteral("path"), path}}); }

// The link goes in unchanged, blanks and empty texts included, since some rows are about those.
QVariant inviteMap(const QString& link) {
  return map({{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), link}});
}

// Takes any values, so that rows can mix broken elements with good ones.
QVariant filesMap(QVariantList files) {
  return map({{QStringLiteral("type"), QStringLiteral("files")}, {QStringLiteral("files"), files}});
}

// An expected parse for a data table (an optional variant does not make a meta-type here).
struct Parsed {
  std::optional<PlatformEntry> entry;
  bool operator==(const Parsed&) const = default;
};

// Leaves newStem unset. Equality covers that member too, so a parse that filled it in would fail.
PickedFile picked(const QString& path, const QString& name, qint64 size = 0) { return PickedFile{path, name, size}; }

// Gives all branches of a handler lambda the same return type, whether they reply with a value or
// with ChannelNotImplemented.
QCoro::Task<ChannelReply> answer(ChannelReply r) { co_return r; }

// The shell's "takeEntries" as it runs when an entry comes in while the UI asks: that entry
// goes out as an "entry" call before the answer with the queued ones.
QCoro::Task<ChannelReply> takeWithOneRaised(MethodChannel& shell, QVariant raised, QVariantList queued) {
  // The call is awaited before the answer is returned, so the UI side has dealt with the raised
  // entry before it sees the queued ones. The order checked in queuedAndLiveEntriesAreRoutedOnce
  // rests on this.
  co_await shell.invokeMethod(QStringLiteral("entry"), std::move(raised));
  co_return QVariant(queued);
}

// The log lines written while it lives (in place of Qt Test's handler).
struct LogCapture {
  // A Qt message handler is a plain function and cannot capture, so it finds the current capture
  // through this pointer. There is one pointer, so only one capture may live at a time.
  static inline QStringList* lines = nullptr;
  QStringList captured;
  QtMessageHandler previous;
  // The handler is in place before the pointer is set; record() skips a message that comes in
  // between.
  LogCapture() : previous(qInstallMessageHandler(record)) { lines = &captured; }
  // Puts the old handler back first, then clears the pointer to the list that is about to go.
  ~LogCapture() {
    qInstallMessageHandler(previous);
    lines = nullptr;
  }
  static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (lines) lines->append(message);
  }
};

// Records what routing hands to openInvite.
struct Opened {
  QStringList links;
  // The function holds a pointer to this object, so the Opened must outlive whatever it is given
  // to. Several calls of fn() all write to the same list.
  OpenInvite fn() {
    return [this](const QString& link) { links << link; };
  }
};

}  // namespace entries_test

using namespace entries_test;

// Comes after the namespace is closed, because the macro must be used at global scope and needs
// the complete type.
Q_DECLARE_METATYPE(entries_test::Parsed)

class EntriesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The path is the one field that is required. A bad name or size falls back to a default and
  // keeps the file; a bad path gives no file at all.
  void pickedFileFromMap_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<std::optional<PickedFile>>("file");
    // A typed empty optional, so that the rows stream the exact type of the column.
    const std::optional<PickedFile> none;
    // The name is the part after the last slash, "photo.jpg".
    QTest::newRow("path only") << fileMap(QStringLiteral("/x/y/photo.jpg"))
                               << std::optional(picked(QStringLiteral("/x/y/photo.jpg"), QStringLiteral("photo.jpg")));
    QTest::newRow("empty name") << QVariant(map({{QStringLiteral("path"), QStringLiteral("/x/y/photo.jpg")},
                                                 {QStringLiteral("name"), QString()}}))
                                << std::optional(picked(QStringLiteral("/x/y/photo.jpg"), QStringLiteral("photo.jpg")));
    // A name of another type is treated like a missing one: "/a/b" gives "b".
    QTest::newRow("name not a text") << QVariant(map({{QStringLiteral("path"), QStringLiteral("/a/b")},
                                                      {QStringLiteral("name"), 4}}))
                                     << std::optional(picked(QStringLiteral("/a/b"), QStringLiteral("b")));
    QTest::newRow("path without a slash")
        << fileMap(QStringLiteral("notes.txt"))
        << std::optional(picked(QStringLiteral("notes.txt"), QStringLiteral("notes.txt")));
    // A name that is given wins over the one in the path. The size is above 2147483647, so it
    // would not survive a 32-bit integer on the way.
    QTest::newRow("name and size") << QVariant(map({{QStringLiteral("path"), QStringLiteral("/a/IMG_1.HEIC")},
                                                    {QStringLiteral("name"), QStringLiteral("Beach.heic")},
                                                    {QStringLiteral("size"), qint64(3'000'000'000)}}))
                                   << std::optional(picked(QStringLiteral("/a/IMG_1.HEIC"),
                                                           QStringLiteral("Beach.heic"), 3'000'000'000));
    // A plain int counts as a size as well as a qint64 does.
    QTest::newRow("size as int") << QVariant(map(
                                        {{QStringLiteral("path"), QStringLiteral("/a")}, {QStringLiteral("size"), 7}}))
                                 << std::optional(picked(QStringLiteral("/a"), QStringLiteral("a"), 7));
    // Real numbers and texts are not converted, even when they hold a whole number: the size is 0
    // and the file is kept.
    QTest::newRow("size as a real number")
        << QVariant(map({{QStringLiteral("path"), QStringLiteral("/a")}, {QStringLiteral("size"), 7.0}}))
        << std::optional(picked(QStringLiteral("/a"), QStringLiteral("a"), 0));
    QTest::newRow("size as a text") << QVariant(map({{QStringLiteral("path"), QStringLiteral("/a")},
                                                     {QStringLiteral("size"), QStringLiteral("7")}}))
                                    << std::optional(picked(QStringLiteral("/a"), QStringLiteral("a"), 0));
    QTest::newRow("name but no path") << QVariant(map({{QStringLiteral("name"), QStringLiteral("x.jpg")}})) << none;
    QTest::newRow("empty path") << fileMap(QString()) << none;
    QTest::newRow("path not a text") << QVariant(map({{QStringLiteral("path"), 1}})) << none;
    QTest::newRow("not a map") << QVariant(QStringLiteral("/a/b")) << none;
  }
  void pickedFileFromMap() {
    QFETCH(QVariant, value);
    QFETCH(std::optional<PickedFile>, file);
    // The qualified name is needed: inside the class the unqualified one finds this slot, not the
    // function under test.
    QCOMPARE(kivo::ui::pickedFileFromMap(value), file);
  }

  // An entry is produced only when it has something to act on, so an empty link and a list without
  // a usable file both give none.
  void platformEntryFromMap_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<Parsed>("entry");
    const Parsed none;
    // Parsing keeps the blanks around the link; trimming is left to openInvite, tested further
    // down.
    QTest::newRow("invite") << inviteMap(QStringLiteral(" kivo://i/a "))
                            << Parsed{InviteLinkEntry{QStringLiteral(" kivo://i/a ")}};
    QTest::newRow("invite, empty link") << inviteMap(QString()) << none;
    QTest::newRow("invite, link not a text")
        << QVariant(map({{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), 3}})) << none;
    // Two of the four elements have no usable path. They are dropped one by one, and the other two
    // keep their order.
    QTest::newRow("files, the bad one dropped")
        << filesMap({fileMap(QStringLiteral("/a/1")), QVariant(2), fileMap(QString()), fileMap(QStringLiteral("/b/2"))})
        << Parsed{SharedFilesEntry{{picked(QStringLiteral("/a/1"), QStringLiteral("1")),
                                    picked(QStringLiteral("/b/2"), QStringLiteral("2"))}}};
    // With every file dropped there is no entry, rather than a share of nothing.
    QTest::newRow("files, none good") << filesMap({map({{QStringLiteral("name"), QStringLiteral("x")}})}) << none;
    QTest::newRow("files, empty list") << filesMap({}) << none;
    // A single file map is not taken as a list of one.
    QTest::newRow("files not a list") << QVariant(map({{QStringLiteral("type"), QStringLiteral("files")},
                                                       {QStringLiteral("files"), fileMap(QStringLiteral("/a"))}}))
                                      << none;
    // The type decides alone: a good link under another type, or with no type, is not picked up.
    QTest::newRow("other type") << QVariant(map({{QStringLiteral("type"), QStringLiteral("text")},
                                                 {QStringLiteral("link"), QStringLiteral("kivo://i/a")}}))
                                << none;
    QTest::newRow("no type") << QVariant(map({{QStringLiteral("link"), QStringLiteral("kivo://i/a")}})) << none;
    // The value has to be the entry itself; a list around a valid entry is refused.
    QTest::newRow("not a map") << QVariant(QVariantList{inviteMap(QStringLiteral("kivo://i/a"))}) << none;
  }
  void platformEntryFromMap() {
    QFETCH(QVariant, value);
    QFETCH(Parsed, entry);
    QCOMPARE(Parsed{kivo::ui::platformEntryFromMap(value)}, entry);
  }

  // Two forms pass: the app's own scheme with host "i" and one segment as the code, and https on
  // any host with the path /i/ and the code. The rows below them each break one condition.
  void isInviteLink_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("invite");
    QTest::newRow("kivo") << "kivo://i/AbC123" << true;
    // Blanks and a line break around the link are ignored.
    QTest::newRow("kivo, spaces around") << "  kivo://i/abc \n" << true;
    // Scheme and host are compared without regard to case, unlike the path: "/I/abc" over https is
    // refused further down.
    QTest::newRow("kivo, capitals in scheme and host") << "KIVO://I/abc" << true;
    QTest::newRow("kivo, query and fragment") << "kivo://i/abc?from=mail#x" << true;
    QTest::newRow("https, any host") << "https://example.org/i/abc" << true;
    QTest::newRow("https, capitals in host") << "HTTPS://Kivo.App/i/abc?x=1" << true;
    QTest::newRow("kivo, no code") << "kivo://i/" << false;
    QTest::newRow("kivo, no path") << "kivo://i" << false;
    QTest::newRow("kivo, two segments") << "kivo://i/abc/def" << false;
    // The slash at the end opens a second, empty segment, so this is no longer exactly one.
    QTest::newRow("kivo, trailing slash") << "kivo://i/abc/" << false;
    QTest::newRow("kivo, other host") << "kivo://x/abc" << false;
    // Without the two slashes "i" is part of the path and there is no host to match.
    QTest::newRow("kivo, no authority") << "kivo:i/abc" << false;
    QTest::newRow("https, /i/ alone") << "https://kivo.app/i/" << false;
    QTest::newRow("https, /x/code") << "https://kivo.app/x/abc" << false;
    QTest::newRow("https, a further segment") << "https://kivo.app/i/abc/def" << false;
    QTest::newRow("https, I in capitals") << "https://kivo.app/I/abc" << false;
    // Any host will do for https, but an empty one will not.
    QTest::newRow("https, no host") << "https:///i/abc" << false;
    QTest::newRow("http") << "http://kivo.app/i/abc" << false;
    // The host "i" does not help here: the scheme has to be the app's own.
    QTest::newRow("http, kivo's form") << "http://i/abc" << false;
    QTest::newRow("empty") << "" << false;
    // "%zz" is not a valid percent escape, so the text does not parse as a URI.
    QTest::newRow("not a URI") << "kivo://i/ab%zz" << false;
    QTest::newRow("words") << "join me" << false;
  }
  void isInviteLink() {
    QFETCH(QString, text);
    QFETCH(bool, invite);
    QCOMPARE(kivo::ui::isInviteLink(text), invite);
  }

  void pendingShareCollectsUntilTaken() {
    PendingShare share;
    int changes = 0;
    connect(&share, &PendingShare::changed, this, [&] { ++changes; });
    // Opening with no files neither makes a share pending nor signals a change.
    share.open({});
    QVERIFY(!share.pending());
    QCOMPARE(changes, 0);
    share.open({picked(QStringLiteral("/a"), QStringLiteral("a"))});
    share.open({picked(QStringLiteral("/b"), QStringLiteral("b")), picked(QStringLiteral("/c"), QStringLiteral("c"))});
    // One signal for each open, not for each file: three files in two opens make two changes.
    QCOMPARE(changes, 2);
    QCOMPARE(share.take(), (QList<PickedFile>{picked(QStringLiteral("/a"), QStringLiteral("a")),
                                              picked(QStringLiteral("/b"), QStringLiteral("b")),
                                              picked(QStringLiteral("/c"), QStringLiteral("c"))}));
    QVERIFY(!share.pending());
    QCOMPARE(share.take(), std::nullopt);
    // Two opens and the first take make three; the take that found nothing did not signal.
    QCOMPARE(changes, 3);
  }

  // Four entries go in and two come out. The https link has /x/ in place of /i/ and the other one
  // uses http, so both are dropped without reaching openInvite or the share.
  void routeEntryByKind() {
    Opened opened;
    PendingShare share;
    routeEntry(InviteLinkEntry{QStringLiteral("kivo://i/a")}, opened.fn(), share);
    routeEntry(InviteLinkEntry{QStringLiteral("https://example.org/x/a")}, opened.fn(), share);
    routeEntry(InviteLinkEntry{QStringLiteral("http://kivo.app/i/a")}, opened.fn(), share);
    routeEntry(SharedFilesEntry{{picked(QStringLiteral("/f"), QStringLiteral("f"))}}, opened.fn(), share);
    QCOMPARE(opened.links, QStringList{QStringLiteral("kivo://i/a")});
    QCOMPARE(share.take(), QList<PickedFile>{picked(QStringLiteral("/f"), QStringLiteral("f"))});
  }

  void openInviteShowsOrKeeps() {
    PendingInvite pending;
    QStringList shown;
    // Read through a lambda at each call, so the test can switch from keeping to showing halfway.
    bool canShow = false;
    const auto can = [&] { return canShow; };
    const auto show = [&](const QString& link) { shown << link; };

    // Only blanks: nothing is kept, even though nothing can be shown either.
    openInvite(QStringLiteral("  "), pending, can, show);
    QVERIFY(!pending.pending());
    // Kept for later because it cannot be shown yet, and trimmed before it is stored.
    openInvite(QStringLiteral(" kivo://i/a "), pending, can, show);
    QCOMPARE(pending.link(), QStringLiteral("kivo://i/a"));
    QVERIFY(shown.isEmpty());

    canShow = true;
    openInvite(QStringLiteral("kivo://i/b\n"), pending, can, show);
    QCOMPARE(shown, QStringList{QStringLiteral("kivo://i/b")});
    // Showing the second link neither replaces nor clears the first, which is still waiting.
    QCOMPARE(pending.link(), QStringLiteral("kivo://i/a"));
  }

  // The shell queues until "takeEntries"; an entry that comes in while the answer is on
  // its way goes out as a call, and one after the answer too. Each is routed once.
  void queuedAndLiveEntriesAreRoutedOnce() {
    LocalChannel channel(kPlatformChannel);
    MethodChannel& shell = channel.shell();
    int takes = 0;
    shell.setMethodCallHandler([&](QString method, QVariant) {
      if (method != QLatin1String("takeEntries")) return answer(ChannelNotImplemented{});
      ++takes;
      // The entry raised during the call and the two queued ones travel by different routes, so a
      // mix-up would show as a lost or a doubled entry.
      return takeWithOneRaised(
          shell, inviteMap(QStringLiteral("kivo://i/raised")),
          {inviteMap(QStringLiteral("kivo://i/queued")), filesMap({fileMap(QStringLiteral("/s/1.txt"))})});
    });
    ChannelKivoPlatform platform(channel.ui());
    PendingShare share;
    Opened opened;
    // Creating the router is what makes it ask for the queued entries. The platform, share and
    // recorder are declared before it, so they are still there when it is destroyed.
    EntryRouter router(platform, opened.fn(), share);

    // Runs the event loop until both links are in, as the answer does not come within the
    // constructor.
    QTRY_COMPARE(opened.links.size(), 2);
    QCOMPARE(opened.links, (QStringList{QStringLiteral("kivo://i/raised"), QStringLiteral("kivo://i/queued")}));
    // files() looks without taking: the same file comes out again in the take() below.
    QCOMPARE(share.files(), QList<PickedFile>{picked(QStringLiteral("/s/1.txt"), QStringLiteral("1.txt"))});

    // Waiting for the call's reply means the UI side has handled the entry, so the checks need no
    // polling.
    wait(shell.invokeMethod(QStringLiteral("entry"), filesMap({fileMap(QStringLiteral("/s/2.txt"))})));
    wait(shell.invokeMethod(QStringLiteral("entry"), inviteMap(QStringLiteral("https://kivo.app/i/later"))));
    // An https link that is not an invite; it must be missing from the list below.
    wait(shell.invokeMethod(QStringLiteral("entry"), inviteMap(QStringLiteral("https://kivo.app/about"))));
    QCOMPARE(opened.links, (QStringList{QStringLiteral("kivo://i/raised"), QStringLiteral("kivo://i/queued"),
                                        QStringLiteral("https://kivo.app/i/later")}));
    // Two shares before the app takes them come out together, in arrival order.
    QCOMPARE(share.take(), (QList<PickedFile>{picked(QStringLiteral("/s/1.txt"), QStringLiteral("1.txt")),
                                              picked(QStringLiteral("/s/2.txt"), QStringLiteral("2.txt"))}));
    // Live entries do not make the router ask again.
    QCOMPARE(takes, 1);
  }

  // A router that goes before the shell answers routes nothing and does not crash; one
  // whose "takeEntries" fails writes a line and still hears live entries.
  void routerEndsCleanly() {
    LocalChannel channel(kPlatformChannel);
    MethodChannel& shell = channel.shell();
    shell.setMethodCallHandler([&](QString method, QVariant) {
      if (method != QLatin1String("takeEntries")) return answer(ChannelNotImplemented{});
      return answer(QVariant(QVariantList{inviteMap(QStringLiteral("kivo://i/q"))}));
    });
    ChannelKivoPlatform platform(channel.ui());
    PendingShare share;
    Opened opened;
    // Held by pointer so that it can be destroyed here, before the event loop has had a chance to
    // deliver the answer.
    auto router = std::make_unique<EntryRouter>(platform, opened.fn(), share);
    router.reset();
    // Waiting runs the event loop while no router exists; the live entry must reach nobody.
    wait(shell.invokeMethod(QStringLiteral("entry"), inviteMap(QStringLiteral("kivo://i/live"))));
    QVERIFY(opened.links.isEmpty());

    // Replaces the first handler. A text in place of a list makes takeEntries fail on the UI side.
    shell.setMethodCallHandler([&](QString method, QVariant) {
      if (method != QLatin1String("takeEntries")) return answer(ChannelNotImplemented{});
      return answer(QVariant(QStringLiteral("not a list")));
    });
    // In place before the router is made, so the line it writes is caught.
    LogCapture log;
    EntryRouter failing(platform, opened.fn(), share);
    // Compares the whole list, so exactly one line may be written.
    QTRY_COMPARE(log.captured, QStringList{QStringLiteral("Kivo: takeEntries failed (kivo::ui::UnexpectedAnswer)")});
    wait(shell.invokeMethod(QStringLiteral("entry"), inviteMap(QStringLiteral("kivo://i/live"))));
    // The live link is there once, from the second router; neither the entry sent while there was
    // no router nor the queued link turned up late.
    QCOMPARE(opened.links, QStringList{QStringLiteral("kivo://i/live")});
  }
};

// No GUI is needed: the channel, the waits and the QTRY checks use only the core event loop.
QTEST_GUILESS_MAIN(EntriesTest)
#include "entries_test.moc"
