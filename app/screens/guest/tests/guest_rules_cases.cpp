// The guest sheets' rules without a window: the countdown's clock, the sheet's case for
// each state, the declined line, the approval's summary lines and the failed Allow's text.
#include <QTest>

#include <chrono>

#include "app/l10n/app_localizations.hpp"
#include "app/screens/guest/guest_rules.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

// Checks pure functions that turn a guest link's state, a waiting batch or an engine error into
// what the sheets show. The `_data` slots fill tables of inputs and expected texts, and Qt Test
// runs the slot of the same base name once per row. Offers come from one builder and times are
// offsets from one fixed instant, so no row depends on the system clock. Expected sentences are
// English, taken from the table looked up once for the class.
Q_DECLARE_METATYPE(std::optional<kivo::ui::GuestOffer>)

namespace guest_rules_cases {

// File i (from 0) gets 1000 * (i + 1) bytes, so n files total 1000 * n(n + 1) / 2: 7 files make
// 28000, shown as "28 KB". Changing these sizes breaks the expected totals below. An empty name
// stands for a browser that gave none.
GuestOffer batch(qsizetype files, const QString& name = {}) {
  GuestOffer o{.batchId = QStringLiteral("b1"), .name = name, .address = QStringLiteral("10.77.0.2")};
  for (qsizetype i = 0; i < files; ++i) {
    o.files.append(GuestFile{.name = QStringLiteral("file-%1.jpg").arg(i + 1), .size = 1000 * (i + 1)});
    o.totalBytes += 1000 * (i + 1);
  }
  return o;
}

const QDateTime noon(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

}  // namespace guest_rules_cases

using namespace guest_rules_cases;

class GuestRulesCases : public QObject {
  Q_OBJECT

  std::unique_ptr<AppLocalizations> table = lookupAppLocalizations(u"en");

 private Q_SLOTS:
  void countdown_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("clock");
    QTest::newRow("900 s") << qint64(900'000) << QStringLiteral("15:00");
    QTest::newRow("61 s") << qint64(61'000) << QStringLiteral("1:01");
    QTest::newRow("9 s") << qint64(9'000) << QStringLiteral("0:09");
    // Whole seconds are cut, not rounded: 9999 ms is 9 s, although 10 s is nearer.
    QTest::newRow("fractions dropped") << qint64(9'999) << QStringLiteral("0:09");
    QTest::newRow("at the end") << qint64(0) << QStringLiteral("0:00");
    // An end already in the past is held at zero, so no minus sign shows.
    QTest::newRow("after the end") << qint64(-5'000) << QStringLiteral("0:00");
    QTest::newRow("90 minutes, no hour part") << qint64(5'400'000) << QStringLiteral("90:00");
  }
  // The same row drives both functions: one gets the duration itself, the other gets two instants
  // that lie that far apart.
  void countdown() {
    QFETCH(qint64, ms);
    QFETCH(QString, clock);
    QCOMPARE(countdownClock(std::chrono::milliseconds(ms)), clock);
    QCOMPARE(countdownText(*table, noon, noon.addMSecs(ms)), clock + QStringLiteral(" left"));
  }

  void sheetCase_data() {
    QTest::addColumn<GuestReceiveState>("state");
    QTest::addColumn<int>("at");  // seconds after noon
    QTest::addColumn<QString>("shown");
    const GuestLink link{.address = QStringLiteral("http://10.77.0.1:5000/g/t#k=key"), .lifetime = 900s};
    GuestReceiveState live{.link = link, .endsAt = noon.addSecs(900)};
    GuestReceiveState noNetwork{.problem = GuestProblem::noNetwork};
    GuestReceiveState failed{.problem = GuestProblem::failed, .problemText = QStringLiteral("boom")};
    GuestReceiveState endedByCore{.ended = true};
    // Both fields are set at once so that the row proves their order: the problem wins over the
    // ended link.
    GuestReceiveState problemOverEnded{.problem = GuestProblem::failed, .ended = true};
    QTest::newRow("starting") << GuestReceiveState{.starting = true} << 0 << QStringLiteral("starting");
    // A default state, with no link, problem or start under way, still counts as starting.
    QTest::newRow("nothing yet") << GuestReceiveState{} << 0 << QStringLiteral("starting");
    QTest::newRow("live") << live << 899 << QStringLiteral("live");
    // The end instant itself is already over: 899 s is live, 900 s is ended, though the state's
    // own `ended` flag is unset.
    QTest::newRow("live at its end") << live << 900 << QStringLiteral("ended");
    QTest::newRow("ended by the core") << endedByCore << 0 << QStringLiteral("ended");
    QTest::newRow("no network") << noNetwork << 0 << QStringLiteral("noNetwork");
    QTest::newRow("failed") << failed << 0 << QStringLiteral("failed");
    QTest::newRow("a problem comes first") << problemOverEnded << 0 << QStringLiteral("failed");
  }
  void sheetCase() {
    QFETCH(GuestReceiveState, state);
    QFETCH(int, at);
    QFETCH(QString, shown);
    QCOMPARE(guestSheetCaseName(guestSheetCaseOf(state, noon.addSecs(at))), shown);
  }

  void declinedLine_data() {
    QTest::addColumn<std::optional<GuestOffer>>("declined");
    QTest::addColumn<QString>("line");
    // The empty optional is spelled with its full type because a cell must have exactly its
    // column's type; a bare `std::nullopt` would not.
    QTest::newRow("none") << std::optional<GuestOffer>() << QString();
    QTest::newRow("3 from a named browser") << std::optional(batch(3, QStringLiteral("Sam's laptop")))
                                            << QStringLiteral("Declined 3 files from Sam's laptop.");
    QTest::newRow("1 from an unnamed one") << std::optional(batch(1)) << QStringLiteral("Declined 1 file from Unknown device.");
  }
  void declinedLine() {
    QFETCH(std::optional<GuestOffer>, declined);
    QFETCH(QString, line);
    // The qualification is needed: inside this class the plain name finds the test slot, not the
    // function under test.
    QCOMPARE(kivo::ui::declinedLine(*table, GuestReceiveState{.declined = declined}), line);
  }

  void approval_data() {
    QTest::addColumn<GuestOffer>("offer");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("files");
    QTest::addColumn<int>("listed");
    QTest::addColumn<QString>("more");
    // At most five files are listed and the rest are counted: 7 - 5 gives "and 2 more".
    QTest::newRow("7 unnamed") << batch(7) << QStringLiteral("Unknown device") << QStringLiteral("7 files \u00b7 28 KB") << 5
                               << QStringLiteral("and 2 more");
    QTest::newRow("exactly 5") << batch(5, QStringLiteral("Sam")) << QStringLiteral("Sam")
                               << QStringLiteral("5 files \u00b7 15 KB") << 5 << QString();
    QTest::newRow("6: one more") << batch(6) << QStringLiteral("Unknown device") << QStringLiteral("6 files \u00b7 21 KB")
                                 << 5 << QStringLiteral("and 1 more");
    // Markup in a claimed name comes through unchanged, so whatever displays it must treat it as
    // plain text.
    QTest::newRow("1 file") << batch(1, QStringLiteral("<b>x</b>")) << QStringLiteral("<b>x</b>")
                            << QStringLiteral("1 file \u00b7 1 KB") << 1 << QString();
  }
  void approval() {
    QFETCH(GuestOffer, offer);
    QFETCH(QString, says);
    QFETCH(QString, files);
    QFETCH(int, listed);
    QFETCH(QString, more);
    const GuestApproval a = guestApprovalOf(*table, offer);
    QCOMPARE(a.saysItIs, says);
    QCOMPARE(a.address, QStringLiteral("10.77.0.2"));
    QCOMPARE(a.files, files);
    // The listed files are the offer's first ones, in their order and with names unaltered, as
    // these hold no control characters.
    QCOMPARE(a.listed, offer.files.mid(0, listed));
    QCOMPARE(a.listedSizes.size(), listed);
    QCOMPARE(a.more, more);
  }

  // What the prompt lists reads as the characters it holds: an override or an isolate
  // cannot turn one name into another before the person approves it.
  void approvalShowsBidiControls() {
    GuestOffer offer = batch(2, QStringLiteral("\u202Ephone"));
    offer.files[0].name = QStringLiteral("\u202Etxt.exe");
    // Three controls in one name: each is replaced where it stands and the letters around them
    // stay.
    offer.files[1].name = QStringLiteral("a\u2067b\u2069\u200F.pdf");
    const GuestApproval a = guestApprovalOf(*table, offer);
    QCOMPARE(a.listed[0].name, QStringLiteral("[U+202E]txt.exe"));
    QCOMPARE(a.listed[1].name, QStringLiteral("a[U+2067]b[U+2069][U+200F].pdf"));
    QCOMPARE(a.saysItIs, QStringLiteral("[U+202E]phone"));
    // Only the name is rewritten; the size still matches the offer.
    QCOMPARE(a.listed[0].size, offer.files[0].size);
  }

  void allowFailure() {
    // A full disk has its own sentence, and the engine's message is not shown.
    QCOMPARE(allowFailureText(*table, EngineError(EngineErrorCode::storageFull, QStringLiteral("storage full"))),
             QStringLiteral("There is not enough space for these files."));
    // Here the engine's message is shown, made into a sentence by a capital first letter and a
    // full stop.
    QCOMPARE(allowFailureText(*table, EngineError(EngineErrorCode::internal, QStringLiteral("the batch is gone"))),
             QStringLiteral("The batch is gone."));
  }
};

// This main creates no GUI application, so the cases run without a display.
QTEST_GUILESS_MAIN(GuestRulesCases)
#include "guest_rules_cases.moc"
