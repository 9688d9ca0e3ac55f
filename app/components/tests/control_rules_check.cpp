// The controls' rules: the avatar's initial and tint, the progress bar's fraction and
// spoken percent, the contrast of a dimmed pill's label, the dividers of a grouped card and
// the section label's text.
#include <QTest>

#include <QSet>

#include <cmath>
#include <limits>
#include <utility>

#include "app/components/control_rules.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/theme/palette.hpp"

using namespace kivo::ui;

class ControlRulesCheck : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initial_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("initial");
    QTest::addRow("name") << "anna" << "A";
    QTest::addRow("leading @") << "@anna" << "A";
    QTest::addRow("surrounding spaces") << "  anna \t" << "A";
    QTest::addRow("spaces around @") << " @anna " << "A";
    QTest::addRow("only one @ is dropped") << "@@anna" << "@";
    QTest::addRow("space after @ stays") << "@ anna" << " ";
    QTest::addRow("only @") << "@" << "";
    QTest::addRow("empty") << "" << "";
    QTest::addRow("white space") << "   " << "";
    QTest::addRow("digit") << "7seas" << "7";
    QTest::addRow("accented") << QString::fromUtf8("\u00e9lodie") << QString::fromUtf8("\u00c9");
    QTest::addRow("decomposed accent keeps the letter only") << QString::fromUtf8("e\u0301lodie") << "E";
    QTest::addRow("outside the basic plane") << QString::fromUtf8("\U00010428x") << QString::fromUtf8("\U00010400");
    QTest::addRow("emoji") << QString::fromUtf8("\U0001F600smile") << QString::fromUtf8("\U0001F600");
  }
  void initial() {
    QFETCH(QString, username);
    QFETCH(QString, initial);
    QCOMPARE(avatarInitial(username), initial);
    QCOMPARE(KivoControls::initialOf(username), initial);
  }

  void hash() {
    QCOMPARE(fnv1a16(u""), 0x811C9DC5u);
    QCOMPARE(fnv1a16(u"a"), 0xE40C292Cu);  // the published 32-bit FNV-1a of "a"
    // Over UTF-16 units, not bytes: a unit above 0xFF is one step, not two.
    const std::uint32_t byUnits = (0x811C9DC5u ^ 0x00E9u) * 16777619u;
    QCOMPARE(fnv1a16(QString::fromUtf8("\u00e9")), byUnits);
  }

  void tint_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<uint>("tint");
    QTest::addRow("abc") << "abc" << uint(0x2E60A5FA);
    QTest::addRow("empty") << "" << uint(0x2E60A5FA);
    QTest::addRow("only @") << "@" << uint(0x2E60A5FA);
    QTest::addRow("@abc") << "@abc" << uint(0x2E60A5FA);
    QTest::addRow("spaces") << "  abc  " << uint(0x2E60A5FA);
  }
  void tint() {
    QFETCH(QString, username);
    QFETCH(uint, tint);
    QCOMPARE(uint(avatarTint(username)), tint);
    QCOMPARE(KivoControls::tintOf(username), QColor::fromRgba(tint));
  }

  // Every name lands on one of the five tints by its hash, and a leading "@" never moves it.
  void tintFollowsHash() {
    QSet<QRgb> seen;
    for (const QString& name : {QStringLiteral("anna"), QStringLiteral("bo"), QStringLiteral("chen"),
                               QStringLiteral("dmitri"), QStringLiteral("eve"), QStringLiteral("farah"),
                               QStringLiteral("gus"), QStringLiteral("hana")}) {
      const QRgb t = avatarTint(name);
      QCOMPARE(t, control_colors::avatarTints[fnv1a16(name) % 5]);
      QCOMPARE(avatarTint(QStringLiteral("@") + name), t);
      seen.insert(t);
    }
    QVERIFY(seen.size() > 1);
  }

  void progress_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("percent");
    QTest::addRow("over one is full") << 1.7 << 1.0 << "100%";
    QTest::addRow("below zero is empty") << -0.2 << 0.0 << "0%";
    QTest::addRow("half a percent rounds up") << 0.005 << 0.005 << "1%";
    QTest::addRow("just under half a percent") << 0.0049 << 0.0049 << "0%";
    QTest::addRow("middle") << 0.42 << 0.42 << "42%";
    QTest::addRow("almost full") << 0.996 << 0.996 << "100%";
    QTest::addRow("zero") << 0.0 << 0.0 << "0%";
    QTest::addRow("one") << 1.0 << 1.0 << "100%";
    QTest::addRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.0 << "0%";
    QTest::addRow("infinity") << std::numeric_limits<double>::infinity() << 1.0 << "100%";
  }
  void progress() {
    QFETCH(double, value);
    QFETCH(double, fraction);
    QFETCH(QString, percent);
    QCOMPARE(progressFraction(value), fraction);
    const auto texts = lookupAppLocalizations(u"en");
    QCOMPARE(progressPercent(*texts, value), percent);
    QCOMPARE(KivoControls::progressPercent(value), percent);
  }

  void dividers() {
    QCOMPARE(groupDividerCount(0), 0);
    QCOMPARE(groupDividerCount(1), 0);
    QCOMPARE(groupDividerCount(2), 1);
    QCOMPARE(groupDividerCount(3), 2);
  }

  // Contrast ratios as published (white on black 21, a colour on itself 1), and the label of
  // a pill without an action: the primary's dark label gives way on its dimmed teal, the
  // secondary keeps its light one; either way it reads at 4.5:1.
  void contrast() {
    QCOMPARE(contrastRatio(0xFFFFFFFF, 0xFF000000), 21.0);
    QCOMPARE(contrastRatio(0xFF06B6D4, 0xFF06B6D4), 1.0);
    QVERIFY(qAbs(contrastRatio(0xFF777777, 0xFFFFFFFF) - 4.48) < 0.01);
    QCOMPARE(blend(0xFFFFFFFF, 0.5, 0xFF000000), qRgb(128, 128, 128));
    const auto dimmed = [](QRgb fill) { return blend(fill, kDimmedOpacity, palette::pageBackground); };
    QVERIFY(contrastRatio(palette::onPrimary, dimmed(palette::primary)) < kTextContrast);
    QCOMPARE(dimmedPillLabel(palette::primary, palette::onPrimary), palette::text);
    QCOMPARE(dimmedPillLabel(palette::overlaySurface, palette::text), palette::text);
    for (const auto& [fill, label] : {std::pair{palette::primary, palette::onPrimary}, std::pair{palette::overlaySurface, palette::text},
                                      std::pair{palette::text, palette::pageBackground}}) {
      QVERIFY(contrastRatio(dimmedPillLabel(fill, label), dimmed(fill)) >= kTextContrast);
    }
  }

  void sectionLabel() {
    QCOMPARE(sectionLabelText(u"My devices"), QStringLiteral("MY DEVICES"));
    QCOMPARE(sectionLabelText(QString::fromUtf8("\u00e9t\u00e9")), QString::fromUtf8("\u00c9T\u00c9"));
    QCOMPARE(sectionLabelText(u"@anna 2"), QStringLiteral("@ANNA 2"));
  }
};

QTEST_GUILESS_MAIN(ControlRulesCheck)
#include "control_rules_check.moc"
