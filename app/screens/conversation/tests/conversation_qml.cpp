// The conversation screen in the screen rig, with the real QML of the screen, its bubbles
// and composer over a scripted engine: the header, notices and composer by reachability;
// sends with their exact calls, one call for two quick clicks, a failure's toast; the
// metered question at its threshold and the queue for Wi-Fi; drops and Ctrl+O; the
// timeline's pills, notes and missing bubbles, and 5,000 transfers with bounded
// delegates; the details panel's three layouts.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/engine/engine_error.hpp"
#include "conversation_rig.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using namespace kivo::ui::conversation;
using namespace conversation_rig;

namespace {

// The person most tests talk to. Bench::draft() defaults to the same name, so bench->draft()
// without an argument is this person's draft.
const QString ana = QStringLiteral("ana");

// Builds what a picker would give without touching the disk: the name is the part after the last
// slash, so "/d/report.pdf" becomes "report.pdf", and size is whatever the test claims. Tests that
// only look at the recorded call can therefore use paths that do not exist.
PickedFile picked(const QString& path, qint64 size, std::optional<QString> stem = std::nullopt) {
  return PickedFile{path, path.section(QLatin1Char('/'), -1), size, std::move(stem)};
}

}  // namespace

// Each test builds its own bench, puts files into the draft or pushes engine events, and then
// waits with waitFor until the screen or the engine shows the result, since sends run as
// coroutines and do not finish inside the click. The fixture keeps no state besides the bench, so
// no test depends on another having run.
class ConversationQml : public QObject {
  Q_OBJECT

  std::unique_ptr<Bench> bench;

  // Starts from a fresh bench, so a second call in one test drops the first screen and its drafts.
  // Returns false when the rig does not start or the frame does not load, so callers wrap it in
  // QVERIFY before they use the bench.
  bool open(const EngineSnapshot& s, const QString& peer = ana, QSize size = {1180, 780}) {
    bench = std::make_unique<Bench>();
    return bench->open(s, peer, size);
  }
  QString status() {
    auto* t = bench->rig->byObjectName(QStringLiteral("conversationStatus"));
    return t ? t->property("text").toString() : QStringLiteral("<none>");
  }
  // True only for a composer that exists, is enabled and is fully opaque; one that is merely
  // dimmed counts as not live. The opacity read is the item's own, not that of its parents.
  bool composerLive() {
    auto* c = bench->rig->byObjectName(QStringLiteral("composer"));
    return c && c->isEnabled() && c->opacity() == 1.0;
  }
  // The problems are joined into the failure message, one per line. A failing check returns from
  // this helper only: the test is marked failed, but its next lines still run.
  void checkLayout() {
    QVERIFY2(bench->rig->layoutProblems().isEmpty(), qPrintable(bench->rig->layoutProblems().join(QLatin1Char('\n'))));
    QVERIFY2(bench->rig->outsideTextProblems().isEmpty(),
             qPrintable(bench->rig->outsideTextProblems().join(QLatin1Char('\n'))));
  }
  // Looks the button up anew on each call, so it can be used again after the composer has changed.
  // A disabled button would make the send a no-op, which is why tests that have just filled the
  // draft usually wait for canSend() first.
  void clickSend() { QVERIFY(bench->rig->click(bench->rig->byObjectName(QStringLiteral("sendButton")))); }

 private Q_SLOTS:
  // Qt Test runs this after each test and after each data row. Destroying the bench releases sends
  // that are still held, so a test that stops early leaves no suspended coroutine behind.
  void cleanup() { bench.reset(); }

  // Header, notices and composer for each kind of person; no tray, drop or Ctrl+O unless
  // the person is a connected contact.
  void reachability_data() {
    QTest::addColumn<int>("contact");  // -1 none, else a ContactStatus
    QTest::addColumn<bool>("linkOffline");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("keyNotice");
    QTest::addColumn<bool>("connectionNotice");
    QTest::addColumn<bool>("live");
    QTest::addColumn<int>("width");
    QTest::newRow("no contact") << -1 << false << "Offline" << false << false << false << 1180;
    // The person is online in each row that has a contact, so a removed contact or a changed key
    // still reads "Direct". What these two rows lose is the live composer.
    QTest::newRow("removed") << int(ContactStatus::removed) << false << "Direct" << false << false << false << 1180;
    QTest::newRow("key changed") << int(ContactStatus::keyChanged) << false << "Direct" << true << false << false << 1180;
    // Losing the server changes the status text and shows the banner but leaves the composer live:
    // the link's state and the contact's state are judged apart.
    QTest::newRow("link offline") << int(ContactStatus::connected) << true << "No server connection" << false << true
                                  << true << 1180;
    QTest::newRow("connected") << int(ContactStatus::connected) << false << "Direct" << false << false << true << 1180;
    // Narrow: the composer works, but there is no drop target and no Ctrl+O.
    QTest::newRow("connected, narrow") << int(ContactStatus::connected) << false << "Direct" << false << false << true << 600;
  }
  void reachability() {
    QFETCH(int, contact);
    QFETCH(bool, linkOffline);
    QFETCH(bool, live);
    QFETCH(int, width);
    // Repeats the screen's limit for its wide layout. The rows use 1180 and 600, well to either
    // side, so the exact limit is not exercised here.
    const bool wide = width >= 720;
    QList<Contact> contacts;
    // With -1 ana is left out of the contacts altogether, which is a different case from a contact
    // whose status is removed. Bob is added either way, so the list is never empty.
    if (contact >= 0) contacts.append(person(ana, true, ContactStatus(contact)));
    contacts.append(person(QStringLiteral("bob")));
    auto s = snapshot(contacts);
    if (linkOffline) s.state.link.connection = LinkConnection::offline;
    QVERIFY(open(s, ana, {width, 780}));
    QTEST(status(), "status");
    // An empty item under the right name would satisfy the lookup, so the header must also have
    // objects inside it.
    QCOMPARE(bench->rig->byObjectName(QStringLiteral("conversationHeader"))->findChildren<QObject*>().isEmpty(), false);
    QTEST(bench->shown(QStringLiteral("keyChangedNotice")) != nullptr, "keyNotice");
    QTEST(bench->shown(QStringLiteral("connectionBanner")) != nullptr, "connectionNotice");
    if (bench->shown(QStringLiteral("keyChangedNotice"))) {
      QCOMPARE(bench->shown(QStringLiteral("keyChangedNotice"))->property("text").toString(),
               "Key changed. Check with @ana before sending.");
    }
    QCOMPARE(composerLive(), live);
    // A draft with a file shows a tray only for a connected contact.
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.txt"));
    QFile(a).open(QIODevice::WriteOnly);
    // Goes straight to the draft and past the composer, so the file arrives even for someone who
    // cannot be sent to. That makes the missing tray below a decision of the screen and not the
    // result of an empty draft.
    bench->draft()->addFiles({picked(a, 0)});
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->trayFiles().size() == 1; }));
    QCOMPARE(bench->shown(QStringLiteral("composerTray")) != nullptr, live);
    // Ctrl+O and drops only reach a connected contact's draft.
    bench->rig->key(Qt::Key_O, Qt::ControlModifier);
    const QString b = dir.filePath(QStringLiteral("b.txt"));
    // The temporary QFile creates the file and closes it at the end of the statement, so b.txt
    // exists on disk, empty and readable, before it is dropped.
    QFile(b).open(QIODevice::WriteOnly);
    const bool dropped = bench->rig->drop(bench->screen(), {b});
    QCOMPARE(dropped, live && wide);
    // The shortcut and the drop need both a live composer and a wide window, so the narrow row
    // expects neither although its composer works.
    QCOMPARE(bench->picks, live && wide ? 1 : 0);
    // toPick is empty here, so running the picker counts in picks but adds no file. A live, wide
    // row ends with a.txt and the dropped b.txt, 2 files; the other rows keep a.txt alone, 1 file.
    QCOMPARE(bench->draft()->fileCount(), live && wide ? 2 : 1);
    checkLayout();
  }

  // The newest live unfinished transfer's route: relayed reads "Relayed" with the accent
  // dot; once it finishes, "Direct".
  void theLiveRouteDecidesRelayed() {
    Transfer t = transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60), {QStringLiteral("a.txt")}, TransferPhase::sending);
    t.route = TransferRoute::relayed;
    QVERIFY(open(snapshot({person(ana)}, {t})));
    QCOMPARE(status(), "Relayed");
    // This QColor constructor ignores the alpha byte, so the value is the opaque colour 22D3EE.
    QCOMPARE(bench->rig->byObjectName(QStringLiteral("statusDot"))->property("color").value<QColor>(), QColor(0xFF22D3EE));
    t.status.phase = TransferPhase::delivered;
    // The phase is kept both on the transfer and on each of its files, so both are moved to
    // delivered to make the pushed transfer consistent.
    for (auto& f : t.files) f.phase = TransferPhase::delivered;
    // The event is numbered 2 because snapshot() builds its state with 1. The route in the event
    // is still relayed; only the phase has changed, so "Direct" must come from the transfer being
    // finished.
    bench->engine->push(EngineEvent{2, TransferUpdated{t}});
    QVERIFY(bench->rig->waitFor([&] { return status() == QStringLiteral("Direct"); }));
    QVERIFY(bench->rig->byObjectName(QStringLiteral("statusDot"))->property("color").value<QColor>() != QColor(0xFF22D3EE));
  }

  void theGuestConversationHasNoComposer() {
    Transfer g = transfer(QStringLiteral("g1"), QString(), kNow.addSecs(-60), {QStringLiteral("photo.jpg")},
                          TransferPhase::saved, TransferDirection::incoming);
    // transfer() stores the name it is given, so the optional would hold an empty string. A
    // guest's transfer has no peer at all, which is what the reset makes it.
    g.peer.reset();
    g.fromGuest = true;
    QVERIFY(open(snapshot({person(ana)}, {g}), QStringLiteral("#guest")));
    QCOMPARE(bench->rig->byAccessibleName(QStringLiteral("Guest")) != nullptr || status().size() > 0, true);
    QCOMPARE(status(), QStringLiteral("Not verified \u00b7 Direct"));
    QVERIFY(!bench->rig->byObjectName(QStringLiteral("composer")));
    // Bubbles are named by transfer id and file index, so "g1/0" is the first file of g1.
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("g1/0")) != nullptr; }));
    bench->rig->key(Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(bench->picks, 0);
    QTemporaryDir dir;
    const QString b = dir.filePath(QStringLiteral("b.txt"));
    QFile(b).open(QIODevice::WriteOnly);
    // The file exists and is readable, so the refusal comes from the conversation and not from the
    // file.
    QVERIFY(!bench->rig->drop(bench->screen(), {b}));
  }

  // What reaches the core, per draft: the renamed file's send name, the trimmed note; a
  // stem set back and a note of spaces send none; the draft empties after the send.
  void sends_data() {
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("call");
    // In the recorded call "-" stands for an absent album, name or note. Here the stem "summary"
    // keeps the extension and gives summary.pdf, b.txt was not renamed and gives "-", and the note
    // loses its outer spaces and line break.
    QTest::newRow("renamed, note") << "summary" << "  for you \n" << "send ana /d/report.pdf,/d/b.txt album=- names=summary.pdf,- note=for you";
    // "report" is already the stem of report.pdf, so the rename amounts to none and the call must
    // carry "-" and not "report.pdf".
    QTest::newRow("stem set back") << "report" << "" << "send ana /d/report.pdf,/d/b.txt album=- names=-,- note=-";
    QTest::newRow("note of spaces") << "" << "   " << "send ana /d/report.pdf,/d/b.txt album=- names=-,- note=-";
  }
  void sends() {
    QFETCH(QString, stem);
    QFETCH(QString, note);
    QVERIFY(open(snapshot({person(ana)})));
    bench->draft()->addFiles({picked(QStringLiteral("/d/report.pdf"), 10), picked(QStringLiteral("/d/b.txt"), 5)});
    // An empty stem column means that rename() is not called, not that the file is renamed to
    // nothing.
    if (!stem.isEmpty()) bench->draft()->rename(0, stem);
    bench->draft()->setNote(note);
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    clickSend();
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->fileCount() == 0; }));
    // Joining the recorded sends makes an unwanted second call show up: it would add a "|" and its
    // own text to the string, and the comparison would fail.
    QTEST(bench->engine->sends.join(QLatin1Char('|')), "call");
    QCOMPARE(bench->draft()->note(), QString());
    QVERIFY(!bench->shown(QStringLiteral("composerTray")));
  }

  // Typed in the tray: the stem input renames report.pdf to summary (sent as summary.pdf),
  // the note input fills the draft's note; the send empties both inputs.
  void aRenameAndANoteTypedInTheTray() {
    QVERIFY(open(snapshot({person(ana)})));
    bench->draft()->addFiles({picked(QStringLiteral("/d/report.pdf"), 10)});
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("trayRow:/d/report.pdf")) != nullptr; }));
    QQuickItem* row = bench->shown(QStringLiteral("trayRow:/d/report.pdf"));
    // The row is found by the file's path and the name is searched below that row, so the click
    // cannot land on another file's name.
    QVERIFY(bench->rig->click(bench->within(row, QStringLiteral("renameName")).first()));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("stemInput")) != nullptr; }));
    // Nothing is cleared first, so the typed text has to replace the old stem. Were it appended,
    // the file would become reportsummary.pdf and the wait below would time out.
    bench->rig->type(QStringLiteral("summary"));
    bench->rig->key(Qt::Key_Return);
    QVERIFY(bench->rig->waitFor([&] { return sendName(bench->draft()->draft().files.first()) == QStringLiteral("summary.pdf"); }));
    QVERIFY(bench->rig->click(bench->shown(QStringLiteral("noteInput"))));
    bench->rig->type(QStringLiteral(" thanks "));
    // The draft keeps the note as typed, spaces included. Trimming happens on the way to the
    // engine, where the same note is recorded as "thanks".
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->note() == QStringLiteral(" thanks "); }));
    clickSend();
    QVERIFY(bench->rig->waitFor([&] { return bench->engine->sends.size() == 1; }));
    QCOMPARE(bench->engine->sends.first(), "send ana /d/report.pdf album=- names=summary.pdf note=thanks");
    // SendEngine records a call before it completes, so one entry in sends does not yet mean that
    // the draft has been emptied. Adding the next file before this wait could mix it with the one
    // just sent.
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->fileCount() == 0; }));
    // The next file's tray starts with an empty note.
    bench->draft()->addFiles({picked(QStringLiteral("/d/b.txt"), 10)});
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("noteInput")) != nullptr; }));
    QCOMPARE(bench->shown(QStringLiteral("noteInput"))->property("text").toString(), QString());
  }

  void twoQuickClicksMakeOneCall() {
    QVERIFY(open(snapshot({person(ana)})));
    // The engine records the call and then suspends it until release(), so the first send is
    // certain to be still running when the second click comes.
    bench->engine->hold = true;
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.txt"), 10)});
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    auto* button = bench->rig->byObjectName(QStringLiteral("sendButton"));
    QVERIFY(bench->rig->click(button));
    (void)bench->rig->click(button);
    // Calls the view without the button, so a disabled button alone is not enough: the view itself
    // has to refuse a second send while one is running.
    bench->view()->send();
    QVERIFY(bench->rig->waitFor([&] { return bench->engine->waiting() == 1; }));
    QVERIFY(bench->view()->sending());
    QVERIFY(!bench->view()->canSend());
    bench->engine->release();
    QVERIFY(bench->rig->waitFor([&] { return !bench->view()->sending(); }));
    // Sends are recorded before they are held, so a second call would be counted here even if it
    // were still suspended.
    QCOMPARE(bench->engine->sends.size(), 1);
    QCOMPARE(bench->draft()->fileCount(), 0);
  }

  void aFailedSendToastsAndKeepsTheDraft() {
    QVERIFY(open(snapshot({person(ana)})));
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.txt"), 10)});
    bench->draft()->setNote(QStringLiteral("hi"));
    // Set before the click so that the send is the call that fails. The engine's text "not a
    // contact" differs from the expected toast, which has a capital letter and a full stop.
    bench->engine->failNext = EngineError(EngineErrorCode::notAContact, QStringLiteral("not a contact"));
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    clickSend();
    QVERIFY(bench->rig->waitFor([&] { return !bench->toasts.isEmpty(); }));
    // Comparing the whole list also proves that the failure gave one toast and not two.
    QCOMPARE(bench->toasts, QStringList{QStringLiteral("Not a contact.")});
    // After the failure the view must allow a send again, with the file and the note still in the
    // draft, so the user can retry without entering anything anew.
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    QCOMPARE(bench->draft()->fileCount(), 1);
    QCOMPARE(bench->draft()->note(), "hi");
  }

  // On a metered network: exactly 100,000,000 bytes go at once; one byte more asks.
  // "Wait for Wi-Fi" queues the send without a core call, empties the draft and toasts;
  // a dismissed question sends and queues nothing; "Send now" sends.
  void metered_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("answer");  // "" none asked, "wait", "sendNow", "dismiss"
    QTest::newRow("at the threshold") << qint64(100'000'000) << "";
    QTest::newRow("wait for Wi-Fi") << qint64(100'000'001) << "wait";
    QTest::newRow("send now") << qint64(100'000'001) << "sendNow";
    QTest::newRow("dismissed") << qint64(100'000'001) << "dismiss";
  }
  void metered() {
    QFETCH(qint64, bytes);
    QFETCH(QString, answer);
    auto s = snapshot({person(ana)});
    s.state.metered = true;
    QVERIFY(open(s));
    // The size is split over two files so that the total is what counts. In the rows that ask,
    // a.bin has 100,000,000 bytes, which alone would not ask; the 1 byte of b.txt takes the sum to
    // 100,000,001.
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.bin"), bytes - 1), picked(QStringLiteral("/d/b.txt"), 1)});
    bench->draft()->setNote(QStringLiteral(" note "));
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    clickSend();
    // At the threshold the send must reach the engine without any answer, and the question must
    // not be on screen afterwards.
    if (answer.isEmpty()) {
      QVERIFY(bench->rig->waitFor([&] { return bench->engine->sends.size() == 1; }));
      QVERIFY(!bench->rig->byAccessibleName(QStringLiteral("Wait for Wi-Fi")));
      return;
    }
    QVERIFY(bench->rig->waitFor([&] { return bench->rig->byAccessibleName(QStringLiteral("Send now")) != nullptr; }));
    // The title may be found as text or as an accessible name. The size is rounded in decimal
    // units, so 100,000,001 bytes read as 100 MB.
    QVERIFY(bench->rig->find(QStringLiteral("Send 100 MB on mobile data?")) ||
            bench->rig->byAccessibleName(QStringLiteral("Send 100 MB on mobile data?")));
    if (answer == QStringLiteral("wait")) {
      QVERIFY(bench->rig->click(bench->rig->byAccessibleName(QStringLiteral("Wait for Wi-Fi"))));
      QVERIFY(bench->rig->waitFor([&] { return bench->pending->count() == 1; }));
      QVERIFY(bench->rig->waitFor([&] { return !bench->toasts.isEmpty(); }));
      QCOMPARE(bench->toasts, QStringList{QStringLiteral("Sends when you are on Wi-Fi.")});
      const PendingSend q = bench->pending->sends().first();
      QCOMPARE(q.peer, ana);
      QCOMPARE(q.paths, (QStringList{"/d/a.bin", "/d/b.txt"}));
      // The queue holds a full name for each file, also for files that were not renamed, whereas a
      // direct send of the same files leaves those names out.
      QCOMPARE(q.names, (QStringList{"a.bin", "b.txt"}));
      QCOMPARE(q.total, bytes);
      // The note " note " is trimmed for the queue just as it is for a direct send.
      QCOMPARE(q.note, std::optional<QString>(QStringLiteral("note")));
      // The rig's clock is set to kNow when the bench opens, so the time of queuing can be
      // compared exactly.
      QCOMPARE(q.at, kNow);
      QCOMPARE(bench->draft()->fileCount(), 0);
      QVERIFY(bench->engine->sends.isEmpty());
    } else if (answer == QStringLiteral("sendNow")) {
      QVERIFY(bench->rig->click(bench->rig->byAccessibleName(QStringLiteral("Send now"))));
      QVERIFY(bench->rig->waitFor([&] { return bench->engine->sends.size() == 1; }));
      QCOMPARE(bench->pending->count(), 0);
    } else {
      bench->rig->key(Qt::Key_Escape);
      QVERIFY(bench->rig->waitFor([&] { return !bench->rig->byAccessibleName(QStringLiteral("Send now")); }));
      // That something does not happen cannot be waited for, so a send started late gets 50 ms to
      // appear before the checks.
      QTest::qWait(50);
      QVERIFY(bench->engine->sends.isEmpty());
      QCOMPARE(bench->pending->count(), 0);
      QCOMPARE(bench->draft()->fileCount(), 2);
      // The question can be asked again.
      QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
      // Asking again proves that the dismissed question did not leave the view stuck in its
      // sending state.
      clickSend();
      QVERIFY(bench->rig->waitFor([&] { return bench->rig->byAccessibleName(QStringLiteral("Send now")) != nullptr; }));
    }
  }

  // Gone while the metered question is open: nothing is sent or queued.
  void leavingDuringTheQuestion() {
    auto s = snapshot({person(ana)});
    s.state.metered = true;
    QVERIFY(open(s));
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.bin"), 200'000'000)});
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    clickSend();
    QVERIFY(bench->rig->waitFor([&] { return bench->rig->byAccessibleName(QStringLiteral("Send now")) != nullptr; }));
    // Replaces the whole screen with an empty item while the send is still waiting for an answer.
    // What follows the question must notice that its screen is gone and neither send nor queue.
    QVERIFY(bench->rig->load(QStringLiteral("import QtQuick\nItem {}")));
    QTest::qWait(50);
    QVERIFY(bench->engine->sends.isEmpty());
    QCOMPARE(bench->pending->count(), 0);
    // The drafts belong to the bench and not to the screen, so the file outlives the screen that
    // showed it.
    QCOMPARE(bench->draft()->fileCount(), 1);
  }

  // The album chip: none without a shared album; "Add to album", the picker of the shared
  // albums, "Album: <name>" and its removal; the send carries the album.
  void theAlbumChip() {
    // Only the member lists decide here: Trips contains ana and can be offered in her
    // conversation, while Work contains bob and must not appear in the picker.
    Album trips{QStringLiteral("A1"), QStringLiteral("Trips"), QStringLiteral("me"), {QStringLiteral("me"), ana}};
    Album other{QStringLiteral("A2"), QStringLiteral("Work"), QStringLiteral("me"), {QStringLiteral("me"), QStringLiteral("bob")}};
    QVERIFY(open(snapshot({person(ana), person(QStringLiteral("bob"))}, {}, {trips, other})));
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.txt"), 10)});
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("albumChipLabel")) != nullptr; }));
    QCOMPARE(kivo::uitest::ScreenRig::accessibleName(bench->shown(QStringLiteral("albumChipLabel"))), "Add to album");
    QVERIFY(bench->rig->click(bench->shown(QStringLiteral("albumChipLabel"))));
    // Being visible is not enough for the click below, because the row could still lie partly
    // outside the window. The wait ends once its whole box is inside.
    QVERIFY(bench->rig->waitFor([&] {
      QQuickItem* pick = bench->shown(QStringLiteral("pick:A1"));
      if (!pick) return false;
      const QRectF box = pick->mapRectToScene(QRectF(0, 0, pick->width(), pick->height()));
      return QRectF(QPointF(0, 0), QSizeF(bench->rig->window()->size())).contains(box);
    }));
    // Checked after A1 is in place, so the picker is already filled and A2's absence means
    // something.
    QVERIFY(!bench->shown(QStringLiteral("pick:A2")));
    QVERIFY(bench->rig->click(bench->shown(QStringLiteral("pick:A1"))));
    // The draft stores the album's id, "A1"; the chip looks up the name and shows "Album: Trips".
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->draft().album == std::optional<QString>(QStringLiteral("A1")); }));
    QVERIFY(bench->rig->waitFor([&] {
      auto* label = bench->shown(QStringLiteral("albumChipLabel"));
      return label && kivo::uitest::ScreenRig::accessibleName(label) == QStringLiteral("Album: Trips");
    }));
    QVERIFY(bench->rig->click(bench->shown(QStringLiteral("albumChipRemove"))));
    QVERIFY(bench->rig->waitFor([&] { return !bench->draft()->draft().album.has_value(); }));
    bench->view()->setAlbum(QStringLiteral("A1"));
    clickSend();
    QVERIFY(bench->rig->waitFor([&] { return bench->engine->sends.size() == 1; }));
    QCOMPARE(bench->engine->sends.first(), "send ana /d/a.txt album=A1 names=- note=-");

    // Only an album without ana: no chip.
    bench = std::make_unique<Bench>();
    // The tray is awaited before the chip is looked for, since the chip would be missing from a
    // tray that has not appeared yet.
    QVERIFY(bench->open(snapshot({person(ana)}, {}, {other}), ana));
    bench->draft()->addFiles({picked(QStringLiteral("/d/a.txt"), 10)});
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("composerTray")) != nullptr; }));
    QVERIFY(!bench->shown(QStringLiteral("albumChipLabel")));
  }

  // A bubble's actions reach the core through the transfer calls (a failure toasts); a tap
  // opens the details, a secondary click the transfer menu.
  void bubbleActionsReachTheCore() {
    Transfer t = transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60), {QStringLiteral("a.txt")}, TransferPhase::sending);
    QVERIFY(open(snapshot({person(ana)}, {t})));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t1/0")) != nullptr; }));
    QQuickItem* row = bench->shown(QStringLiteral("t1/0"));
    const auto overlay = bench->within(row, QStringLiteral("tileOverlay"));
    QVERIFY(!overlay.isEmpty());
    // The failing call is still recorded by the engine, so one click proves both that "pause t1"
    // reached it and that its failure became a toast.
    bench->engine->failNext = EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    QVERIFY(bench->rig->click(overlay.first()));
    QVERIFY(bench->rig->waitFor([&] { return !bench->toasts.isEmpty(); }));
    QCOMPARE(bench->toasts, QStringList{QStringLiteral("Unknown transfer.")});
    QVERIFY(bench->engine->calls.contains(QStringLiteral("pause t1")));

    const auto body = bench->within(row, QStringLiteral("bubbleBody"));
    QVERIFY(!body.isEmpty());
    QVERIFY(bench->rig->click(body.first(), Qt::RightButton));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferMenu")) != nullptr; }));
    // Closes the menu before the next click, which would otherwise fall on the menu's layer and
    // not on the bubble.
    bench->rig->key(Qt::Key_Escape);
    QVERIFY(bench->rig->waitFor([&] { return !bench->shown(QStringLiteral("transferMenu")); }));
    QVERIFY(bench->rig->click(bench->within(row, QStringLiteral("bubbleName")).first()));
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->selectedId() == QStringLiteral("t1"); }));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferDetailsPanel")) != nullptr; }));
  }

  // A drop of two readable files (one of them twice) and two unreadable items adds each
  // readable file once; the overlay reads "Drop to send to @ana" while dragging; Ctrl+O
  // opens the picker, whose files join the draft.
  void dropsAndTheShortcut() {
    QVERIFY(open(snapshot({person(ana)})));
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.txt"));
    const QString b = dir.filePath(QStringLiteral("b.txt"));
    for (const auto& p : {a, b}) {
      QFile f(p);
      // The file is closed when f leaves the loop body, so its 5 bytes are on disk when the drop
      // reads the size.
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("12345");
    }
    const QString missing = dir.filePath(QStringLiteral("missing.txt"));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkpath(folder));
    // Five items go in: a, a missing path, b, a folder and a again. The drop is accepted although
    // some are unusable, and the draft gets a and b in the order they were dropped.
    QVERIFY(bench->rig->drop(bench->screen(), {a, missing, b, folder, a}));
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->fileCount() == 2; }));
    QCOMPARE(bench->draft()->draft().paths(), (QStringList{a, b}));
    QCOMPARE(bench->draft()->draft().files.first().size, 5);
    QVERIFY(!bench->shown(QStringLiteral("dropOverlay")));
    // The same files again add nothing.
    QVERIFY(bench->rig->drop(bench->screen(), {b, a}));
    QTest::qWait(20);
    QCOMPARE(bench->draft()->fileCount(), 2);

    // The drag state is set by hand because the rig's drop() has already finished when it returns,
    // and the overlay is gone by then.
    bench->screen()->setProperty("dragging", true);
    QVERIFY(bench->shown(QStringLiteral("dropOverlay")));
    QCOMPARE(bench->shown(QStringLiteral("dropText"))->property("text").toString(), "Drop to send to @ana");
    bench->screen()->setProperty("dragging", false);

    bench->toPick = {picked(QStringLiteral("/d/c.txt"), 3)};
    bench->rig->key(Qt::Key_O, Qt::ControlModifier);
    QVERIFY(bench->rig->waitFor([&] { return bench->draft()->fileCount() == 3; }));
    QCOMPARE(bench->picks, 1);
  }

  // Day pills where the local day changes (today, yesterday across a year's end, a date
  // of this year, one of last year); a three-file transfer shows its note on the third
  // bubble only.
  void theTimeline() {
    // New Year's morning, so that "Yesterday" falls in the previous year and cannot be found by
    // comparing years or day numbers alone.
    const QDateTime now(QDate(2026, 1, 1), QTime(10, 0));
    QList<Transfer> list = {
        transfer(QStringLiteral("old"), ana, QDateTime(QDate(2025, 3, 5), QTime(9, 0)), {QStringLiteral("x.txt")}),
        transfer(QStringLiteral("y1"), ana, QDateTime(QDate(2025, 12, 31), QTime(9, 0))),
        transfer(QStringLiteral("y2"), ana, QDateTime(QDate(2025, 12, 31), QTime(23, 0))),
        transfer(QStringLiteral("t3"), ana, QDateTime(QDate(2026, 1, 1), QTime(8, 0)),
                 {QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("three.txt")}),
    };
    list[3].note = QStringLiteral("all three");
    bench = std::make_unique<Bench>();
    // Calls the bench directly because the fixture's open() takes no time and would leave the
    // clock at kNow.
    QVERIFY(bench->open(snapshot({person(ana)}, list), ana, {1180, 780}, now));
    QStringList pills;
    QStringList keys;
    auto* model = bench->view()->timeline();
    // The model's row 0 is the newest, at the foot of the view. Reading from the last row up gives
    // the order seen on screen, oldest first.
    for (int row = model->rowCount() - 1; row >= 0; --row) {
      keys.append(model->index(row).data(TimelineModel::KeyRole).toString());
      const QString day = model->index(row).data(TimelineModel::DayTextRole).toString();
      if (!day.isEmpty()) pills.append(day);
    }
    // Four transfers give six bubbles, because t3 has three files, and three pills: nine rows. y1
    // at 9:00 and y2 at 23:00 share a day and so share one pill.
    QCOMPARE(keys, (QStringList{"day:2025-03-05", "old/0", "day:2025-12-31", "y1/0", "y2/0", "day:2026-01-01", "t3/0",
                                "t3/1", "t3/2"}));
    QCOMPARE(pills, (QStringList{"Wed 5 Mar 2025", "Yesterday", "Today"}));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t3/2")) != nullptr; }));
    QStringList notes;
    for (const QString& key : {QStringLiteral("t3/0"), QStringLiteral("t3/1"), QStringLiteral("t3/2")}) {
      QQuickItem* row = bench->shown(key);
      QVERIFY(row);
      const auto found = bench->within(row, QStringLiteral("bubbleNote"));
      // A note item that exists but is hidden counts as no note, so the test does not depend on
      // whether the bubble creates it.
      notes.append(!found.isEmpty() && found.first()->isVisible() ? found.first()->property("text").toString() : QString());
    }
    QCOMPARE(notes, (QStringList{QString(), QString(), QStringLiteral("all three")}));
    // The pills as shown.
    QVERIFY(bench->shown(QStringLiteral("day:2026-01-01")));
    checkLayout();
  }

  // A bubble whose transfer is gone or whose file index is past its files shows nothing.
  void missingBubblesRenderNothing() {
    QVERIFY(open(snapshot({person(ana)}, {transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60))})));
    // A bubble made without QML, given only the three values it needs. As a local it is destroyed
    // before cleanup() drops the services it points to.
    ConversationBubble bubble;
    bubble.setServices(bench->services.get());
    bubble.setTransferId(QStringLiteral("t1"));
    bubble.setFileIndex(0);
    QVERIFY(bubble.present());
    bubble.setFileIndex(1);
    QVERIFY(!bubble.present());
    // The index goes back to a valid one, so that the missing id alone is the reason for the next
    // result.
    bubble.setFileIndex(0);
    bubble.setTransferId(QStringLiteral("gone"));
    QVERIFY(!bubble.present());
    // In the timeline: a transfer that leaves takes its bubble with it.
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t1/0")) != nullptr; }));
    bench->engine->push(EngineEvent{2, TransferRemoved{QStringLiteral("t1")}});
    // Zero rows means that the day pill left together with the only bubble of its day.
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->timeline()->rowCount() == 0; }));
    QVERIFY(!bench->shown(QStringLiteral("fileBubble")));
  }

  // 5,000 transfers: only the delegates near the view exist, the newest at the foot; a new
  // transfer joins in view; progress changes no row.
  void fiveThousandTransfers() {
    QList<Transfer> list;
    for (int i = 0; i < 5000; ++i) {
      // Ids run from t0000 to t4999, one minute apart: i = 4999 is created 60 seconds before kNow
      // and i = 0 is 300,000 seconds before it, so the list is oldest first and spans several
      // days.
      list.append(transfer(QStringLiteral("t%1").arg(i, 4, 10, QLatin1Char('0')), ana, kNow.addSecs(-60 * (5000 - i))));
    }
    QVERIFY(open(snapshot({person(ana)}, list)));
    auto* timeline = bench->rig->byObjectName(QStringLiteral("timeline"));
    QVERIFY(timeline);
    // Counts the children of the list's content item, which holds the delegates. Other children
    // count too, so the limit of 40 is generous, yet tiny beside 5,000.
    const auto delegates = [&] {
      return timeline->property("contentItem").value<QQuickItem*>()->childItems().size();
    };
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t4999/0")) != nullptr; }));
    QVERIFY2(delegates() < 40, qPrintable(QString::number(delegates())));
    // Maps the bubble into the timeline's coordinates and asks for its whole height to lie inside,
    // with one pixel of slack for rounding. A bubble that is only partly visible does not count.
    const auto inView = [&](const QString& key) {
      QQuickItem* item = bench->shown(key);
      if (!item) return false;
      const QRectF box = item->mapRectToItem(timeline, QRectF(0, 0, item->width(), item->height()));
      return box.bottom() <= timeline->height() + 1 && box.top() >= -1;
    };
    QVERIFY(inView(QStringLiteral("t4999/0")));
    // Created after loading, so it sees only the insertions caused by the events below.
    QSignalSpy inserted(bench->view()->timeline(), &QAbstractItemModel::rowsInserted);
    Transfer moving = list.last();
    moving.status.phase = TransferPhase::sending;
    moving.bytesDone = 10;
    bench->engine->push(EngineEvent{2, TransferUpdated{moving}});
    // The rows must stay as they are, so they cannot tell when the update has arrived; the view's
    // live route is watched in their place.
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->reachability().liveRoute == TransferRoute::unknown; }));
    QTest::qWait(20);
    QCOMPARE(inserted.size(), 0);
    bench->engine->push(EngineEvent{3, TransferUpdated{transfer(QStringLiteral("t5000"), ana, kNow)}});
    QVERIFY(bench->rig->waitFor([&] { return inView(QStringLiteral("t5000/0")); }));
    // t5000 is created at kNow, the same day as t4999 one minute earlier, so no new day pill is
    // needed and its bubble is the only insertion.
    QCOMPARE(inserted.size(), 1);
    QVERIFY2(delegates() < 40, qPrintable(QString::number(delegates())));
  }

  // A received file is shown under the name it landed under, marked renamed, in its bubble
  // and in its details, whose size is that file's, not the whole transfer's.
  void aReceivedFileShowsTheNameItLanded() {
    Transfer t = transfer(QStringLiteral("r1"), ana, kNow.addSecs(-60), {QStringLiteral("report.pdf"), QStringLiteral("b.txt")},
                          TransferPhase::saved, TransferDirection::incoming);
    // The saved name differs from the sent one, which is what marks the bubble as renamed. The
    // second file keeps its name and must read plain "Saved".
    t.files[0].savedPath = QStringLiteral("/save/report (1).pdf");
    t.files[0].size = 2500000;
    t.files[1].savedPath = QStringLiteral("/save/b.txt");
    // Matches the files: 2,500,000 bytes for the first and the 1,000 that transfer() gives the
    // second.
    t.bytesTotal = 2501000;
    QVERIFY(open(snapshot({person(ana)}, {t}), ana, {1180, 780}));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("r1/1")) != nullptr; }));
    QQuickItem* renamed = bench->shown(QStringLiteral("r1/0"));
    QCOMPARE(bench->textWithin(renamed, QStringLiteral("bubbleName")), QStringLiteral("report (1).pdf"));
    QCOMPARE(bench->textWithin(renamed, QStringLiteral("bubbleState")), QStringLiteral("Saved \u00b7 Renamed"));
    QCOMPARE(bench->textWithin(bench->shown(QStringLiteral("r1/1")), QStringLiteral("bubbleName")), QStringLiteral("b.txt"));
    QCOMPARE(bench->textWithin(bench->shown(QStringLiteral("r1/1")), QStringLiteral("bubbleState")), QStringLiteral("Saved"));
    checkLayout();

    // Calls the screen's QML function by name. Its parameters are untyped, so each argument has to
    // be passed as a QVariant for the call to be found.
    QVERIFY(QMetaObject::invokeMethod(bench->screen(), "openDetails", Q_ARG(QVariant, QStringLiteral("r1")), Q_ARG(QVariant, 0)));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferDetailsPanel")) != nullptr; }));
    QQuickItem* panel = bench->shown(QStringLiteral("transferDetailsPanel"));
    // The panel can be visible before its content is filled in, so the title is awaited before the
    // size is read.
    QVERIFY(bench->rig->waitFor([&] { return bench->textWithin(panel, QStringLiteral("detailsTitle")) == QStringLiteral("report (1).pdf"); }));
    QCOMPARE(bench->textWithin(panel, QStringLiteral("stateSize")), QStringLiteral("2.5 MB"));
    checkLayout();
  }

  // Details at 900 pixels: the panel beside the column; at 800: over it, with a barrier
  // that closes it; in a narrow window: a sheet.
  void theDetailsPanel_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("layout");
    QTest::newRow("900") << 900 << "beside";
    QTest::newRow("800") << 800 << "over";
    QTest::newRow("600") << 600 << "sheet";
  }
  void theDetailsPanel() {
    QFETCH(int, width);
    QFETCH(QString, layout);
    QVERIFY(open(snapshot({person(ana)}, {transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60))}), ana, {width, 700}));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t1/0")) != nullptr; }));
    QVERIFY(QMetaObject::invokeMethod(bench->screen(), "openDetails", Q_ARG(QVariant, QStringLiteral("t1")), Q_ARG(QVariant, 0)));
    auto* column = bench->rig->byObjectName(QStringLiteral("conversationColumn"));
    if (layout == QStringLiteral("sheet")) {
      QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferDetailsSheet")) != nullptr; }));
      QVERIFY(!bench->shown(QStringLiteral("transferDetailsPanel")));
      // The sheet does not go through the view's selection, which must stay empty; the panel's
      // checks below do not apply to it.
      QCOMPARE(bench->view()->selectedId(), QString());
      return;
    }
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferDetailsPanel")) != nullptr; }));
    auto* panel = bench->shown(QStringLiteral("transferDetailsPanel"));
    // The panel is 340 pixels wide and sits at the right edge: it starts at x = 560 in a window of
    // 900 and at x = 460 in one of 800.
    QCOMPARE(panel->mapToScene({0, 0}).x(), qreal(width - 340));
    if (layout == QStringLiteral("beside")) {
      // Beside the panel the column gives up its room, 900 - 340 = 560 pixels. In the other layout
      // it keeps the full 800 and the panel covers part of it.
      QCOMPARE(column->width(), qreal(width - 340));
      QVERIFY(!bench->shown(QStringLiteral("panelBarrier")));
      QVERIFY(bench->rig->click(bench->shown(QStringLiteral("panelClose"))));
    } else {
      QCOMPARE(column->width(), qreal(width));
      auto* barrier = bench->shown(QStringLiteral("panelBarrier"));
      QVERIFY(barrier);
      QCOMPARE(kivo::uitest::ScreenRig::accessibleName(barrier), "Close");
      // fromRgba keeps the alpha byte, which matters here: 0x99 is 153 of 255, so the barrier is
      // 60 percent opaque.
      QCOMPARE(barrier->property("color").value<QColor>(), QColor::fromRgba(0x9905080E));
      // A tap on the barrier (left of the panel) closes it.
      QVERIFY(bench->rig->click(bench->rig->byObjectName(QStringLiteral("conversationHeader"))));
    }
    QVERIFY(bench->rig->waitFor([&] { return !bench->shown(QStringLiteral("transferDetailsPanel")); }));
    // However the panel was closed, by its button or by the barrier, the view's selection must be
    // cleared too.
    QCOMPARE(bench->view()->selectedId(), QString());
  }
};

KIVO_UI_RIG_MAIN(ConversationQml)
#include "conversation_qml.moc"
