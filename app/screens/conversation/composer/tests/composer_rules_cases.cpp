// The composer's rules without a window: the note's rune cut (astral characters, combining
// marks, lone surrogates) with the caret and composing range it leaves, the counter's
// threshold, the name captions at the byte boundaries, the tray's files built from a draft
// and the row model's changes by path.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "app/l10n/app_localizations.hpp"
#include "app/screens/conversation/composer/composer_rules.hpp"
#include "app/screens/conversation/composer/dashed_frame.hpp"
#include "app/state/drafts.hpp"

using namespace kivo::ui;

namespace composer_rules_cases {

// The English texts, against which the expected captions and counters below are written out.
const AppLocalizationsEn table;
const QString smile = QString::fromUcs4(U"\U0001F600");  // outside the basic plane: two UTF-16 units
const QString acute = QString::fromUcs4(U"e\u0301");     // e and a combining acute: two runes

QString times(const QString& s, int n) { return s.repeated(n); }

PickedFile file(const QString& path, qint64 size = 10) {
  PickedFile f;
  f.path = path;
  // The last section of the path: "/d/.profile" gives ".profile".
  f.name = path.section(u'/', -1);
  f.size = size;
  return f;
}

QStringList pathsOf(const TrayFileModel& m) {
  QStringList out;
  // Reads through data() and the path role, so it sees what a view would see.
  for (int i = 0; i < m.rowCount(); ++i) out.append(m.data(m.index(i), TrayFileModel::PathRole).toString());
  return out;
}

}  // namespace composer_rules_cases

using namespace composer_rules_cases;

Q_DECLARE_METATYPE(std::optional<kivo::ui::FileNameProblem>)

class ComposerRulesCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each row holds a typed text and what must be left of it at a limit of 500.
  void runeCut_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    const QString a500 = times(QStringLiteral("a"), 500);
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("500 ascii kept") << a500 << a500;
    QTest::newRow("600 ascii pasted") << times(QStringLiteral("a"), 600) << a500;
    // A limit counted in UTF-16 units would cut this text in half.
    QTest::newRow("500 emoji kept (1000 units)") << times(smile, 500) << times(smile, 500);
    QTest::newRow("501 emoji") << times(smile, 501) << times(smile, 500);
    // 499 letters and two emoji are 501 runes. The 500 kept take 501 units, so a cut at unit 500
    // would split the first emoji.
    QTest::newRow("emoji on the limit stays whole") << times(QStringLiteral("a"), 499) + smile + smile
                                                    << times(QStringLiteral("a"), 499) + smile;
    // 251 pairs are 502 runes; the 500 kept are 250 whole pairs.
    QTest::newRow("combining marks are runes") << times(acute, 251) << times(acute, 250);
    // Here the count is 501 and the last rune is the accent, so only the accent goes. Runes are
    // code points, not visible characters.
    QTest::newRow("a mark may be cut from its letter") << times(QStringLiteral("a"), 499) + acute
                                                       << times(QStringLiteral("a"), 499) + QStringLiteral("e");
    // The high surrogate is followed by "b", so it forms no pair: 499 + 1 + 1 = 501 runes, and the
    // "b" is dropped.
    QTest::newRow("a lone surrogate is one rune")
        << times(QStringLiteral("a"), 499) + QChar(0xD83D) + QStringLiteral("b") << times(QStringLiteral("a"), 499) + QChar(0xD83D);
  }
  void runeCut() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    // Differs from the new value in every field, so anything taken from the old value would show.
    NoteValue before{QStringLiteral("old"), 1, 2, false};
    // The caret at 3 and the composing flag are values that a cut has to change.
    NoteValue now{typed, 3, 3, true};
    const NoteValue out = RuneLimitFormatter::format(before, now, 500);
    QCOMPARE(out.text, kept);
    QVERIFY(runeCount(out.text) <= 500);
    if (kept == typed) {
      // Compares the whole value, not just its text.
      QCOMPARE(out, now);  // accepted unchanged, composing and caret as they were
    } else {
      // Both ends are UTF-16 offsets: 1000 for the row of 501 emoji.
      QCOMPARE(out.selectionStart, kept.size());
      QCOMPARE(out.selectionEnd, kept.size());
      QVERIFY(!out.composing);
    }
  }

  void runesAndCounter_data() {
    QTest::addColumn<QString>("note");
    QTest::addColumn<int>("runes");
    QTest::addColumn<QString>("counter");
    QTest::newRow("empty") << QString() << 0 << QString();
    QTest::newRow("400") << times(QStringLiteral("a"), 400) << 400 << QString();
    QTest::newRow("401") << times(QStringLiteral("a"), 401) << 401 << QStringLiteral("401/500");
    // 800 units are well past the threshold, but the counter goes by runes and stays hidden.
    QTest::newRow("400 emoji (800 units)") << times(smile, 400) << 400 << QString();
    QTest::newRow("401 emoji") << times(smile, 401) << 401 << QStringLiteral("401/500");
    // Each accented letter counts twice, so 250 of them fill the note.
    QTest::newRow("500") << times(acute, 250) << 500 << QStringLiteral("500/500");
  }
  void runesAndCounter() {
    QFETCH(QString, note);
    QFETCH(int, runes);
    QFETCH(QString, counter);
    QCOMPARE(runeCount(note), runes);
    QCOMPARE(noteCounterText(table, note), counter);
  }

  // The captions of the draft's own check, at the boundaries of the name rules.
  void nameCaptions_data() {
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("caption");
    // The wording is spelled out here, so a changed caption in the English table has to be changed
    // here too.
    const QString empty = QStringLiteral("Give the file a name.");
    const QString invalid = QStringLiteral("That name can't be used. Leave out slashes and control characters.");
    const QString tooLong = QStringLiteral("That name is too long.");
    QTest::newRow("empty") << QString() << QStringLiteral(".pdf") << empty;
    // The stem is trimmed before it is checked, which leaves nothing.
    QTest::newRow("spaces only") << QStringLiteral("   ") << QStringLiteral(".pdf") << empty;
    QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral(".pdf") << invalid;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral(".pdf") << invalid;
    // U+0085 is a control character outside ASCII, so a check of the low codes alone would let it
    // through.
    QTest::newRow("control") << QStringLiteral("a\u0085b") << QStringLiteral(".pdf") << invalid;
    // With no extension the whole name would be "..", which stands for the parent directory.
    QTest::newRow("dots without extension") << QStringLiteral("..") << QString() << invalid;
    // The extension counts towards the limit of 255 bytes.
    QTest::newRow("252 + .pdf = 256 bytes") << times(QStringLiteral("a"), 252) << QStringLiteral(".pdf") << tooLong;
    QTest::newRow("251 + .pdf = 255 bytes") << times(QStringLiteral("a"), 251) << QStringLiteral(".pdf") << QString();
    // Two-byte letters: 126 * 2 + 4 = 256, 125 * 2 + 5 = 255.
    QTest::newRow("two-byte stem, 256") << times(QStringLiteral("\u00e9"), 126) << QStringLiteral(".pdf") << tooLong;
    // One letter fewer than the row above, but an extension one byte longer: the total lands
    // exactly on the limit.
    QTest::newRow("two-byte stem, 255") << times(QStringLiteral("\u00e9"), 125) << QStringLiteral(".jpeg") << QString();
    // Untrimmed this would be 255 + 4 = 259 bytes; trimmed it is 251 + 4 = 255.
    QTest::newRow("trimmed before counting") << QStringLiteral("  ") + times(QStringLiteral("a"), 251) + QStringLiteral("  ")
                                             << QStringLiteral(".pdf") << QString();
    QTest::newRow("fine") << QStringLiteral("summary") << QStringLiteral(".pdf") << QString();
  }
  void nameCaptions() {
    QFETCH(QString, stem);
    QFETCH(QString, extension);
    QFETCH(QString, caption);
    // Runs the draft's check and the caption lookup together, so a fault in either shows.
    QCOMPARE(fileNameProblemText(table, checkFileNameStem(stem, extension)), caption);
  }

  void trayFilesFollowTheDraft() {
    DraftNotifier draft;
    // Three shapes of name: a stem with an extension, a leading dot only, and no dot at all.
    draft.addFiles({file(QStringLiteral("/d/report.pdf"), 2048), file(QStringLiteral("/d/.profile")),
                    file(QStringLiteral("/d/notes"))});
    QList<TrayFile> tray = trayFilesOf(draft.draft());
    QCOMPARE(tray.size(), 3);
    QCOMPARE(tray[0].displayName, QStringLiteral("report.pdf"));
    QCOMPARE(tray[0].stem, QStringLiteral("report"));
    QCOMPARE(tray[0].extension, QStringLiteral(".pdf"));
    QCOMPARE(tray[0].size, 2048);
    QCOMPARE(tray[0].problem, std::nullopt);
    // The only dot comes first, so the whole name is the extension and the stem is empty.
    QCOMPARE(tray[1].stem, QString());
    QCOMPARE(tray[1].extension, QStringLiteral(".profile"));
    QCOMPARE(tray[1].displayName, QStringLiteral(".profile"));
    QCOMPARE(tray[1].problem, std::nullopt);  // no new stem, no problem
    QCOMPARE(tray[2].extension, QString());

    // The leading space is dropped from the name the file is sent under but stays in the stem,
    // which holds the text as typed.
    draft.rename(0, QStringLiteral(" summary"));
    draft.rename(2, QStringLiteral("a/b"));
    tray = trayFilesOf(draft.draft());
    QCOMPARE(tray[0].displayName, QStringLiteral("summary.pdf"));
    QCOMPARE(tray[0].stem, QStringLiteral(" summary"));  // as typed
    // The rename is stored even though the name is not allowed; the row carries the problem.
    QCOMPARE(tray[2].problem, std::optional(FileNameProblem::invalid));
    QCOMPARE(tray[2].problemName(), QStringLiteral("invalid"));
  }

  // Rows change in place by path: an update is a data change, a removal removes that row
  // only, a new file is inserted; a full reset never happens.
  void rowModelKeepsRowsByPath() {
    TrayFileModel model;
    // Checks the model's indexes and signals at each change and reports a mismatch as a test
    // failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The spies are set up before the first change, so the sizes compared below are running
    // totals, not counts per step.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);

    DraftNotifier draft;
    draft.addFiles({file(QStringLiteral("/a.txt")), file(QStringLiteral("/b.txt")), file(QStringLiteral("/c.txt"))});
    model.setRows(trayFilesOf(draft.draft()));
    QCOMPARE(pathsOf(model), (QStringList{"/a.txt", "/b.txt", "/c.txt"}));
    // One signal per file, because setRows inserts the rows one at a time.
    QCOMPARE(inserted.size(), 3);

    // An empty new stem is a problem, whereas having no new stem is not. Row 2 changes and the
    // other two send nothing.
    draft.rename(2, QString());
    model.setRows(trayFilesOf(draft.draft()));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toModelIndex().row(), 2);
    QCOMPARE(model.data(model.index(2), TrayFileModel::ProblemRole).toString(), QStringLiteral("empty"));
    QCOMPARE(model.data(model.index(2), TrayFileModel::ProblemTextRole).toString(), QStringLiteral("Give the file a name."));

    draft.removeAt(0);
    model.setRows(trayFilesOf(draft.draft()));
    QCOMPARE(pathsOf(model), (QStringList{"/b.txt", "/c.txt"}));
    QCOMPARE(removed.size(), 1);
    // Still the one change from the rename: the rows that moved up kept their data.
    QCOMPARE(changed.size(), 1);

    // The same list again changes nothing.
    model.setRows(trayFilesOf(draft.draft()));
    QCOMPARE(changed.size(), 1);

    // From maps, as QML may pass them, in another order.
    QVariantList maps;
    // The rows are b, c before this. c moves to the front, d is inserted after it, and that
    // insertion pushes b to its new place.
    for (const QString& p : {QStringLiteral("/c.txt"), QStringLiteral("/d.txt"), QStringLiteral("/b.txt")}) {
      maps.append(QVariantMap{{"path", p}, {"displayName", p.mid(1)}, {"size", 10}, {"stem", p.mid(1, 1)},
                              {"extension", ".txt"}, {"problem", ""}});
    }
    // The map for /c.txt has a stem and no problem, so its row also loses the empty stem it was
    // given above.
    model.setFiles(maps);
    QCOMPARE(pathsOf(model), (QStringList{"/c.txt", "/d.txt", "/b.txt"}));
    // Only c needed a move; b arrived at row 2 without one.
    QCOMPARE(moved.size(), 1);
    QCOMPARE(resets.size(), 0);

    // The draft still holds /b.txt and /c.txt, so two removals at index 0 empty it. /d.txt was
    // only ever in the model and goes with the others.
    draft.removeAt(0);
    draft.removeAt(0);
    model.setRows(trayFilesOf(draft.draft()));
    QCOMPARE(model.rowCount(), 0);
    // Even emptying the list goes row by row.
    QCOMPARE(resets.size(), 0);
  }

  void dashes() {
    // The third dash would run from 20 to 26 and is cut at 23.
    const auto pieces = dashPieces(23);
    const std::vector<std::pair<qreal, qreal>> expected{{0, 6}, {10, 16}, {20, 23}};
    QCOMPARE(pieces, expected);
    // An empty contour gives no dashes at all.
    QVERIFY(dashPieces(0).empty());
    const QRectF box = dashedFrameOutline({100, 50}).boundingRect();
    // Half a pixel is taken off each side, so 100 by 50 becomes 99 by 49.
    QCOMPARE(box, QRectF(0.5, 0.5, 99, 49));
  }
};

// Runs under a QCoreApplication, so the cases must not need a window or a display.
QTEST_GUILESS_MAIN(ComposerRulesCases)
#include "composer_rules_cases.moc"
