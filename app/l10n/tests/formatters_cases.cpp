// Sizes, progress and durations in their units and number patterns, a file's progress,
// and the word each file state shows.
#include <QTest>

#include "app/l10n/formatters.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

// Lets QMetaType handle the duration type, which the test data columns and QFETCH rely on.
Q_DECLARE_METATYPE(std::chrono::milliseconds)

class FormattersCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Units step by 1000. A value that rounds to less than 10 keeps one decimal, and a zero decimal
  // is dropped: 1049 is 1.049 KB, rounds to 1.0 and reads "1 KB". From 10 up only whole numbers
  // are shown.
  void bytes_data() {
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("text");
    const auto row = [](qint64 count, const char* text) { QTest::addRow("%lld", count) << count << QString::fromLatin1(text); };
    row(0, "0 B");
    row(999, "999 B");
    row(1000, "1 KB");
    row(1049, "1 KB");
    row(1050, "1.1 KB");  // the half goes up
    row(1250, "1.3 KB");
    row(1350, "1.4 KB");  // 1.35 has no exact binary form; integers round it up all the same
    row(1500, "1.5 KB");
    row(9949, "9.9 KB");
    // 9.95 rounds up to 10.0, so the choice between one decimal and none has to look at the
    // rounded value; going by the raw 9.95 would print a decimal.
    row(9950, "10 KB");
    row(9960, "10 KB");
    row(10400, "10 KB");
    row(10500, "11 KB");
    row(999499, "999 KB");
    row(999500, "1000 KB");  // the unit is chosen before rounding
    row(1000000, "1 MB");
    row(2500000, "2.5 MB");
    row(999999999, "1000 MB");
    row(2500000000, "2.5 GB");
    // GB is the largest unit, so the number just keeps growing.
    row(1500000000000, "1500 GB");
    // Adding half a unit to this count before dividing would overflow qint64, so the rounding has
    // to work without that sum.
    row(std::numeric_limits<qint64>::max(), "9223372037 GB");
  }
  void bytes() {
    QFETCH(qint64, count);
    QFETCH(QString, text);
    QCOMPARE(formatBytes(AppLocalizationsEn{}, count), text);
  }

  // The total alone picks the unit, and done is expressed in it: 512000 of 2500000 is 0.512 MB,
  // shown as 0.5. Each number then chooses its decimals for itself.
  void progress_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("half a megabyte") << qint64(512000) << qint64(2500000) << QStringLiteral("0.5 of 2.5 MB");
    QTest::newRow("nothing of bytes") << qint64(0) << qint64(999) << QStringLiteral("0 of 999 B");
    QTest::newRow("both at least 10") << qint64(15000000) << qint64(20000000) << QStringLiteral("15 of 20 MB");
    QTest::newRow("done small in a large unit") << qint64(40) << qint64(2000000000) << QStringLiteral("0 of 2 GB");
    // Done is not capped at the total here: 12.345 KB reads 12 beside a total of 9.
    QTest::newRow("done 10 or more, total below") << qint64(12345) << qint64(9000) << QStringLiteral("12 of 9 KB");
    QTest::newRow("each its own pattern") << qint64(9960) << qint64(9960) << QStringLiteral("10 of 10 KB");
  }
  void progress() {
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(formatProgress(AppLocalizationsEn{}, done, total), text);
  }

  // Seconds round down, while minutes and hours round up: 59.9 s stays 59 s, but 61 s is already 2
  // min. Hours are the largest unit, so two days read 48 h.
  void duration_data() {
    QTest::addColumn<std::chrono::milliseconds>("duration");
    QTest::addColumn<QString>("text");
    // Rows written in s or h are converted by hand, because the data stream takes the type of its
    // operand and the column accepts only milliseconds.
    QTest::newRow("0 s") << std::chrono::milliseconds(0s) << QStringLiteral("0 s");
    QTest::newRow("59.9 s") << 59900ms << QStringLiteral("59 s");
    QTest::newRow("60 s") << std::chrono::milliseconds(60s) << QStringLiteral("1 min");
    QTest::newRow("61 s") << std::chrono::milliseconds(61s) << QStringLiteral("2 min");
    // The unit is settled before rounding up: 3599 s is still under an hour, so 59.98 minutes
    // become 60 min and not 1 h.
    QTest::newRow("3599 s") << std::chrono::milliseconds(3599s) << QStringLiteral("60 min");
    QTest::newRow("3599.9 s") << 3599900ms << QStringLiteral("60 min");
    QTest::newRow("3600 s") << std::chrono::milliseconds(3600s) << QStringLiteral("1 h");
    QTest::newRow("3601 s") << std::chrono::milliseconds(3601s) << QStringLiteral("2 h");
    QTest::newRow("two days") << std::chrono::milliseconds(48h) << QStringLiteral("48 h");
  }
  void duration() {
    QFETCH(std::chrono::milliseconds, duration);
    QFETCH(QString, text);
    QCOMPARE(formatDuration(AppLocalizationsEn{}, duration), text);
  }

  // The fraction stays within 0 and 1. A size of zero or less gives 0 without dividing, 11 of 10
  // bytes gives 1, and a negative count gives 0.
  void fileProgress_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<double>("progress");
    QTest::newRow("empty file, bytes done") << qint64(0) << qint64(5) << 0.0;
    QTest::newRow("negative size") << qint64(-1) << qint64(0) << 0.0;
    QTest::newRow("a quarter") << qint64(400) << qint64(100) << 0.25;
    QTest::newRow("more than the size") << qint64(10) << qint64(11) << 1.0;
    QTest::newRow("negative done") << qint64(10) << qint64(-3) << 0.0;
  }
  void fileProgress() {
    QFETCH(qint64, size);
    QFETCH(qint64, done);
    QFETCH(double, progress);
    FileItem item;
    item.size = size;
    item.bytesDone = done;
    QCOMPARE(progressOf(item), progress);
  }

  void stateWordsAndTones() {
    const AppLocalizationsEn t;
    struct Case {
      FileState state;
      QString word;
      KivoTone tone;
    };
    // FileHeld appears twice because its word depends on the hours it carries: 0 reads as less
    // than an hour, any other number is printed.
    const QList<Case> cases = {
        {FileSending{}, QStringLiteral("Sending"), KivoTone::Motion},
        {FileReceiving{}, QStringLiteral("Receiving"), KivoTone::Motion},
        {FilePaused{}, QStringLiteral("Paused"), KivoTone::Waiting},
        {FileHeld{0}, QString::fromUtf16(u"Held \u00b7 < 1 h left"), KivoTone::Waiting},
        {FileHeld{3}, QString::fromUtf16(u"Held \u00b7 3 h left"), KivoTone::Waiting},
        {FileDelivered{}, QStringLiteral("Delivered"), KivoTone::Done},
        {FileSaved{}, QStringLiteral("Saved"), KivoTone::Muted},
        {FileExpired{}, QStringLiteral("Expired"), KivoTone::Muted},
        {FileFailed{}, QStringLiteral("Failed"), KivoTone::Failed},
        {FileCancelled{}, QStringLiteral("Cancelled"), KivoTone::Muted},
        {FileWaitingForWifi{}, QStringLiteral("Waiting for Wi-Fi"), KivoTone::Waiting},
    };
    for (const auto& c : cases) {
      QCOMPARE(fileStateWord(t, c.state), c.word);
      QCOMPARE(fileStateTone(c.state), c.tone);
    }

    // Only a running or paused transfer shows progress. A file waiting for Wi-Fi shares the
    // Waiting tone with a paused one, yet shows none, so the tone cannot stand in for this check.
    QVERIFY(showsProgress(FileSending{}));
    QVERIFY(showsProgress(FileReceiving{}));
    QVERIFY(showsProgress(FilePaused{}));
    // Each state is wrapped in FileState because a braced list in a range-for needs a single
    // element type.
    for (const FileState s : {FileState(FileHeld{2}), FileState(FileDelivered{}), FileState(FileSaved{}),
                              FileState(FileExpired{}), FileState(FileFailed{}), FileState(FileCancelled{}),
                              FileState(FileWaitingForWifi{})}) {
      QVERIFY2(!showsProgress(s), qPrintable(fileStateName(s)));
    }
  }
};

// Runs without a GUI application, as nothing here needs fonts or windows.
QTEST_GUILESS_MAIN(FormattersCases)
#include "formatters_cases.moc"
