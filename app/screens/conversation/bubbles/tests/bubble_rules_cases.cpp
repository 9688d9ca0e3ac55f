// The file bubble's rules without a window: the state word and size part, the overlay, the
// one text action, the tick, the width and what of the status fits, the measured name, and
// the view's notifications (a moving file's progress never moves its width). The
// measuring runs in the rig's process: offscreen, scale 1, the bundled fonts only.
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <optional>

#include "app/l10n/middle_ellipsis.hpp"
#include "app/screens/conversation/bubbles/bubble_rules.hpp"
#include "app/screens/conversation/bubbles/bubble_view.hpp"
#include "app/theme/text_styles.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace {

// Builds an item whose defaults read "0.5 of 2.5 MB" while it moves or is paused and "2.5 MB"
// otherwise, so a case names only the values it is about.
FileItem file(FileState state, FileDirection direction = FileDirection::outgoing, qint64 size = 2500000,
              qint64 done = 512000, std::optional<std::chrono::seconds> timeLeft = std::nullopt) {
  FileItem f;
  f.name = QStringLiteral("report.pdf");
  f.direction = direction;
  f.state = state;
  f.size = size;
  f.bytesDone = done;
  f.timeLeft = timeLeft;
  // Made without a time zone, the date is in local time, so the expected "09:05" holds in whatever
  // zone the tests run.
  f.created = QDateTime(QDate(2026, 12, 29), QTime(9, 5));
  return f;
}

constexpr auto out = FileDirection::outgoing;
constexpr auto in = FileDirection::incoming;

// Giving every action shows that state and direction alone can rule one out. The values fill
// BubbleActions by position: pause, resume, sendAgain, retry, downloadNow.
BubbleActions all() { return {true, true, true, true, true}; }

}  // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which fill the rows for
// the slot of the same name.
class BubbleRulesCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theStatusParts_data() {
    QTest::addColumn<FileItem>("item");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("size");
    const auto row = [](const char* name, FileItem item, const char* state, const char* size) {
      QTest::newRow(name) << item << QString::fromUtf8(state) << QString::fromUtf8(size);
    };
    // The time left rounds up to a whole unit: 90 s is a minute and a half and reads 2 min.
    row("sending, 90 s left", file(FileSending{}, out, 2500000, 512000, 90s), "Sending · 2 min left", "0.5 of 2.5 MB");
    // One second past the hour already reads 2 h; the row with 3600 s below pins the other side,
    // where exactly an hour stays 1 h.
    row("sending, 3601 s left", file(FileSending{}, out, 2500000, 512000, 3601s), "Sending · 2 h left", "0.5 of 2.5 MB");
    row("sending, no time left", file(FileSending{}), "Sending", "0.5 of 2.5 MB");
    row("receiving, 30 s left", file(FileReceiving{}, in, 2500000, 512000, 30s), "Receiving · 30 s left",
        "0.5 of 2.5 MB");
    row("receiving, 3600 s left", file(FileReceiving{}, in, 2500000, 512000, 3600s), "Receiving · 1 h left",
        "0.5 of 2.5 MB");
    // A time left on a file that does not move is not shown.
    row("paused", file(FilePaused{}, in, 2500000, 512000, 90s), "Paused", "0.5 of 2.5 MB");
    // Zero whole hours must read as less than one, not as "0 h left".
    row("held, 0 h", file(FileHeld{0}), "Held · < 1 h left", "2.5 MB");
    row("held, 5 h", file(FileHeld{5}), "Held · 5 h left", "2.5 MB");
    row("waiting for Wi-Fi", file(FileWaitingForWifi{}, in), "Waiting for Wi-Fi", "2.5 MB");
    // Units are decimal, so 1500 bytes read 1.5 KB; the 999 of the next row still reads in bytes.
    row("delivered", file(FileDelivered{}, out, 1500, 1500), "Delivered", "1.5 KB");
    row("saved", file(FileSaved{}, in, 999, 999), "Saved", "999 B");
    FileItem renamed = file(FileSaved{}, in, 999, 999);
    renamed.name = QStringLiteral("report (1).pdf");
    // The label follows this flag, not the name: bubbleStateLabel reads renamed and does not
    // compare names.
    renamed.renamed = true;
    row("saved under another name", renamed, "Saved · Renamed", "999 B");
    row("expired", file(FileExpired{}), "Expired", "2.5 MB");
    row("failed", file(FileFailed{}), "Failed", "2.5 MB");
    row("cancelled", file(FileCancelled{}), "Cancelled", "2.5 MB");
  }
  void theStatusParts() {
    QFETCH(FileItem, item);
    QFETCH(QString, state);
    QFETCH(QString, size);
    const AppLocalizationsEn t;
    QCOMPARE(bubbleStateLabel(t, item), state);
    QCOMPARE(bubbleSizeLabel(t, item), size);
    // Checked against the two expected parts, so a change of order or separator fails even when
    // both labels are right.
    QCOMPARE(bubbleStatusText(t, item), size + QStringLiteral(" \u00b7 ") + state);
  }

  // Which action shows, by state, direction and the actions given.
  void theOneTextAction() {
    struct Case {
      const char* name;
      FileState state;
      FileDirection direction;
      BubbleActions given;
      BubbleTextAction expected;
    };
    const BubbleActions none{};
    // This set and the two below turn on one flag each by position, so reordering the fields of
    // BubbleActions changes what the rows mean.
    const BubbleActions sendAgain{false, false, true, false, false};
    const BubbleActions retry{false, false, false, true, false};
    const BubbleActions download{false, false, false, false, true};
    // The failed rows pin the order of the tests: outgoing with everything given takes sendAgain,
    // outgoing with retry alone falls through to retry, and incoming does not take sendAgain even
    // when it is the only action given.
    const Case cases[] = {
        {"failed incoming: Retry", FileFailed{}, in, all(), BubbleTextAction::retry},
        {"failed outgoing: Send again", FileFailed{}, out, all(), BubbleTextAction::sendAgain},
        {"failed outgoing without send again: Retry", FileFailed{}, out, retry, BubbleTextAction::retry},
        {"failed incoming with send again only: none", FileFailed{}, in, sendAgain, BubbleTextAction::none},
        {"expired incoming, send again not given: none", FileExpired{}, in, retry, BubbleTextAction::none},
        {"expired with send again", FileExpired{}, in, sendAgain, BubbleTextAction::sendAgain},
        {"expired outgoing", FileExpired{}, out, all(), BubbleTextAction::sendAgain},
        {"cancelled outgoing", FileCancelled{}, out, all(), BubbleTextAction::sendAgain},
        {"cancelled incoming: none", FileCancelled{}, in, all(), BubbleTextAction::none},
        {"waiting for Wi-Fi: Download now", FileWaitingForWifi{}, in, download, BubbleTextAction::downloadNow},
        {"waiting for Wi-Fi, not given: none", FileWaitingForWifi{}, in, sendAgain, BubbleTextAction::none},
        {"sending: none", FileSending{}, out, all(), BubbleTextAction::none},
        {"paused: none", FilePaused{}, in, all(), BubbleTextAction::none},
        {"held: none", FileHeld{2}, out, all(), BubbleTextAction::none},
        {"delivered: none", FileDelivered{}, out, all(), BubbleTextAction::none},
        {"saved: none", FileSaved{}, in, all(), BubbleTextAction::none},
        {"failed, nothing given: none", FileFailed{}, in, none, BubbleTextAction::none},
    };
    for (const Case& c : cases) {
      QVERIFY2(bubbleTextActionOf(file(c.state, c.direction), c.given) == c.expected, c.name);
    }
    const AppLocalizationsEn t;
    QCOMPARE(bubbleTextActionLabel(t, BubbleTextAction::sendAgain), QStringLiteral("Send again"));
    QCOMPARE(bubbleTextActionLabel(t, BubbleTextAction::retry), QStringLiteral("Retry"));
    QCOMPARE(bubbleTextActionLabel(t, BubbleTextAction::downloadNow), QStringLiteral("Download now"));
    QCOMPARE(bubbleTextActionLabel(t, BubbleTextAction::none), QString());
  }

  void theOverlayAndTheTick() {
    const BubbleActions pause{true, false, false, false, false};
    const BubbleActions resume{false, true, false, false, false};
    QCOMPARE(bubbleOverlayOf(FileSending{}, pause), BubbleOverlay::pause);
    QCOMPARE(bubbleOverlayOf(FileReceiving{}, pause), BubbleOverlay::pause);
    // A given action of the wrong kind is not enough: the flag has to match the state, here and in
    // the FilePaused check with pause.
    QCOMPARE(bubbleOverlayOf(FileSending{}, resume), BubbleOverlay::none);
    QCOMPARE(bubbleOverlayOf(FilePaused{}, resume), BubbleOverlay::resume);
    QCOMPARE(bubbleOverlayOf(FilePaused{}, pause), BubbleOverlay::none);
    QCOMPARE(bubbleOverlayOf(FileHeld{1}, all()), BubbleOverlay::none);
    QCOMPARE(bubbleOverlayOf(FileWaitingForWifi{}, all()), BubbleOverlay::none);

    struct Case {
      const char* name;
      FileState state;
      FileDirection direction;
      BubbleTick expected;
    };
    const Case ticks[] = {
        {"outgoing delivered: one", FileDelivered{}, out, BubbleTick::delivered},
        {"outgoing saved: two", FileSaved{}, out, BubbleTick::saved},
        {"incoming saved: none", FileSaved{}, in, BubbleTick::none},
        {"incoming delivered: none", FileDelivered{}, in, BubbleTick::none},
        {"outgoing sending: none", FileSending{}, out, BubbleTick::none},
        {"outgoing failed: none", FileFailed{}, out, BubbleTick::none},
    };
    for (const Case& c : ticks) QVERIFY2(bubbleTickOf(file(c.state, c.direction)) == c.expected, c.name);

    QCOMPARE(bubbleTime(QDateTime(QDate(2026, 12, 29), QTime(9, 5))), QStringLiteral("09:05"));
    QCOMPARE(bubbleTime(QDateTime(QDate(2026, 12, 29), QTime(21, 30))), QStringLiteral("21:30"));
  }

  // B = max(share × W, min(W, status + 84)); what fits decides the status line.
  void theWidth_data() {
    QTest::addColumn<qreal>("status");
    QTest::addColumn<qreal>("state");
    QTest::addColumn<qreal>("available");
    QTest::addColumn<qreal>("share");
    QTest::addColumn<qreal>("width");
    QTest::addColumn<int>("line");
    const int state = int(StatusLine::stateOnly);
    const int one = int(StatusLine::oneLine);
    const int split = int(StatusLine::split);
    // The share gives 600 and the status needs 200 + 84 = 284, so the bubble is wider than its
    // text.
    QTest::newRow("wide: the share") << 200.0 << 60.0 << 1000.0 << 0.6 << 600.0 << one;
    // The share gives 264, less than the 284 that the status needs and W allows.
    QTest::newRow("grows past the share to its status") << 200.0 << 60.0 << 300.0 << 0.88 << 284.0 << one;
    // 199.2 must round up to 200 before the chrome is added; unrounded, the width would be 283.2.
    QTest::newRow("status rounded up") << 199.2 << 60.0 << 300.0 << 0.88 << 284.0 << one;
    // 216 + 84 is exactly 300, so this row fails if the fit test becomes a strict less-than.
    QTest::newRow("status exactly fits") << 216.0 << 60.0 << 300.0 << 0.88 << 300.0 << one;
    // The status needs 284 but W stops at 250. The state word needs 144 and fits, which leaves
    // split rather than stateOnly.
    QTest::newRow("never past W: the state word beside a shrinking size") << 200.0 << 60.0 << 250.0 << 0.88
                                                                           << 250.0 << split;
    QTest::newRow("state word exactly fits") << 200.0 << 66.0 << 150.0 << 0.88 << 150.0 << split;
    // 60 + 84 is 144, more than 120, so even the state word has to wrap.
    QTest::newRow("very narrow: the state word alone") << 200.0 << 60.0 << 120.0 << 0.88 << 120.0 << state;
    QTest::newRow("no width") << 200.0 << 60.0 << 0.0 << 0.88 << 0.0 << state;
  }
  void theWidth() {
    QFETCH(qreal, status);
    QFETCH(qreal, state);
    QFETCH(qreal, available);
    QFETCH(qreal, share);
    QFETCH(qreal, width);
    QFETCH(int, line);
    const BubbleWidth b = bubbleWidthOf(status, state, available, share);
    QCOMPARE(b.width, width);
    QCOMPARE(int(b.statusLine()), line);
    // The 84 is written out instead of kBubbleChrome, so a change of the constant shows up here
    // and in the table's widths.
    QCOMPARE(b.statusFits, std::ceil(status) + 84 <= width);
    QCOMPARE(b.stateFits, std::ceil(state) + 84 <= width);
  }

  void onlyMovingAndPausedFilesHaveAFixedWidth() {
    const FileState fixed[] = {FileSending{}, FileReceiving{}, FilePaused{}};
    for (const auto& s : fixed) QVERIFY2(bubbleHasFixedWidth(s), qPrintable(fileStateName(s)));
    const FileState natural[] = {FileHeld{1},  FileWaitingForWifi{}, FileDelivered{}, FileSaved{},
                                 FileExpired{}, FileFailed{},        FileCancelled{}};
    for (const auto& s : natural) QVERIFY2(!bubbleHasFixedWidth(s), qPrintable(fileStateName(s)));
  }

  // The name is measured in the strong body style and shortened in the middle to B − 84.
  void theMeasuredName() {
    const AppLocalizationsEn t;
    const QFont status = KivoText::status().font;
    const QFont strong = KivoText::bodyStrong().font;
    FileItem item = file(FileSaved{}, in, 999, 999);
    item.name = QStringLiteral("quarterly-report-of-the-northern-region-final-version-2026.pdf");

    const BubbleMeasure narrow = measureBubble(t, item, 300, 0.88, status, strong);
    // 0.88 × 300 is 264, which holds as long as the status text is at most 180 wide; the name then
    // gets the same 180.
    QCOMPARE(narrow.width.width, 264.0);
    QVERIFY2(narrow.name.contains(QChar(kEllipsis)), qPrintable(narrow.name));
    // The start and the extension have to survive the cut, so an ellipsis placed at either end
    // fails.
    QVERIFY2(narrow.name.startsWith(QStringLiteral("quarterly")), qPrintable(narrow.name));
    QVERIFY2(narrow.name.endsWith(QStringLiteral(".pdf")), qPrintable(narrow.name));
    QVERIFY(textWidth(narrow.name, strong) <= 264 - 84);

    const BubbleMeasure wide = measureBubble(t, item, 2000, 0.6, status, strong);
    // At 1200 wide the name has 1116 and comes back unchanged, without an ellipsis.
    QCOMPARE(wide.name, item.name);

    // The status width decides B: measured, rounded up, plus the chrome.
    const qreal statusWidth = textWidth(bubbleStatusText(t, item), status);
    // A share of 0.01 puts the floor at 10, so the status text is what sets the width.
    const BubbleMeasure grown = measureBubble(t, item, 1000, 0.01, status, strong);
    QCOMPARE(grown.width.width, std::ceil(statusWidth) + 84);
    QVERIFY(grown.width.statusFits);

    // No room at all: the name is "…" alone, the width never below 0.
    const BubbleMeasure none = measureBubble(t, item, 40, 0.88, status, strong);
    // 40 − 84 is negative, and measureBubble passes 0 to the shortening instead.
    QCOMPARE(none.name, QString(QChar(kEllipsis)));
    QCOMPARE(none.width.statusLine(), StatusLine::stateOnly);
  }

  // The view the QML reads: the ring at the file's progress (0 below one byte), and a
  // moving file's width that progress does not change, announced only when a shown value
  // changes.
  void theView() {
    BubbleView view;
    view.setAvailable(800);
    view.setWidthShare(0.6);
    view.setHasPause(true);
    QSignalSpy changed(&view, &BubbleView::changed);

    // Size and bytes done are both 0, the case where a plain division would give no number;
    // progress must be 0 and the percent text "0%".
    view.setItem(FileItemValue(file(FileSending{}, out, 0, 0)));
    QVERIFY(view.ring());
    QCOMPARE(view.progress(), 0.0);
    QCOMPARE(view.percentText(), QStringLiteral("0%"));
    QCOMPARE(view.overlay(), BubbleAction::Pause);
    QCOMPARE(view.overlayLabel(), QStringLiteral("Pause"));
    QVERIFY(view.fixedWidth());
    // 0.6 × 800; the status text with its chrome is narrower, so the share decides.
    QCOMPARE(view.bubbleWidth(), 480.0);

    const qreal width = view.bubbleWidth();
    // The item changes in each pass and the size part with it; the steps are 10, 50 and 96 percent
    // of the size.
    for (qint64 done : {250000, 1250000, 2400000}) {
      view.setItem(FileItemValue(file(FileSending{}, out, 2500000, done, 95s)));
      QCOMPARE(view.bubbleWidth(), width);
    }
    QCOMPARE(view.progress(), 0.96);
    QCOMPARE(view.percentText(), QStringLiteral("96%"));
    QCOMPARE(view.stateLabel(), QStringLiteral("Sending · 2 min left"));

    // The same item again, or an input that changes nothing shown: no notification.
    changed.clear();
    // setItem returns on an equal item before rebuilding. setHasRetry does rebuild, but a sending
    // file offers no retry, so the new snapshot equals the old one and only inputsChanged goes
    // out.
    view.setItem(FileItemValue(file(FileSending{}, out, 2500000, 2400000, 95s)));
    view.setHasRetry(true);
    QCOMPARE(changed.count(), 0);

    // Paused: an amber ring, and Resume only once a resume action is given.
    view.setItem(FileItemValue(file(FilePaused{}, in)));
    QVERIFY(view.paused());
    QVERIFY(view.ring());
    // hasPause is still true from the set-up, so None here shows that a paused file does not take
    // the pause action.
    QCOMPARE(view.overlay(), BubbleAction::None);
    view.setHasResume(true);
    QCOMPARE(view.overlay(), BubbleAction::Resume);
    QCOMPARE(view.overlayLabel(), QStringLiteral("Resume"));

    // Finished: no ring, the note, the time and the tick.
    FileItem saved = file(FileSaved{}, out, 1500, 1500);
    saved.note = QStringLiteral("for Friday");
    view.setItem(FileItemValue(saved));
    // One item change has to clear everything the paused state set: ring, paused flag, fixed width
    // and percent text.
    QVERIFY(!view.ring());
    QVERIFY(!view.paused());
    QVERIFY(!view.fixedWidth());
    QCOMPARE(view.percentText(), QString());
    QCOMPARE(view.note(), QStringLiteral("for Friday"));
    QCOMPARE(view.tick(), QStringLiteral("saved"));
    QCOMPARE(view.time(), QStringLiteral("09:05"));
    // The size label with the separator appended; a saved file shows its plain size, without the
    // "of" form used during progress.
    QCOMPARE(view.sizePart(), QStringLiteral("1.5 KB · "));
  }
};

KIVO_UI_RIG_MAIN(BubbleRulesCases)
#include "bubble_rules_cases.moc"
