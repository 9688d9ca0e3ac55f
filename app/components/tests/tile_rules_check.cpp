// The file tile's rules: the extension label, what the tile shows, the ring's colour and
// its spoken percent.
#include <QTest>

#include <limits>
#include <optional>

#include "app/components/tile_rules.hpp"
#include "app/l10n/app_localizations.hpp"

using namespace kivo::ui;

// Calls the tile rules directly, without a window or an application object. A table slot and the
// slot it is named after work as a pair: Qt Test fills the rows, then runs the check once per row.
// Between them the rows pin down the limits: where a dot counts, how length is counted, and how
// fractions outside 0 to 1 are read.
class TileRulesCheck : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void extensionLabel_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");  // "-": none
    QTest::addRow("jpeg") << "photo.jpeg" << "JPEG";
    QTest::addRow("last dot wins") << "a.tar.gz" << "GZ";
    QTest::addRow("already upper") << "IMG_1.HEIC" << "HEIC";
    QTest::addRow("digit") << "archive.7z" << "7Z";
    QTest::addRow("one letter") << "x.c" << "C";
    QTest::addRow("leading dot only") << ".profile" << "-";
    QTest::addRow("dot after the first character") << "a.profile" << "-";
    // The last dot is at index 1, past the first character, so "ab" counts although the name
    // starts with a dot.
    QTest::addRow("second character") << "..ab" << "AB";
    QTest::addRow("ends in a dot") << "notes." << "-";
    QTest::addRow("five letters") << "clip.backup" << "-";
    QTest::addRow("no dot") << "README" << "-";
    QTest::addRow("empty") << "" << "-";
    QTest::addRow("lone dot") << "." << "-";
    // Counted in code points: three emoji are six UTF-16 units.
    QTest::addRow("astral code points") << QString::fromUtf8("a.\U0001F600\U0001F600\U0001F600")
                                        << QString::fromUtf8("\U0001F600\U0001F600\U0001F600");
    QTest::addRow("five astral code points") << QString::fromUtf8("a.\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600")
                                             << "-";
    // Upper-casing may lengthen the text; the count is taken before.
    QTest::addRow("sharp s") << QString::fromUtf8("strasse.ma\u00DF") << QString::fromUtf8("MASS");
  }
  void extensionLabel() {
    QFETCH(QString, name);
    QFETCH(QString, label);
    // "-" in a row becomes nullopt, so that no label compares as different from an empty one.
    const std::optional<QString> expected = label == QStringLiteral("-") ? std::nullopt : std::optional(label);
    QCOMPARE(fileExtensionLabel(name), expected);
  }

  void content() {
    QCOMPARE(tileContent(true, true, u"photo.jpeg"), TileContent::Overlay);
    // The name has a label, yet the given glyph goes first.
    QCOMPARE(tileContent(false, true, u"photo.jpeg"), TileContent::Glyph);
    QCOMPARE(tileContent(false, true, u""), TileContent::Glyph);
    QCOMPARE(tileContent(false, false, u""), TileContent::FileGlyph);
    QCOMPARE(tileContent(false, false, u"README"), TileContent::FileGlyph);
    QCOMPARE(tileContent(false, false, u".profile"), TileContent::FileGlyph);
    QCOMPARE(tileContent(false, false, u"photo.jpeg"), TileContent::Label);
  }

  void ringPercent_data() {
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("text");
    QTest::addRow("rounds up near the end") << 0.996 << "100%";
    QTest::addRow("rounds down near the start") << 0.004 << "0%";
    // 0.125 is exact in binary, so 12.5 is a true half; lround takes it away from zero, to 13.
    QTest::addRow("half rounds up") << 0.125 << "13%";
    QTest::addRow("middle") << 0.5 << "50%";
    QTest::addRow("below 0") << -0.3 << "0%";
    QTest::addRow("above 1") << 1.7 << "100%";
    QTest::addRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "0%";
  }
  void ringPercent() {
    QFETCH(double, fraction);
    QFETCH(QString, text);
    // Unqualified, the name would find this slot instead of the rule.
    QCOMPARE(kivo::ui::ringPercent(*lookupAppLocalizations(u"en"), fraction), text);
  }

  void ringColour() {
    // Literal values, not the tile_colors constants, so that a change to a constant fails here.
    QCOMPARE(ringColor(false), QColor::fromRgba(0xFF06B6D4));
    QCOMPARE(ringColor(true), QColor::fromRgba(0xFFFBBF24));
  }
};

QTEST_APPLESS_MAIN(TileRulesCheck)
#include "tile_rules_check.moc"
