// The add person and invite rules without a window: the invite's days, the sentence of a
// failed invite call, and what an add shows before and after its call.
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include "app/screens/people/people_rules.hpp"
#include "app/screens/people/scan_session.hpp"
#include "qr_frames.hpp"

using namespace kivo::ui;
using namespace kivo::ui::people;

// Runs the add-person, invite and scan rules against fixed inputs and compares their answers with
// the exact values and sentences a person would see. Two tests take their rows from a function of
// the same name ending in _data, which Qt Test runs first; the rest hold their inputs in the body.
// Most cases call plain functions with the text table from peopleTable(), while the scan case
// drives one ScanSession whose state carries over from step to step, so its order matters. The
// last case reads drawn codes back and compares the app's reader with an external program.
class PeopleRules : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void inviteDaysCountWholeHoursRoundedUpToDays_data() {
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<qint64>("days");
    QTest::newRow("1 h") << qint64(3600) << qint64(1);
    QTest::newRow("59 min") << qint64(59 * 60) << qint64(1);
    QTest::newRow("24 h") << qint64(24 * 3600) << qint64(1);
    // The part hour is dropped before rounding up: 24 h 59 min counts as 24 whole hours, so 1 day,
    // while 25 h passes a full day and gives 2.
    QTest::newRow("24 h 59 min: hours truncated") << qint64(24 * 3600 + 59 * 60) << qint64(1);
    QTest::newRow("25 h") << qint64(25 * 3600) << qint64(2);
    QTest::newRow("7 days") << qint64(7 * 86400) << qint64(7);
    // The result never falls below 1: a negative remainder, like the 59 minutes that truncate to 0
    // hours, still reads as 1 day.
    QTest::newRow("expired") << qint64(-3 * 3600) << qint64(1);
    QTest::newRow("98 days") << qint64(98 * 86400) << qint64(98);
    QTest::newRow("98 days 1 h") << qint64(98 * 86400 + 3600) << qint64(99);
    // Here the upper bound shows: 98 days and 1 hour is 2353 hours, which rounds up to 99 by
    // itself, but 400 days is cut down to 99.
    QTest::newRow("400 days") << qint64(400 * 86400) << qint64(99);
  }
  void inviteDaysCountWholeHoursRoundedUpToDays() {
    QFETCH(qint64, secondsLeft);
    QFETCH(qint64, days);
    // A fixed start in UTC keeps the rows independent of the clock and of daylight saving shifts
    // on the machine running them.
    const QDateTime now(QDate(2026, 12, 29), QTime(15, 30), QTimeZone::utc());
    QCOMPARE(inviteDays(now, now.addSecs(secondsLeft)), days);
  }

  void theNoteSaysOneDayOrTheNumber() {
    QCOMPARE(peopleTable().inviteNote(1), QStringLiteral("Works once. Expires in 1 day."));
    QCOMPARE(peopleTable().inviteNote(2), QStringLiteral("Works once. Expires in 2 days."));
  }

  void inviteErrorTextByProblem_data() {
    QTest::addColumn<EngineErrorCode>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    // The capitals check that the wording is matched without regard to case; "Own invite" below
    // does the same for the own-link sentence.
    QTest::newRow("used") << EngineErrorCode::inviteUnavailable << QStringLiteral("invite ALREADY USED")
                          << QStringLiteral("This link was already used.");
    // A conflict answer counts as used even though its message doesn't contain the words "already
    // used".
    QTest::newRow("conflict") << EngineErrorCode::inviteUnavailable << QStringLiteral("409 Conflict")
                              << QStringLiteral("This link was already used.");
    QTest::newRow("expired") << EngineErrorCode::inviteUnavailable << QStringLiteral("invite expired")
                             << QStringLiteral("This link has expired. Ask for a new one.");
    QTest::newRow("own, unavailable") << EngineErrorCode::inviteUnavailable << QStringLiteral("that is your own invite")
                                      << QStringLiteral("This is your own link.");
    QTest::newRow("own, invalid argument") << EngineErrorCode::invalidArgument << QStringLiteral("Own invite")
                                           << QStringLiteral("This is your own link.");
    QTest::newRow("unavailable, other") << EngineErrorCode::inviteUnavailable << QStringLiteral("gone")
                                        << QStringLiteral("This link doesn't work. Ask for a new one.");
    // The code outranks the message here: badInvite gives the general sentence although its
    // message says "already used", which under inviteUnavailable would pick the used sentence.
    QTest::newRow("badInvite") << EngineErrorCode::badInvite << QStringLiteral("already used")
                               << QStringLiteral("This link doesn't work. Ask for a new one.");
    // With no known phrase in it, an invalidArgument message is shown itself, with a capital and a
    // full stop added.
    QTest::newRow("invalid argument, other") << EngineErrorCode::invalidArgument << QStringLiteral("bad code")
                                             << QStringLiteral("Bad code.");
    QTest::newRow("other") << EngineErrorCode::serverUnreachable << QStringLiteral("server unreachable")
                           << QStringLiteral("Server unreachable.");
    QTest::newRow("the server's own words") << EngineErrorCode::serverError
                                            << QStringLiteral("server answered 503 Internal: HTTP 503")
                                            << QStringLiteral("The server couldn't do that. Try again later.");
  }
  void inviteErrorTextByProblem() {
    QFETCH(EngineErrorCode, code);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(inviteErrorText(peopleTable(), EngineError(code, message)), text);
  }

  void addStartIgnoresBlankAndRefusesAnInvalidName() {
    const auto& t = peopleTable();
    const UsernameCheck good{true, QStringLiteral("bo"), std::nullopt};
    const UsernameCheck bad{false, std::nullopt, UsernameProblem::length};
    // A check that passes but carries no name; it must be refused like a failed one, since there
    // would be no name to add.
    const UsernameCheck okWithoutName{true, std::nullopt, std::nullopt};
    const QString rule = QStringLiteral("3–24 characters: a–z, 0–9, dot and underscore.");
    // Blank input comes before the name check: the check passed in is a failing one, yet the
    // answer is the default AddStart and not a refusal.
    QCOMPARE(addStart(t, false, QString(), bad), AddStart{});
    QCOMPARE(addStart(t, false, QStringLiteral("  \t"), bad), AddStart{});
    // With the flag set, even a good name yields the default AddStart, so a second add doesn't
    // start.
    QCOMPARE(addStart(t, true, QStringLiteral("@Bo"), good), AddStart{});
    QCOMPARE(addStart(t, false, QStringLiteral("a"), bad), (AddStart{AddStart::Kind::refuse, rule}));
    QCOMPARE(addStart(t, false, QStringLiteral("bo"), okWithoutName), (AddStart{AddStart::Kind::refuse, rule}));
    // The name to add comes from the check, not from the typed text: " @Bo " goes in and "bo"
    // comes out.
    QCOMPARE(addStart(t, false, QStringLiteral(" @Bo "), good), (AddStart{AddStart::Kind::add, QStringLiteral("bo")}));
  }

  void anAddsAnswerShowsItsOutcome() {
    const auto& t = peopleTable();
    // A true result leaves no outcome and fills the third field with the sentence; a false one
    // sets Waiting and leaves both texts empty.
    QCOMPARE(addSucceeded(t, QStringLiteral("bo"), AddContactResult{true}),
             (AddShown{AddOutcome::None, {}, QStringLiteral("Connected with @bo")}));
    QCOMPARE(addSucceeded(t, QStringLiteral("bo"), AddContactResult{false}), (AddShown{AddOutcome::Waiting, {}, {}}));
    // The server's own words never reach the person: an unknown username says so, the
    // server's failures say what to do, other refusals are their message as a sentence.
    const struct {
      EngineErrorCode code;
      const char* message;
      const char* shown;
    } refusals[] = {
        {EngineErrorCode::notAContact, "server answered 404 NotFound: no such username", "No one uses the username @bo."},
        {EngineErrorCode::serverError, "server answered 503 Internal: HTTP 503", "The server couldn't do that. Try again later."},
        {EngineErrorCode::serverUnreachable, "cannot reach the server: timed out", "Cannot reach the server: timed out."},
        {EngineErrorCode::rateLimited, "server answered 429 RateLimited", "Too many tries. Wait a little and try again."},
        {EngineErrorCode::notApproved, "account not approved", "Account not approved."},
    };
    for (const auto& r : refusals) {
      QCOMPARE(addRefused(t, QStringLiteral("bo"), EngineError(r.code, QString::fromUtf8(r.message))),
               (AddShown{AddOutcome::Failed, QString::fromUtf8(r.shown), {}}));
    }
    // Editing the field clears a failure, whose sentence was about the old text, but leaves
    // Waiting in place.
    QCOMPARE(afterEdit(AddOutcome::Failed), AddOutcome::None);
    QCOMPARE(afterEdit(AddOutcome::Waiting), AddOutcome::Waiting);
    QCOMPARE(afterEdit(AddOutcome::None), AddOutcome::None);
  }

  void aScanTakesOneLinkAndKeepsWhatItSaw() {
    ScanSession scan;
    // The spy must be attached before the first code arrives, as it records just the signals
    // emitted after it was made.
    QSignalSpy found(&scan, &ScanSession::found);
    QCOMPARE(scan.line(), QStringLiteral("Point the camera at the code on your other device."));
    // Near misses: plain text, a link with nothing after i/, a wrong path under both schemes, and
    // a code followed by a further segment. None may emit found.
    for (const char* other : {"hello", "kivo://i/", "kivo://x/abc", "kivo://i/a/b", "https://kivo.example/x/abc"}) {
      scan.onCode(QString::fromLatin1(other));
      QVERIFY2(found.isEmpty(), other);
    }
    QVERIFY(scan.notACode());
    QCOMPARE(scan.line(), QStringLiteral("That isn't a Kivo code."));
    // The surrounding spaces and newline are trimmed before the link is emitted. The second valid
    // link is then ignored because the session is already handled, so the count stays at 1.
    scan.onCode(QStringLiteral(" https://kivo.example/i/abc \n"));
    scan.onCode(QStringLiteral("kivo://i/def"));
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().first().toString(), QStringLiteral("https://kivo.example/i/abc"));
    QVERIFY(scan.handled());
    // Taking a link doesn't reset the earlier not-a-code mark.
    QVERIFY(scan.notACode());

    QCOMPARE(scan.message(), QString());
    scan.onFailure(ScanFailure::Unavailable);
    QCOMPARE(scan.message(), QStringLiteral("The camera isn't available."));
    // None doesn't erase a failure already recorded, whereas a later real failure replaces it, as
    // the PermissionDenied step shows.
    scan.onFailure(ScanFailure::None);
    QCOMPARE(scan.failure(), ScanFailure::Unavailable);
    scan.onFailure(ScanFailure::PermissionDenied);
    QCOMPARE(scan.message(), QStringLiteral("Kivo needs the camera to scan a code. You can allow it in Settings."));
  }

  // The reader against zbarimg, a decoder of its own, over codes the app draws.
  void theReaderReadsWhatAnIndependentDecoderReads() {
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // QSKIP leaves the whole function, so without zbarimg the blank and null image checks at the
    // end don't run either.
    if (zbarimg.isEmpty()) QSKIP("zbarimg is not installed (scripts/install-deps.sh installs zbar-tools)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString& text : {QStringLiteral("kivo://i/rgJALOQLECKXeV7_txXVwkPnE47"), QStringLiteral("https://kivo.example/i/abc"),
                                QStringLiteral("hello there")}) {
      const QImage frame = qr_frames::qrImage(text);
      const QString file = dir.filePath(QStringLiteral("code.png"));
      QVERIFY(frame.save(file));
      QProcess zbar;
      // --raw prints the decoded text without its symbology prefix, and trimmed() below removes
      // the newline after it, so the output can be compared with the text directly.
      zbar.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
      QVERIFY(zbar.waitForFinished(30000));
      QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), text);
      QCOMPARE(readCodes(frame), QStringList{text});
    }
    QImage blank(64, 64, QImage::Format_RGB32);
    // A QImage made from a size has uninitialised pixels, so it must be filled before it can stand
    // for an empty picture.
    blank.fill(Qt::white);
    QCOMPARE(readCodes(blank), QStringList());
    // A null image gives an empty list, the same answer as a picture without a code.
    QCOMPARE(readCodes(QImage()), QStringList());
  }
};

// The guiless main creates a QCoreApplication, so no display is needed; QImage works without one.
// The moc include has to follow the class, because Q_OBJECT is used in a source file and not in a
// header.
QTEST_GUILESS_MAIN(PeopleRules)
#include "people_rules_cases.moc"
