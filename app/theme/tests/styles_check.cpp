// The bundled fonts, the text styles, the tones and the platform-look queries; and the
// module's singletons and app mark as QML sees them. Runs without the system's fonts
// (FONTCONFIG_FILE names a configuration without font folders), so "Inter" and
// "JetBrains Mono" resolve only through the fonts the theme registers.
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <memory>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/text_styles.hpp"
#include "app/theme/theme.hpp"

// The theme's QML module is linked in as a static plugin. This import pulls it into the test
// program, without which "import Kivo.Theme" in moduleInQml would not resolve.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;

// Qt Test runs the private slots in the order they are declared, all in one process, and font
// registration lasts for the whole process. The first slot checks that "Inter" is still missing,
// so it must stay first: any slot that registers the fonts or installs the theme before it would
// make it fail.
class StylesCheck : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void fontsResolveOnlyAfterRegistration() {
    // Shows that the machine supplies no "Inter" of its own. Without this, the checks after
    // registration could pass on a system font.
    QCOMPARE(QFontInfo(QFont(QStringLiteral("Inter"))).family() == QStringLiteral("Inter"), false);
    QCOMPARE(kivoFontFiles().size(), 6);
    const QStringList families = registerKivoFonts();
    qInfo() << "registered families:" << families;
    QVERIFY(families.contains(QStringLiteral("Inter")));
    QVERIFY(families.contains(QStringLiteral("JetBrains Mono")));
    // Once per process: a second call adds nothing and answers the same.
    const qsizetype known = QFontDatabase::families().size();
    QCOMPARE(registerKivoFonts(), families);
    QCOMPARE(QFontDatabase::families().size(), known);
    QCOMPARE(QFontInfo(QFont(QStringLiteral("Inter"))).family(), QStringLiteral("Inter"));
    QCOMPARE(QFontInfo(QFont(QStringLiteral("JetBrains Mono"))).family(), QStringLiteral("JetBrains Mono"));
  }

  // Each weight a style asks for has a file of its own; the mono styles are fixed pitch.
  void stylesResolveToTheirFaces_data() {
    // The column names must match the QFETCH names in stylesResolveToTheirFaces, and each row must
    // stream its values in this order.
    QTest::addColumn<KivoTextStyle>("style");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("face");
    QTest::addColumn<qreal>("pixels");
    // The face is the name stored in the font file, so it shows which weight was really loaded:
    // 400 gives Regular, 500 Medium, 600 Semi Bold and 700 Bold.
    QTest::addRow("body") << KivoText::body() << "Inter" << "Regular" << 13.0;
    QTest::addRow("bodyStrong") << KivoText::bodyStrong() << "Inter" << "Medium" << 13.0;
    QTest::addRow("button") << KivoText::button() << "Inter" << "Semi Bold" << 14.0;
    QTest::addRow("status") << KivoText::status() << "Inter" << "Regular" << 11.5;
    QTest::addRow("hero") << KivoText::hero() << "Inter" << "Bold" << 28.0;
    QTest::addRow("mono") << KivoText::mono() << "JetBrains Mono" << "Regular" << 13.0;
    QTest::addRow("extension") << KivoText::extension() << "JetBrains Mono" << "Medium" << 11.0;
  }
  void stylesResolveToTheirFaces() {
    QFETCH(KivoTextStyle, style);
    QFETCH(QString, family);
    QFETCH(QString, face);
    QFETCH(qreal, pixels);
    // Lets this slot run alone by name as well; after an earlier registration the call changes
    // nothing. The styles in the rows may be built before it, since a QFont holds only the request
    // and QFontInfo does the matching.
    registerKivoFonts();
    const QFontInfo info(style.font);
    QCOMPARE(info.family(), family);
    QCOMPARE(info.styleName(), face);
    QCOMPARE(info.fixedPitch(), family == QStringLiteral("JetBrains Mono"));
    // The size has gone from pixels to points and back, so it may differ in the last digits and is
    // compared with a tolerance.
    QVERIFY(qFuzzyCompare(style.pixelSize(), pixels));
  }

  void stylesCarryTheirColourLineHeightAndSpacing() {
    QCOMPARE(KivoText::body().color, QColor::fromRgba(palette::text));
    QCOMPARE(KivoText::caption().color, QColor::fromRgba(palette::mutedText));
    QCOMPARE(KivoText::wordmark().color, QColor::fromRgba(palette::accent));
    QCOMPARE(KivoText::body().lineHeight, 1.4);
    QCOMPARE(KivoText::largeTitle().lineHeight, 1.2);
    QCOMPARE(KivoText::extension().lineHeight, 1.0);
    // QFont keeps the spacing in 64ths of a pixel.
    QVERIFY(std::abs(KivoText::sectionLabel().font.letterSpacing() - 0.77) <= 1.0 / 64);
    // In 64ths, 0.33 is kept as 21/64 = 0.328125 and 0.77 as 49/64 = 0.765625, both well within
    // the 1/64 allowed.
    QVERIFY(std::abs(KivoText::pill().font.letterSpacing() - 0.33) <= 1.0 / 64);
    QCOMPARE(KivoText::sectionLabel().font.letterSpacingType(), QFont::AbsoluteSpacing);
    QCOMPARE(KivoText::body().font.letterSpacing(), 0.0);
    // Compares addresses, not values: an alias must return the very same object as the style it
    // stands for.
    QCOMPARE(&KivoText::action(), &KivoText::body());
    QCOMPARE(&KivoText::avatarLarge(), &KivoText::display());
  }

  void tonesHaveTheirColours() {
    // The colours are written out as numbers instead of palette constants, so a changed constant
    // or a tone mapped to another colour fails here.
    const std::pair<KivoTone, QRgb> table[] = {
        {KivoTone::High, 0xFFF1F5F9}, {KivoTone::Muted, 0xFF8492A6},   {KivoTone::Motion, 0xFF22D3EE},
        {KivoTone::Done, 0xFF34D399}, {KivoTone::Waiting, 0xFFFBBF24}, {KivoTone::Failed, 0xFFFB7185},
    };
    for (const auto& [tone, rgba] : table) QCOMPARE(toneColor(tone), QColor::fromRgba(rgba));
  }

  void platformLook() {
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    QCOMPARE(platformStyleOf(u"macos"), (PlatformStyle{.isIOS = false, .isApple = true}));
    QCOMPARE(platformStyleOf(u"ios"), (PlatformStyle{.isIOS = true, .isApple = true}));
    QCOMPARE(platformStyleOf(u"debian"), (PlatformStyle{}));
    QCOMPARE(platformStyleOf(u"windows"), (PlatformStyle{}));
    // Asks the system the test runs on, so this line holds only on a host that is neither macOS
    // nor iOS.
    QCOMPARE(KivoPlatformStyle::isApple(), false);
  }

  void paletteOfTheTheme() {
    const QPalette p = kivoPalette();
    QCOMPARE(p.color(QPalette::Active, QPalette::Window), QColor::fromRgba(palette::pageBackground));
    // Qt's own palettes usually grey out disabled text; the theme gives it the same colour in
    // every state.
    QCOMPARE(p.color(QPalette::Disabled, QPalette::WindowText), QColor::fromRgba(palette::text));
    // The accent's 22D3EE with alpha 0x66, which is 102 of 255 or 40 percent, so the surface
    // behind a selection shows through.
    QCOMPARE(p.color(QPalette::Active, QPalette::Highlight), QColor::fromRgba(0x6622D3EE));
    installKivoTheme();
    QCOMPARE(QGuiApplication::palette().color(QPalette::WindowText), QColor::fromRgba(palette::text));
    QCOMPARE(QFontInfo(QGuiApplication::font()).family(), QStringLiteral("Inter"));
  }

  // The module as QML reads it: the singletons, the style value type and the app mark.
  void moduleInQml() {
    installKivoTheme();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // Compiles the text given here. The URL serves as the base for relative names and appears in
    // error messages.
    component.setData(R"(
import QtQuick
import Kivo.Theme
Item {
    width: 100; height: 100
    property real statusSize: KivoText.status.font.pointSize
    property string monoFamily: KivoText.mono.font.family
    property color captionColour: KivoText.caption.color
    property color waiting: KivoTheme.tone(KivoTone.Waiting)
    property color page: KivoTheme.pageBackground
    property bool apple: KivoPlatformStyle.isApple
    KivoAppMark { objectName: "mark" }
}
)",
                      QUrl(QStringLiteral("qrc:/styles_check/Module.qml")));
    // create() returns null when the text does not compile or a type is unknown, and the next line
    // then prints the reason. The root is declared after the engine, so it is destroyed before it.
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    // Sizes are compared in points because that is how a style stores them: 11.5 pixels are 8.625
    // points at 96 dpi.
    QCOMPARE(root->property("statusSize").toReal(), KivoText::status().font.pointSizeF());
    QCOMPARE(root->property("monoFamily").toString(), QStringLiteral("JetBrains Mono"));
    QCOMPARE(root->property("captionColour").value<QColor>(), QColor::fromRgba(palette::mutedText));
    QCOMPARE(root->property("waiting").value<QColor>(), QColor::fromRgba(palette::warning));
    QCOMPARE(root->property("page").value<QColor>(), QColor::fromRgba(palette::pageBackground));
    QCOMPARE(root->property("apple").toBool(), false);

    auto* mark = root->findChild<QQuickItem*>("mark");
    QVERIFY(mark);
    QCOMPARE(mark->size(), QSizeF(72, 72));
    QQuickWindow window;
    window.resize(100, 100);
    window.setColor(QColor::fromRgba(palette::pageBackground));
    // Sets the visual parent only; the unique_ptr still owns the item. The window is declared
    // later, so it goes first and lets go of the item without deleting it.
    qobject_cast<QQuickItem*>(root.get())->setParentItem(window.contentItem());
    window.show();
    // The grab needs a window that is really on screen, so wait for that instead of assuming
    // show() has taken effect.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage shot = window.grabWindow();
    // The raised square, and the swap glyph's upper arrow in the accent across its middle.
    QCOMPARE(shot.pixelColor(8, 36), QColor::fromRgba(palette::raisedSurface));
    // The mark lies at the window's origin and is 72 wide and high, so x = 36 is its middle and y
    // = 30 is six pixels above its centre. The points are image pixels and match item coordinates
    // at a device pixel ratio of 1.
    QCOMPARE(shot.pixelColor(36, 30), QColor::fromRgba(palette::accent));
  }
};

QTEST_MAIN(StylesCheck)
#include "styles_check.moc"
