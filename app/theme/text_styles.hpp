/*
 * Declares the value type that carries a style and the singleton that offers the styles to C++ and
 * QML. Each property reads through the static accessor of the same name, so both sides get their
 * values from one object per style: C++ receives a reference to it, QML a copy. The properties are
 * CONSTANT and have no change signal, so a style must not change once it has been read.
 */
#pragma once
// The application's text styles: a font, a colour and a line height (a multiple of the
// font size). Sizes are logical pixels; each style is built once, on first use, after the
// QGuiApplication exists.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

// A plain value that is copied freely. When the size was set by setPixelSizeF, font.pixelSize()
// answers -1, so ask this type's pixelSize() for the size in pixels.
struct KivoTextStyle {
  Q_GADGET
  QML_VALUE_TYPE(kivoTextStyle)
  Q_PROPERTY(QFont font MEMBER font FINAL)
  Q_PROPERTY(QColor color MEMBER color FINAL)
  Q_PROPERTY(qreal lineHeight MEMBER lineHeight FINAL)

 public:
  QFont font{};
  QColor color{};
  // A factor, not a length: 13 pixel text at 1.4 takes lines of 18.2 pixels.
  qreal lineHeight = 1.4;

  // The font's size in logical pixels.
  qreal pixelSize() const;
  // Compares every member, so two styles that differ only in colour or line height are not equal.
  bool operator==(const KivoTextStyle&) const = default;
};

// The font size of `pixels` logical pixels: Qt 6.4 keeps whole pixel sizes only, so the
// size is set in points at the default resolution.
void setPixelSizeF(QFont& font, qreal pixels);

// The styles, for C++ (KivoText::body()) and for QML (KivoText.body).
class KivoText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kivo::ui::KivoTextStyle body READ body CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle action READ action CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle bodyStrong READ bodyStrong CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle actionStrong READ actionStrong CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle button READ button CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle micro READ micro CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle pill READ pill CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle caption READ caption CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle status READ status CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle rowTitle READ rowTitle CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle titleSmall READ titleSmall CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle groupTitle READ groupTitle CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle title READ title CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle heading READ heading CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle display READ display CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle avatarLarge READ avatarLarge CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle avatarSmall READ avatarSmall CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle avatar READ avatar CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle avatarRow READ avatarRow CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle sectionLabel READ sectionLabel CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle wordmark READ wordmark CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle hero READ hero CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle largeTitle READ largeTitle CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle mono READ mono CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle monoSmall READ monoSmall CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle monoLarge READ monoLarge CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle chatName READ chatName CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle extension READ extension CONSTANT FINAL)
  Q_PROPERTY(kivo::ui::KivoTextStyle monoDisplay READ monoDisplay CONSTANT FINAL)

 public:
  using QObject::QObject;

  // The reference stays valid until the program's static objects are destroyed. To vary a style,
  // change a copy.
  static const KivoTextStyle& body();
  // An alias, not a copy: a change to body changes this style too.
  static const KivoTextStyle& action() { return body(); }
  static const KivoTextStyle& bodyStrong();
  // The same 13 pixels as body and bodyStrong, but heavier: 600 against 400 and 500.
  static const KivoTextStyle& actionStrong();
  static const KivoTextStyle& button();
  static const KivoTextStyle& micro();
  // Set 0.33 pixels apart, 3 percent of its 11 pixel size; sectionLabel has the same size and
  // weight with 0.77, or 7 percent.
  static const KivoTextStyle& pill();
  static const KivoTextStyle& caption();
  // The one style with a fractional size, 11.5 pixels; a whole pixel size would lose the half.
  static const KivoTextStyle& status();
  static const KivoTextStyle& rowTitle();
  static const KivoTextStyle& titleSmall();
  static const KivoTextStyle& groupTitle();
  static const KivoTextStyle& title();
  static const KivoTextStyle& heading();
  static const KivoTextStyle& display();
  // An alias of display, so the two cannot be changed apart.
  static const KivoTextStyle& avatarLarge() { return display(); }
  static const KivoTextStyle& avatarSmall();
  static const KivoTextStyle& avatar();
  static const KivoTextStyle& avatarRow();
  static const KivoTextStyle& sectionLabel();
  static const KivoTextStyle& wordmark();
  static const KivoTextStyle& hero();
  static const KivoTextStyle& largeTitle();
  static const KivoTextStyle& mono();
  static const KivoTextStyle& monoSmall();
  static const KivoTextStyle& monoLarge();
  static const KivoTextStyle& chatName();
  // A line exactly as high as the font, 11 pixels, where the default factor would make it 15.4.
  static const KivoTextStyle& extension();
  // The largest style. It keeps the default factor, so a line takes 36 * 1.4 = 50.4 pixels, more
  // than the 40.8 of largeTitle (34 * 1.2).
  static const KivoTextStyle& monoDisplay();
};

}  // namespace kivo::ui
