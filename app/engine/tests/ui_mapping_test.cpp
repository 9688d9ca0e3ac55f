// The presentation rules: file-name order, album files, file rows and their landed names,
// the moving and waiting tables, the counts and the transfer order.
#include <QTest>

#include <algorithm>

#include "app/engine/engine_state.hpp"
#include "app/engine/ui_mapping.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace ui_mapping_test {

QDateTime at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

// Designated initializers must follow the order in which the struct declares its members, so
// reordering TransferFile means reordering these too.
TransferFile file(const char* name, qint64 size, TransferPhase phase, qint64 done = 0) {
  return TransferFile{.name = QString::fromUtf8(name), .size = size, .phase = phase, .bytesDone = done};
}

// The defaults describe a live transfer with alice, so a test sets only what it is about. Clearing
// live, for one, is enough to stop a sending transfer from counting as moving.
Transfer transfer(const char* id, TransferDirection dir, TransferPhase phase, QList<TransferFile> files = {}) {
  return Transfer{.id = QString::fromLatin1(id),
                  .peer = QStringLiteral("alice"),
                  .direction = dir,
                  .status = TransferStatus{.phase = phase},
                  .files = std::move(files),
                  .created = at(1000),
                  .updated = at(1000),
                  .live = true};
}

// Works on its own copy of the transfer. The peer is overwritten even when none is passed, so an
// entry from someone else has to name its sender here.
Transfer inAlbum(Transfer t, const char* album, const char* peer = "alice") {
  t.albumId = QString::fromLatin1(album);
  t.peer = QString::fromLatin1(peer);
  return t;
}

}  // namespace ui_mapping_test

using namespace ui_mapping_test;

class UiMappingTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void fileNamesInNaturalOrder() {
    struct Case {
      const char* a;
      const char* b;
      int expected;  // sign of compareFileNames(a, b)
    };
    // In the first row the texts before the numbers are equal and 2 is below 10, hence -1. Where
    // one number does not fit a signed 64-bit value the two compare as text, so x9 comes after
    // x10000000000000000000 because "9" is above "1".
    const Case cases[] = {
        {"photo 2.jpg", "photo 10.jpg", -1},
        {"IMG_0009.png", "img_0010.PNG", -1},  // numbers decide before letter case
        {"b.txt", "A.txt", 1},                 // texts compare lower-cased
        {"a.txt", "A.txt", 1},                 // case decides last: "A" before "a"
        {"A.txt", "A.txt", 0},
        {"a01", "a1", -1},  // equal numbers; the unchanged names decide
        {"a", "a1", -1},    // fewer tokens first
        {"a1", "a1b", -1},
        {"1a", "a1", -1},  // a digit run against other text compares as text
        {"x9", "x10000000000000000000", 1},                  // too long for 64 bits: compared as text
        {"x9223372036854775807", "x10000000000000000000", 1},  // the largest signed value, and one past it
        {"x9223372036854775806", "x9223372036854775807", -1},
        {"", "a", -1},
    };
    for (const auto& c : cases) {
      const auto a = QString::fromUtf8(c.a);
      const auto b = QString::fromUtf8(c.b);
      const int got = compareFileNames(a, b);
      // Both directions are checked, since a comparison that contradicts itself when its arguments
      // are swapped would break any sort that uses it.
      const int back = compareFileNames(b, a);
      // Each result is reduced to its sign: -7 gives 0 - 1 = -1, so compareFileNames may return
      // any magnitude.
      if ((got > 0) - (got < 0) != c.expected || (back > 0) - (back < 0) != -c.expected)
        QFAIL(qPrintable(QStringLiteral("%1 vs %2: %3 and %4").arg(a, b).arg(got).arg(back)));
    }
  }

  void albumFilesOnePerSenderNameAndSize() {
    using enum TransferDirection;
    using enum TransferPhase;
    EngineState state;
    // The order of this list is part of the test: t3 comes before t4 and t5, and its single byte
    // done is what tells its copy from theirs in the result.
    state.transfers = {
        inAlbum(transfer("t1", outgoing, delivered,
                         {file("b 10.jpg", 5, delivered, 5), file("b 2.jpg", 5, delivered, 5)}),
                "A"),
        inAlbum(transfer("t2", incoming, saved, {file("b 2.jpg", 5, saved, 5)}), "A"),
        // a copy in progress replaces the finished one...
        inAlbum(transfer("t3", incoming, receiving, {file("b 2.jpg", 5, receiving, 1)}), "A"),
        // ...but neither a later one in progress nor a finished one replaces it
        inAlbum(transfer("t4", incoming, receiving, {file("b 2.jpg", 5, receiving, 2)}), "A"),
        inAlbum(transfer("t5", incoming, saved, {file("b 2.jpg", 5, saved, 5)}), "A"),
        // another size and another sender are other entries
        inAlbum(transfer("t6", incoming, saved, {file("b 2.jpg", 6, saved, 6)}), "A"),
        inAlbum(transfer("t7", incoming, saved, {file("a.jpg", 5, saved, 5)}), "A", "bob"),
        inAlbum(transfer("t8", incoming, saved, {file("a.jpg", 1, saved, 1)}), "B"),
        transfer("t9", incoming, saved, {file("a.jpg", 1, saved, 1)}),
    };
    const QString alice = QStringLiteral("alice");
    // Entries go by name in natural order, so "b 2" precedes "b 10". Under the same name the
    // user's own copy, which has no sender, comes before alice's, and her 5-byte file before her
    // 6-byte one. Files of t8 and t9 are left out, being in another album or in none.
    const QList<AlbumFile> expected = {
        {QStringLiteral("bob"), file("a.jpg", 5, saved, 5)},
        {std::nullopt, file("b 2.jpg", 5, delivered, 5)},
        {alice, file("b 2.jpg", 5, receiving, 1)},
        {alice, file("b 2.jpg", 6, saved, 6)},
        {std::nullopt, file("b 10.jpg", 5, delivered, 5)},
    };
    const auto got = state.albumFiles(QStringLiteral("A"));
    // Sizes are compared first because QCOMPARE leaves the test on a mismatch, which keeps
    // expected[i] below within range.
    QCOMPARE(got.size(), expected.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
      // Sender and name are compared before the whole file so that a failure tells which part
      // differs.
      QCOMPARE(got[i].sender, expected[i].sender);
      QCOMPARE(got[i].file.name, expected[i].file.name);
      QCOMPARE(got[i].file, expected[i].file);
    }
    QVERIFY(state.albumFiles(QStringLiteral("unknown")).isEmpty());
  }

  void fileRowsOfATransferWaitingForWifi() {
    using enum TransferPhase;
    // One file in each situation: finished, stopped halfway and not begun, all under a transfer
    // that is paused as a whole.
    Transfer t = transfer("t", TransferDirection::incoming, paused,
                          {file("a", 10, saved, 10), file("b", 20, paused, 4), file("c", 30, held)});
    t.status.pauseKind = PauseKind::waitingForWifi;
    t.note = QStringLiteral("for you");
    t.created = at(4242);

    // The 30 seconds belong to the transfer; a file that is already saved shows none of them.
    const FileItem saved0 = fileItem(t, 0, 30s);
    QCOMPARE(saved0.state, FileState{FileSaved{}});
    QCOMPARE(saved0.name, QStringLiteral("a"));
    QCOMPARE(saved0.direction, FileDirection::incoming);
    QCOMPARE(saved0.size, 10);
    QCOMPARE(saved0.bytesDone, 10);
    // The creation time is the transfer's, as the file made above carries no time of its own.
    QCOMPARE(saved0.created, at(4242));
    QCOMPARE(saved0.timeLeft, std::nullopt);
    QCOMPARE(saved0.note, std::nullopt);

    const FileItem waiting = fileItem(t, 1, 30s);
    // The file itself only says paused; the reason comes from the transfer's pause kind.
    QCOMPARE(waiting.state, FileState{FileWaitingForWifi{}});
    QCOMPARE(waiting.bytesDone, 4);
    QCOMPARE(waiting.timeLeft, std::nullopt);
    QCOMPARE(waiting.note, std::nullopt);

    // A held file waits for Wi-Fi too when its transfer does, so no hours are shown for it.
    const FileItem last = fileItem(t, 2, 30s);
    QCOMPARE(last.state, FileState{FileWaitingForWifi{}});
    // A transfer's note appears once, on the row of its last file, which is why rows 0 and 1 above
    // have none.
    QCOMPARE(last.note, std::optional(QStringLiteral("for you")));

    // The metered wait while the phase still says receiving: the row waits, with no time left.
    Transfer metered = transfer("m", TransferDirection::incoming, receiving, {file("a", 10, receiving, 1)});
    // The flag alone is enough here: the pause kind is left at its default and both the file and
    // the transfer still say receiving.
    metered.status.waitingForWifi = true;
    QCOMPARE(fileItem(metered, 0, 30s).state, FileState{FileWaitingForWifi{}});
    QCOMPARE(fileItem(metered, 0, 30s).timeLeft, std::nullopt);
  }

  // A received file shows the name it landed under, and that it was renamed: a number on
  // a clash, replaced characters, a cut length. A sent file, or one not saved yet, keeps
  // the sent name.
  void fileRowsShowTheLandedName() {
    using enum TransferPhase;
    // 196 letters and the four characters of ".pdf" make 200, against the 304 of the name that was
    // sent.
    const QString cut = QString(196, QLatin1Char('r')) + QStringLiteral(".pdf");
    const struct {
      QString sent;
      QString path;
      TransferDirection direction;
      QString shown;
      bool renamed;
    } cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("/save/report (1).pdf"), TransferDirection::incoming,
         QStringLiteral("report (1).pdf"), true},
        {QStringLiteral("a:b?.txt"), QStringLiteral("/save/a_b_.txt"), TransferDirection::incoming, QStringLiteral("a_b_.txt"), true},
        {QString(300, QLatin1Char('r')) + QStringLiteral(".pdf"), QStringLiteral("/save/") + cut, TransferDirection::incoming, cut, true},
        {QStringLiteral("report.pdf"), QStringLiteral("/save/report.pdf"), TransferDirection::incoming, QStringLiteral("report.pdf"), false},
        {QStringLiteral("report.pdf"), QStringLiteral("/home/me/report (1).pdf"), TransferDirection::outgoing,
         QStringLiteral("report.pdf"), false},
    };
    for (const auto& c : cases) {
      // The helper takes a plain C string, so the name is set afterwards from the QString in the
      // table.
      TransferFile f = file("", 10, saved, 10);
      f.name = c.sent;
      f.savedPath = c.path;
      const Transfer t = transfer("t", c.direction, saved, {f});
      const FileItem item = fileItem(t, 0, std::nullopt);
      // Only the last part of the path is shown, never the folder. The outgoing case has a path
      // ending in "report (1).pdf" and still shows "report.pdf", so the direction matters as well
      // as the path.
      QCOMPARE(item.name, c.shown);
      QCOMPARE(item.renamed, c.renamed);
      QCOMPARE(shownName(t, t.files.front()), c.shown);
    }
    const Transfer unsaved = transfer("u", TransferDirection::incoming, receiving, {file("report.pdf", 10, receiving)});
    // Without a saved path there is no landed name at all, and the row falls back to the sent one
    // instead of showing an empty text.
    QCOMPARE(landedName(unsaved, unsaved.files.front()), std::nullopt);
    QCOMPARE(fileItem(unsaved, 0, std::nullopt).name, QStringLiteral("report.pdf"));
    QVERIFY(!fileItem(unsaved, 0, std::nullopt).renamed);
  }

  void fileRowsOfAMovingTransfer() {
    using enum TransferPhase;
    // The first file has arrived and the second is under way, so the same time left must show on
    // one row and not on the other.
    Transfer t = transfer("t", TransferDirection::outgoing, sending, {file("a", 10, delivered, 10), file("b", 20, sending, 5)});
    t.status.waitingForWifi = true;  // an outgoing transfer never waits for Wi-Fi
    t.note = QStringLiteral("note");
    QCOMPARE(fileItem(t, 0, 30s).state, FileState{FileDelivered{}});
    QCOMPARE(fileItem(t, 0, 30s).timeLeft, std::nullopt);
    const FileItem b = fileItem(t, 1, 30s);
    QCOMPARE(b.state, FileState{FileSending{}});
    QCOMPARE(b.direction, FileDirection::outgoing);
    QCOMPARE(b.timeLeft, std::optional(30s));
    QCOMPARE(b.note, std::optional(QStringLiteral("note")));
    // An unknown time left stays unknown: the row does not turn it into zero seconds.
    QCOMPARE(fileItem(t, 1, std::nullopt).timeLeft, std::nullopt);

    const Transfer in = transfer("i", TransferDirection::incoming, receiving, {file("a", 10, receiving, 5)});
    // The same rule holds for the other direction, and with a single file that file is also the
    // last.
    QCOMPARE(fileItem(in, 0, 5s).state, FileState{FileReceiving{}});
    QCOMPARE(fileItem(in, 0, 5s).timeLeft, std::optional(5s));
  }

  void fileStatesOfEachPhase() {
    using enum TransferPhase;
    struct Case {
      TransferPhase phase;
      std::optional<quint32> hours;
      FileState expected;
    };
    // The hours matter to held alone: 5 is passed on, a missing value becomes 0, and the 3 given
    // with saved is ignored.
    const Case cases[] = {
        {sending, std::nullopt, FileSending{}},   {receiving, std::nullopt, FileReceiving{}},
        {paused, std::nullopt, FilePaused{}},     {held, 5, FileHeld{5}},
        {held, std::nullopt, FileHeld{0}},        {delivered, std::nullopt, FileDelivered{}},
        {saved, 3, FileSaved{}},                  {expired, std::nullopt, FileExpired{}},
        {failed, std::nullopt, FileFailed{}},     {cancelled, std::nullopt, FileCancelled{}},
    };
    for (const auto& c : cases) {
      const auto got = fileStateOf(c.phase, c.hours);
      // A plain test with QFAIL names both the phase and the state it got, which a bare comparison
      // inside a loop would not.
      if (!(got == c.expected))
        QFAIL(qPrintable(QStringLiteral("%1: %2").arg(enumName(c.phase), fileStateName(got))));
      // Going through a file must give the same state as passing its phase and hours directly.
      QCOMPARE(fileState(TransferFile{.phase = c.phase, .heldHoursLeft = c.hours}), c.expected);
    }
    QCOMPARE(fileStateName(FileHeld{0}), QStringLiteral("FileHeld(0)"));
    // The hash has to take in the hours and not only which kind of state it is, or rows held for 1
    // and 2 hours would collide.
    QVERIFY(qHash(FileState{FileHeld{1}}) != qHash(FileState{FileHeld{2}}));
  }

  void finishedMovingAndWaitingTables() {
    using enum TransferPhase;
    // The two arrays together hold the same nine phases as the table in fileStatesOfEachPhase, so
    // a new phase needs a place in both tests.
    const TransferPhase unfinished[] = {sending, receiving, paused, held};
    const TransferPhase finished[] = {delivered, saved, expired, failed, cancelled};
    for (const auto p : unfinished) QVERIFY2(!isFinished(p), qPrintable(enumName(p)));
    for (const auto p : finished) QVERIFY2(isFinished(p), qPrintable(enumName(p)));

    struct Case {
      const char* name;
      TransferDirection direction;
      TransferPhase phase;
      PauseKind pause;
      bool meteredWait;
      bool live;
      bool waits;
      bool moving;
    };
    using enum TransferDirection;
    // The metered flag counts only for an incoming transfer that is not finished: it stops
    // "receiving" from moving, but leaves "sending" moving and "saved" neither moving nor waiting.
    // A transfer can be neither, as one paused by the user is, and one that is not live does not
    // move whatever its phase.
    const Case cases[] = {
        {"receiving", incoming, receiving, PauseKind::none, false, true, false, true},
        {"receiving with the metered wait", incoming, receiving, PauseKind::none, true, true, true, false},
        {"paused for Wi-Fi", incoming, paused, PauseKind::waitingForWifi, false, true, true, false},
        {"paused by the user", incoming, paused, PauseKind::user, false, true, false, false},
        {"saved with the metered wait", incoming, saved, PauseKind::none, true, true, false, false},
        {"held incoming", incoming, held, PauseKind::none, false, true, false, false},
        {"sending with the metered wait", outgoing, sending, PauseKind::none, true, true, false, true},
        {"outgoing paused for Wi-Fi", outgoing, paused, PauseKind::waitingForWifi, false, true, false, false},
        {"sending, not live", outgoing, sending, PauseKind::none, false, false, false, false},
    };
    for (const auto& c : cases) {
      Transfer t = transfer("t", c.direction, c.phase);
      t.status.pauseKind = c.pause;
      t.status.waitingForWifi = c.meteredWait;
      t.live = c.live;
      // The row's name is the failure message, since the loop alone would not tell which case
      // broke.
      QVERIFY2(waitsForWifi(t) == c.waits, c.name);
      QVERIFY2(isMoving(t) == c.moving, c.name);
    }

    // Sending again is offered for an outgoing transfer that ended without delivery; a paused one
    // may still go on, and an incoming one is not the user's to send.
    QVERIFY(offersSendAgain(transfer("t", outgoing, expired)));
    QVERIFY(offersSendAgain(transfer("t", outgoing, failed)));
    QVERIFY(offersSendAgain(transfer("t", outgoing, cancelled)));
    QVERIFY(!offersSendAgain(transfer("t", outgoing, delivered)));
    QVERIFY(!offersSendAgain(transfer("t", outgoing, paused)));
    QVERIFY(!offersSendAgain(transfer("t", incoming, failed)));
  }

  void countsSkipFinishedAndSplitMovingFromWaiting() {
    using enum TransferDirection;
    using enum TransferPhase;
    // It waits only because it is not live; its phase still says sending.
    Transfer notLive = transfer("w1", outgoing, sending);
    notLive.live = false;
    Transfer wifi = transfer("w3", incoming, receiving);
    wifi.status.waitingForWifi = true;
    // The seven split into m1 and m2 moving, w1 to w3 waiting, and "done" and "gone" finished.
    // Waiting is thus wider than waiting for Wi-Fi, as w2 is merely paused.
    const QList<Transfer> list = {transfer("done", incoming, saved),  transfer("m1", outgoing, sending), notLive,
                                  transfer("w2", incoming, paused),   wifi,
                                  transfer("gone", outgoing, failed), transfer("m2", incoming, receiving)};
    const auto counts = TransferCounts::of(list);
    // The moving ones are kept as ids, in list order, while the others are only counted.
    QCOMPARE(counts.moving, (QStringList{QStringLiteral("m1"), QStringLiteral("m2")}));
    QCOMPARE(counts.waiting, 3);
    QCOMPARE(counts.finished, 2);
    QCOMPARE(TransferCounts::of({}), TransferCounts{});
  }

  // Text order puts "-" before "A"; the decoded bytes put 0x00 (A...) before 0x04
  // (B...) before 0xF8 (-...), as the core sorts.
  void transferOrderByCreatedThenDecodedIdBytes() {
    using enum TransferDirection;
    using enum TransferPhase;
    const auto made = [](const char* id, qint64 ms) {
      Transfer t = transfer(id, outgoing, sending);
      t.created = at(ms);
      return t;
    };
    // The id starting with "_" decodes to a high first byte, 0xFC, yet must come first because 999
    // is before 1000: the time decides before the id does. An id that cannot be decoded goes after
    // those that can.
    QList<Transfer> list = {made("-AAAAAAAAAAAAAAAAAAAAA", 1000), made("not base64!", 1000),
                            made("BAAAAAAAAAAAAAAAAAAAAA", 1000), made("AAAAAAAAAAAAAAAAAAAAAA", 1000),
                            made("_AAAAAAAAAAAAAAAAAAAAA", 999)};
    std::sort(list.begin(), list.end(), transferOrderLess);
    QStringList ids;
    for (const auto& t : list) ids.append(t.id);
    QCOMPARE(ids, (QStringList{QStringLiteral("_AAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"),
                               QStringLiteral("BAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("-AAAAAAAAAAAAAAAAAAAAA"),
                               QStringLiteral("not base64!")}));
    // std::sort requires that no element is less than itself, so equal times and ids must give
    // false.
    QVERIFY(!transferOrderLess(list[1], list[1]));
  }
};

QTEST_GUILESS_MAIN(UiMappingTest)
#include "ui_mapping_test.moc"
