// Send sources: what a send records and how known bookmarks are reused, the stored form
// and what loading makes of damaged text, which records pruning removes and what the shell
// is told, and restoring access once per bookmark.
#include <QRegularExpression>
#include <QTest>

#include <QCoroTask>

#include <stdexcept>

#include "app/engine/models.hpp"
#include "app/state/send_sources.hpp"
#include "app/state/settings.hpp"
#include "fake_shell.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::FakeShell;
using kivo::uitest::TempPrefs;
using kivo::uitest::TestClock;
using kivo::uitest::wait;

namespace send_sources_test {

// Keeps the order of records(), so a comparison checks the order as well as the contents.
QStringList keysOf(SendSources& sources) {
  QStringList out;
  for (const auto& e : sources.records()) out.append(e.key);
  return out;
}

// The shell's bookmark of a path is "bm:" and the path.
void bookmarksByPath(FakeShell& shell) {
  shell.on(QStringLiteral("bookmark"), [](const QVariant& a) {
    return ChannelReply(QVariant(QStringLiteral("bm:") + a.toMap().value(QStringLiteral("path")).toString()));
  });
}

// Sets only what the pruning test varies: the id that is matched with a record's key, the phase
// and whether the transfer can be sent again.
Transfer transfer(const QString& id, TransferPhase phase, bool canSendAgain = false) {
  Transfer t;
  t.id = id;
  t.status.phase = phase;
  t.canSendAgain = canSendAgain;
  return t;
}

}  // namespace send_sources_test

using namespace send_sources_test;

class SendSourcesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aKnownPathReusesItsBookmark() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    bookmarksByPath(shell);
    // The first flag turns bookmarks on; with false there, the shell is not asked for any.
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false, c.clock());

    wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/a"), QStringLiteral("/b")}));
    QCOMPARE(shell.fields(QStringLiteral("bookmark"), QStringLiteral("path")),
             (QStringList{QStringLiteral("/a"), QStringLiteral("/b")}));
    // Gives the second record its own time: 1700000000000 becomes 1700000000005.
    c.advanceMs(5);
    wait(sources->record(QStringLiteral("t2"), {QStringLiteral("/b"), QStringLiteral("/c")}));
    // Only the new path is asked for.
    QCOMPARE(shell.fields(QStringLiteral("bookmark"), QStringLiteral("path")),
             (QStringList{QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")}));
    // The bookmark of "/b" comes from the first record, yet it is stored here in full, so this
    // record does not depend on "t1" staying.
    QCOMPARE(*sources->recordOf(QStringLiteral("t2")),
             (SendSourceRecord{
                 1'700'000'000'005,
                 {{QStringLiteral("/b"), QStringLiteral("bm:/b")}, {QStringLiteral("/c"), QStringLiteral("bm:/c")}}}));
    QCOMPARE(p.text(kSendSourcesKey),
             QStringLiteral("{\"t1\":{\"at\":1700000000000,\"f\":[{\"p\":\"/a\",\"b\":\"bm:/a\"},"
                            "{\"p\":\"/b\",\"b\":\"bm:/b\"}]},"
                            "\"t2\":{\"at\":1700000000005,\"f\":[{\"p\":\"/b\",\"b\":\"bm:/b\"},"
                            "{\"p\":\"/c\",\"b\":\"bm:/c\"}]}}"));

    // The next start reads the same records, in the order they were written.
    const auto before = sources->records();
    p.reopen();
    SendSources later(p.prefs, shell.platform(), true, false, c.clock());
    QCOMPARE(later.records(), before);
  }

  void aPathTheShellGaveNoBookmarkIsAskedAgain() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    // A null reply is a valid answer meaning there is no bookmark. It is stored as a missing value
    // and raises no error.
    shell.reply(QStringLiteral("bookmark"), QVariant::fromValue(nullptr));
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false, c.clock());
    wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/x")}));
    QCOMPARE(sources->recordOf(QStringLiteral("t1"))->files, (QList<SourceRef>{{QStringLiteral("/x"), std::nullopt}}));
    // A file without a bookmark has no "b" key at all, rather than one holding null.
    QCOMPARE(p.text(kSendSourcesKey), QStringLiteral("{\"t1\":{\"at\":1700000000000,\"f\":[{\"p\":\"/x\"}]}}"));

    // A later record's missing bookmark hides an earlier one.
    bookmarksByPath(shell);
    wait(sources->record(QStringLiteral("t2"), {QStringLiteral("/x")}));
    // One request for each of the two records: a path stored without a bookmark does not count as
    // known.
    QCOMPARE(shell.methods().size(), 2);
    QCOMPARE(sources->recordOf(QStringLiteral("t2"))->files.first().b, QStringLiteral("bm:/x"));
  }

  void withoutBookmarksNothingIsAsked() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    bookmarksByPath(shell);
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), false, false, c.clock());
    wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/a")}));
    QCOMPARE(sources->recordOf(QStringLiteral("t1"))->files, (QList<SourceRef>{{QStringLiteral("/a"), std::nullopt}}));
    // Nothing holds a bookmark, so there is nothing to resolve and the count is 0. The check below
    // covers both calls.
    QCOMPARE(wait(sources->restoreAccess()), 0);
    QVERIFY(shell.calls.isEmpty());
  }

  void loadingKeepsOnlyWellFormedEntries_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("not JSON") << "{\"t1\":" << QStringList{};
    QTest::newRow("a list") << "[{\"f\":[]}]" << QStringList{};
    // An entry needs a list under "f", but that list may be empty and the time may be missing. The
    // expected keys are not in stored order: "empty f", which has no time, comes before "ok" with
    // time 7.
    QTest::newRow("entries of every shape")
        << "{\"ok\":{\"at\":7,\"f\":[{\"p\":\"/a\"}]},\"no f\":{\"at\":3},\"f not a list\":{\"f\":{}},"
           "\"not an object\":5,\"empty f\":{\"f\":[]}}"
        << QStringList{QStringLiteral("empty f"), QStringLiteral("ok")};
  }
  void loadingKeepsOnlyWellFormedEntries() {
    QFETCH(QString, stored);
    QFETCH(QStringList, keys);
    TempPrefs p;
    p.prefs->setValue(kSendSourcesKey, stored);
    FakeShell shell;
    SendSources sources(p.prefs, shell.platform(), true, false);
    QCOMPARE(keysOf(sources), keys);
  }

  void loadingReadsEachFileLeniently() {
    TempPrefs p;
    // Of the five files in "t" two remain. "/a" loses its numeric bookmark but stays, the empty
    // path, the missing path and the bare 7 are dropped, and "/b" is read whole. The times "soon"
    // and 1.5 both become 0.
    p.prefs->setValue(kSendSourcesKey,
                      QStringLiteral("{\"t\":{\"at\":\"soon\",\"f\":[{\"p\":\"/a\",\"b\":5},{\"p\":\"\"},{\"b\":\"x\"},"
                                     "7,{\"p\":\"/b\",\"b\":\"bm\"}]},\"u\":{\"at\":1.5,\"f\":[]}}"));
    FakeShell shell;
    SendSources sources(p.prefs, shell.platform(), true, false);
    QCOMPARE(
        *sources.recordOf(QStringLiteral("t")),
        (SendSourceRecord{0, {{QStringLiteral("/a"), std::nullopt}, {QStringLiteral("/b"), QStringLiteral("bm")}}}));
    QCOMPARE(sources.recordOf(QStringLiteral("u"))->at, qint64(0));
  }

  void unreadableTextIsReplacedAtTheNextSave() {
    TempPrefs p;
    p.prefs->setValue(kSendSourcesKey, QStringLiteral("garbage"));
    TestClock c;
    FakeShell shell;
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), false, false, c.clock());
    // The unreadable text counts as no records, so this save writes a list with "t1" alone.
    wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/a")}));
    QCOMPARE(p.text(kSendSourcesKey), QStringLiteral("{\"t1\":{\"at\":1700000000000,\"f\":[{\"p\":\"/a\"}]}}"));
  }

  void sendAgainCopiesTheRecordAndForgetRemovesIt() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    bookmarksByPath(shell);
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false, c.clock());
    wait(sources->sent(QStringLiteral("t1"), {QStringLiteral("/a")}));
    c.advanceMs(1000);
    // The files and their bookmarks are copied without asking the shell, but the time is the
    // current one, a second later than the first record.
    wait(sources->sentAgain(QStringLiteral("t1"), QStringLiteral("t2")));
    QCOMPARE(*sources->recordOf(QStringLiteral("t2")),
             (SendSourceRecord{1'700'000'001'000, {{QStringLiteral("/a"), QStringLiteral("bm:/a")}}}));
    // With no record under the old id there is nothing to copy, so no empty "t3" appears.
    wait(sources->sentAgain(QStringLiteral("unknown"), QStringLiteral("t3")));
    QCOMPARE(keysOf(*sources), (QStringList{QStringLiteral("t1"), QStringLiteral("t2")}));
    QCOMPARE(shell.methods().size(), 1);

    sources->forget(QStringLiteral("t1"));
    // Forgetting a key that is already gone does nothing.
    sources->forget(QStringLiteral("t1"));
    QCOMPARE(keysOf(*sources), QStringList{QStringLiteral("t2")});
    sources->forget(QStringLiteral("t2"));
    // Removing the last record removes the preference itself instead of storing an empty object.
    // The next line checks that the removal reached the file.
    QVERIFY(!p.prefs->contains(kSendSourcesKey));
    QVERIFY(!p.fileText().contains("kivo.send_sources"));
  }

  // sent() only writes a line; record() passes the shell's failure on (add() relies on it).
  void aFailedBookmarkIsOnlyWrittenBySent() {
    TempPrefs p;
    FakeShell shell;
    shell.reply(QStringLiteral("bookmark"), QVariant(5));  // not a text
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false);
    // Announced before the call, because sent() reports the failure as a warning and then finishes
    // normally.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: could not record send sources (kivo::ui::UnexpectedAnswer)");
    wait(sources->sent(QStringLiteral("t1"), {QStringLiteral("/a")}));
    // The record is made only after the shell has answered, so the failure leaves no half-filled
    // entry behind.
    QVERIFY(sources->records().isEmpty());
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/a")})));
    QVERIFY(!p.prefs->contains(kSendSourcesKey));
  }

  // Records written at these ages (minutes before now), pruned against these transfers
  // and pending keys.
  void pruneRemovesWhatNoTransferCanUse() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    bookmarksByPath(shell);
    // Bookmarks are off here, and in this mode pruning also tells the shell which copied files to
    // keep and which to release.
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), false, false, c.clock());
    struct Case {
      const char* key;
      qint64 ageMs;
      const char* path;
      bool stays;
    };
    // Age matters only for records that match no transfer and no listed pending key: exactly 10
    // minutes stays, 11 goes. A known transfer is judged by its state, so the finished one goes at
    // age 0, while the running one and the one that can be sent again stay at 60 minutes.
    const QList<Case> cases{
        {"unknown, 5 minutes", 5 * 60'000, "/young", true},        {"unknown, 10 minutes", 10 * 60'000, "/ten", true},
        {"unknown, 11 minutes", 11 * 60'000, "/shared", false},    {"finished", 0, "/done", false},
        {"finished, can send again", 60 * 60'000, "/again", true}, {"running", 60 * 60'000, "/running", true},
        {"pending:1", 60 * 60'000, "/pending-listed", true},       {"pending:2", 5 * 60'000, "/pending-young", true},
        {"pending:3", 11 * 60'000, "/pending-old", false},
    };
    const QDateTime now = c.now;
    for (const auto& k : cases) {
      // record() stamps the clock's time, so the clock is set back for each case. The records are
      // therefore not written in order of age.
      c.now = now.addMSecs(-k.ageMs);
      QStringList paths{QString::fromLatin1(k.path)};
      // Shared with a record that stays: never released.
      if (QLatin1String(k.key) == QLatin1String("unknown, 5 minutes")) paths.append(QStringLiteral("/shared"));
      wait(sources->record(QString::fromLatin1(k.key), paths));
    }
    c.now = now;
    // The ids repeat the keys of the cases. The "unknown" keys have no transfer here, which is
    // what makes them unknown.
    const TransferList transfers{transfer(QStringLiteral("finished"), TransferPhase::delivered),
                                 transfer(QStringLiteral("finished, can send again"), TransferPhase::failed, true),
                                 transfer(QStringLiteral("running"), TransferPhase::sending)};
    shell.calls.clear();
    // Only "pending:1" is still listed. The other two pending keys are judged by age like unknown
    // ones, so "pending:2" stays at 5 minutes and "pending:3" goes at 11.
    wait(sources->prune(transfers, {QStringLiteral("pending:1")}));

    QStringList staying;
    for (const auto& k : cases)
      if (k.stays) staying.append(QString::fromLatin1(k.key));
    // In memory the records keep the order in which they were added, so the list is compared
    // unsorted.
    QCOMPARE(keysOf(*sources), staying);
    // Saved: the next start sees the same (ordered by when each was written).
    p.reopen();
    QStringList reloaded = keysOf(*std::make_shared<SendSources>(p.prefs, shell.platform(), false, false, c.clock()));
    // Loading orders by time and the cases were not recorded in that order, so both lists are
    // sorted before they are compared.
    reloaded.sort();
    staying.sort();
    QCOMPARE(reloaded, staying);

    QCOMPARE(shell.methods(), QStringList{QStringLiteral("pruneCopies")});
    const QVariantMap args = shell.calls.first().second.toMap();
    // The paths follow the order of the remaining records. "/shared" comes second because it
    // belongs to the first record as well.
    QCOMPARE(args.value(QStringLiteral("keep")).toStringList(),
             (QStringList{QStringLiteral("/young"), QStringLiteral("/shared"), QStringLiteral("/ten"),
                          QStringLiteral("/again"), QStringLiteral("/running"), QStringLiteral("/pending-listed"),
                          QStringLiteral("/pending-young")}));
    // "/shared" is missing here although its own record was removed, because a path still used by
    // a remaining record must not be released.
    QCOMPARE(args.value(QStringLiteral("release")).toStringList(),
             (QStringList{QStringLiteral("/done"), QStringLiteral("/pending-old")}));
  }

  void onMacOSPruneTellsTheShellNothing() {
    TempPrefs p;
    TestClock c;
    FakeShell shell;
    bookmarksByPath(shell);
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false, c.clock());
    wait(sources->record(QStringLiteral("t1"), {QStringLiteral("/a")}));
    // One millisecond past the limit, so the record is too old, and the empty arguments below give
    // it no transfer or pending key to keep it.
    c.advanceMs(SendSources::kUnusedLifeMs + 1);
    shell.calls.clear();
    wait(sources->prune({}, {}));
    QVERIFY(sources->records().isEmpty());
    QVERIFY(!p.prefs->contains(kSendSourcesKey));
    // With bookmarks on there are no copies to look after, so the records are pruned without a
    // call to the shell.
    QVERIFY(shell.calls.isEmpty());
  }

  void restoreAccessResolvesASharedBookmarkOnce() {
    TempPrefs p;
    // "bm1" stands in two records and "/c" has no bookmark, which leaves three different bookmarks
    // to resolve.
    p.prefs->setValue(
        kSendSourcesKey,
        QStringLiteral("{\"t1\":{\"at\":1,\"f\":[{\"p\":\"/a\",\"b\":\"bm1\"},{\"p\":\"/b\",\"b\":\"bm2\"}]},"
                       "\"t2\":{\"at\":2,\"f\":[{\"p\":\"/a\",\"b\":\"bm1\"},{\"p\":\"/c\"}]},"
                       "\"t3\":{\"at\":3,\"f\":[{\"p\":\"/d\",\"b\":\"bm3\"}]}}"));
    FakeShell shell;
    shell.on(QStringLiteral("resolveBookmark"), [](const QVariant& a) {
      const QString b = a.toMap().value(QStringLiteral("bookmark")).toString();
      // A null answer for "bm2" means that access could not be restored, which is not an error.
      return ChannelReply(b == QLatin1String("bm2") ? QVariant::fromValue(nullptr)
                                                    : QVariant(QStringLiteral("/r/") + b));
    });
    auto sources = std::make_shared<SendSources>(p.prefs, shell.platform(), true, false);
    // "bm1" and "bm3" count, the shared one once. "bm2" is asked for but not counted, and its null
    // does not stop "bm3" from being tried.
    QCOMPARE(wait(sources->restoreAccess()), 2);
    QCOMPARE(shell.fields(QStringLiteral("resolveBookmark"), QStringLiteral("bookmark")),
             (QStringList{QStringLiteral("bm1"), QStringLiteral("bm2"), QStringLiteral("bm3")}));

    // A failure other than no answer passes on.
    shell.reply(QStringLiteral("resolveBookmark"), QVariant(true));
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer, wait(sources->restoreAccess()));
  }

  void pendingKeyIsTheTimeInMilliseconds() {
    // The digits are the plain milliseconds since the epoch. Queued sends are recorded under this
    // key and prune() is given keys of the same form, so a change to it would cut stored records
    // off from their sends.
    QCOMPARE(SendSources::pendingKey(QDateTime::fromMSecsSinceEpoch(1'700'000'000'123)),
             QStringLiteral("pending:1700000000123"));
  }
};

QTEST_GUILESS_MAIN(SendSourcesTest)
#include "send_sources_test.moc"
