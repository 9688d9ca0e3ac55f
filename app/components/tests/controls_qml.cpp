// The shared controls in the screen rig: the tappable's 44 by 44 target, its keys, its
// disabled form and its accessibility node; the switch that never changes itself; rows
// and titles that elide instead of overflowing; the group's dividers, the section label,
// the progress bar, the avatar and the text field.
#include <QAccessible>
#include <QColor>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/theme/palette.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// The QML modules are linked in as static plugins. These macros reference each plugin so that the
// linker keeps it; without them the imports of Kivo.Theme and Kivo.Components in the test scenes
// would not resolve.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)

using namespace kivo::uitest;

namespace controls_qml {

// Put in front of every scene's source, because QML wants its imports before the root object. A
// scene therefore holds one root object and no imports of its own.
const QString header = QStringLiteral("import QtQuick\nimport Kivo.Theme\nimport Kivo.Components\n");

// A null item gives a null interface, but the tests use the result without a check, so the item
// looked up has to exist. The interface stays owned by Qt's accessibility cache and is not deleted
// here.
QAccessibleInterface* iface(QQuickItem* item) { return item ? QAccessible::queryAccessibleInterface(item) : nullptr; }

// Every name in the accessibility tree below (and including) the node.
QStringList namesBelow(QAccessibleInterface* node) {
  QStringList names;
  if (!node) return names;
  // Depth first, the node's own name before those of its children. An unnamed node adds an empty
  // string, so the list has one entry per node and the tests look for whole names in it, not for
  // parts of names.
  names.append(node->text(QAccessible::Name));
  for (int i = 0; i < node->childCount(); ++i) names.append(namesBelow(node->child(i)));
  return names;
}

int visibleNamed(const ScreenRig& rig, const QString& name) {
  int n = 0;
  for (QQuickItem* item : rig.items())
    if (item->objectName() == name && item->isVisible()) ++n;
  return n;
}

// A click at a point of the item (its own coordinates), straight to the window.
void clickAt(ScreenRig& rig, QQuickItem* item, QPointF at) {
  // The event goes to the window and not to the item, so whatever lies on top at that point
  // receives it. That is why a point outside the item, or on a disabled item, can be used to see
  // what lies beneath.
  QTest::mouseClick(rig.window(), Qt::LeftButton, Qt::NoModifier, item->mapToScene(at).toPoint());
  // Lets queued events run before the caller reads the counters the click should have changed.
  QCoreApplication::processEvents();
}

// Compares red, green and blue each on its own and ignores alpha. The default of 6 steps out of
// 255 absorbs the rounding of blended pixels.
bool near(QColor actual, QColor expected, int tolerance = 6) {
  return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// `over` at `alpha` on the page background.
QColor onPage(QRgb over, qreal alpha) {
  // Ordinary source-over blending per channel. Any alpha held in `over` itself is ignored, so the
  // caller passes it as `alpha`: 0x29FFFFFF goes with 0x29 / 255, and a white channel over a page
  // channel of 0 then gives 41. The result is opaque, like a pixel of the grabbed image.
  const QColor page = QColor::fromRgba(kivo::ui::palette::pageBackground);
  const QColor top = QColor::fromRgba(over);
  return QColor(qRound(page.red() * (1 - alpha) + top.red() * alpha), qRound(page.green() * (1 - alpha) + top.green() * alpha),
                qRound(page.blue() * (1 - alpha) + top.blue() * alpha));
}

qreal effectiveOpacity(QQuickItem* item) {
  qreal o = 1;
  for (; item; item = item->parentItem()) o *= item->opacity();
  return o;
}

}  // namespace controls_qml

using namespace controls_qml;

// Each test loads a small QML scene into a rig of its own, finds items by objectName or accessible
// name, drives them with real mouse and key events, and reads the results from counters kept on
// the scene's root. Functions ending in _data supply the rows for the test of the same name, which
// runs once for each row.
class ControlsQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once, before the first test. No assistive technology is attached in a test run, so
  // accessibility has to be switched on by hand for the nodes to be kept up to date.
  void initTestCase() { QAccessible::setActive(true); }
  // Runs before every test and again before every data row, so counters start at zero and no focus
  // or scene is left over from the one before.
  void init() { rig = std::make_unique<ScreenRig>(); }
  // QtTest calls this even after a failed check has left the test early, so one window is gone
  // before the next is made.
  void cleanup() { rig.reset(); }

  // A 24-pixel glyph in a tappable: a 44 by 44 target whose every corner emits activated,
  // the pointer's hand over it, Enter, Return and Space while focused; nothing outside.
  void tappableTarget() {
    // The MouseArea fills the root and is declared before the tappable, so it lies beneath it:
    // `below` counts just the clicks the tappable lets through, `taps` those it takes.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    property int taps: 0
    property int below: 0
    MouseArea { anchors.fill: parent; onClicked: parent.below += 1 }
    KivoTappable {
        objectName: "search"
        x: 100; y: 100
        label: "Search"
        onActivated: parent.taps += 1
        KivoIcon { objectName: "glyph"; glyph: KivoGlyph.Search; size: 24 }
    }
}
)"),
                      {400, 300}));
    QQuickItem* tap = rig->find(QStringLiteral("search"));
    QVERIFY(tap);
    QCOMPARE(tap->size(), QSizeF(44, 44));
    QQuickItem* glyph = rig->find(QStringLiteral("glyph"));
    // The 24-pixel glyph is centred in the 44-pixel target: (44 - 24) / 2 = 10 on both axes.
    QCOMPARE(glyph->mapToItem(tap, QPointF(0, 0)), QPointF(10, 10));
    // One pixel inside each corner, then the centre. The corners lie outside the glyph, which
    // covers 10 to 34, so they show that the whole target reacts and not just the drawing.
    for (const QPointF at : {QPointF(1, 1), QPointF(43, 1), QPointF(1, 43), QPointF(43, 43), QPointF(22, 22)}) {
      const int before = rig->root()->property("taps").toInt();
      clickAt(*rig, tap, at);
      // Exactly one more for each click, so a point that is missed and a point that fires twice
      // both fail.
      QCOMPARE(rig->root()->property("taps").toInt(), before + 1);
    }
    // Three pixels past the right edge. `taps` stays at the 5 from the loop, and `below` being
    // exactly 1 also shows that none of those five clicks leaked through to the MouseArea.
    clickAt(*rig, tap, QPointF(47, 22));
    QCOMPARE(rig->root()->property("taps").toInt(), 5);
    QCOMPARE(rig->root()->property("below").toInt(), 1);
    QCOMPARE(rig->find(QStringLiteral("tapArea"))->cursor().shape(), Qt::PointingHandCursor);

    QVERIFY(tap->activeFocusOnTab());
    // Key events go to the item with active focus, so without this the keys below would never
    // reach the tappable.
    tap->forceActiveFocus();
    QVERIFY(tap->hasActiveFocus());
    // Three keys on top of the five clicks make 8. The letter that follows must leave the count
    // there.
    for (const Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) rig->key(k);
    QCOMPARE(rig->root()->property("taps").toInt(), 8);
    rig->key(Qt::Key_A);
    QCOMPARE(rig->root()->property("taps").toInt(), 8);

    QAccessibleInterface* node = iface(tap);
    QCOMPARE(node->role(), QAccessible::Button);
    QVERIFY(!node->state().disabled);
    QVERIFY(node->state().focusable);
  }

  // Not actionable: not focusable, taps reach what lies beneath, a disabled button,
  // drawn at 40% (the pill buttons' fill, the icon button whole); the switch is disabled,
  // not dimmed.
  void withoutAction_data() {
    // The control is QML source that the test inserts into its scene. Each row uses the label
    // "Continue", because that accessible name is how the test finds the control whatever its
    // type.
    QTest::addColumn<QString>("control");
    QTest::addColumn<qreal>("opacity");
    QTest::addColumn<QString>("dimmed");  // the part drawn at the opacity; the control when empty
    QTest::addRow("primary button") << QStringLiteral("PrimaryButton { label: \"Continue\"; actionable: false }") << 0.4
                                    << QStringLiteral("pill");
    QTest::addRow("secondary button") << QStringLiteral("SecondaryButton { label: \"Continue\"; actionable: false }") << 0.4
                                      << QStringLiteral("pill");
    QTest::addRow("icon button")
        << QStringLiteral("IconCircleButton { label: \"Continue\"; glyph: KivoGlyph.Plus; actionable: false }") << 0.4 << QString();
    // A bare tappable expects 1.0, so the dimming belongs to the button types and not to the
    // tappable beneath them.
    QTest::addRow("tappable") << QStringLiteral("KivoTappable { label: \"Continue\"; actionable: false; Rectangle { width: 24; height: 24 } }")
                              << 1.0 << QString();
    QTest::addRow("switch")
        << QStringLiteral("KivoToggle { label: \"Continue\"; value: true; actionable: false }") << 1.0 << QString();
  }
  void withoutAction() {
    QFETCH(QString, control);
    QFETCH(qreal, opacity);
    QFETCH(QString, dimmed);
    // The two focusable items surround the control in declaration order, which is the order Tab
    // follows. The control's source replaces %1, so the scene text must hold no other numbered
    // place marker.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    property int below: 0
    MouseArea { anchors.fill: parent; onClicked: parent.below += 1 }
    Item { objectName: "before"; x: 10; y: 10; width: 10; height: 10; activeFocusOnTab: true }
    Column {
        x: 40; y: 40; width: 300
        %1
    }
    Item { objectName: "after"; x: 10; y: 30; width: 10; height: 10; activeFocusOnTab: true }
}
)").arg(control),
                      {400, 300}));
    QQuickItem* control_ = rig->byAccessibleName(QStringLiteral("Continue"));
    QVERIFY(control_);
    // Qt Quick delivers no mouse or key events to a disabled item. This is what lets the click
    // below fall through to the MouseArea.
    QVERIFY(!control_->isEnabled());
    QVERIFY(!control_->activeFocusOnTab());
    // An empty `dimmed` means that the control as a whole carries the opacity. If the named part
    // were not found, effectiveOpacity would return 1 and the rows that expect 0.4 would fail.
    QCOMPARE(effectiveOpacity(dimmed.isEmpty() ? control_ : rig->byObjectName(dimmed)), opacity);
    clickAt(*rig, control_, QPointF(control_->width() / 2, control_->height() / 2));
    QCOMPARE(rig->root()->property("below").toInt(), 1);

    // Starting from the item before the control, a single Tab has to land on the item after it. If
    // the control still took focus, it would stop there.
    rig->find(QStringLiteral("before"))->forceActiveFocus();
    rig->key(Qt::Key_Tab);
    QVERIFY(rig->find(QStringLiteral("after"))->hasActiveFocus());

    QAccessibleInterface* node = iface(control_);
    // The switch row expects the Button role as well; what sets a switch apart is its checkable
    // state, not its role.
    QCOMPARE(node->role(), QAccessible::Button);
    QVERIFY(node->state().disabled);
    QVERIFY(!node->state().focusable);
  }

  // A label names the node and hides the child's own accessible text; without one the
  // node is named by the child's text. Either way the node has no children.
  void labelHidesChild() {
    // Both tappables hold a Text that has an accessible name of its own. The pair shows where that
    // text ends up with a label and without one.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    Column {
        KivoTappable {
            objectName: "labelled"
            label: "Search"
            Text { text: "magnifier"; color: "white" }
        }
        KivoTappable {
            objectName: "unlabelled"
            Text { text: "lens"; color: "white" }
        }
    }
}
)"),
                      {400, 300}));
    QAccessibleInterface* labelled = iface(rig->find(QStringLiteral("labelled")));
    QCOMPARE(labelled->text(QAccessible::Name), QStringLiteral("Search"));
    // Taken from the window and not from the tappable, so a Text that surfaced anywhere else in
    // the tree would be found too. "lens" is expected here as the name of the unlabelled tappable
    // itself.
    const QStringList all = namesBelow(QAccessible::queryAccessibleInterface(rig->window()));
    QVERIFY2(!all.contains(QStringLiteral("magnifier")), qPrintable(all.join(u'|')));
    QVERIFY2(all.contains(QStringLiteral("lens")), qPrintable(all.join(u'|')));
    QCOMPARE(rig->byAccessibleName(QStringLiteral("Search")), rig->find(QStringLiteral("labelled")));
    QAccessibleInterface* unlabelled = iface(rig->find(QStringLiteral("unlabelled")));
    QCOMPARE(unlabelled->text(QAccessible::Name), QStringLiteral("lens"));
    QCOMPARE(labelled->childCount(), 0);
    QCOMPARE(unlabelled->childCount(), 0);
    // The Column and the Rectangle in between have no node of their own, so the tappable hangs
    // directly below the window.
    QCOMPARE(labelled->parent()->role(), QAccessible::Window);
  }

  // A switch is a checkable button with its state; a tap asks for the opposite and the
  // shown value stays until the screen sets it.
  void toggle() {
    // The handler assigns a new array made by concat instead of pushing into the old one, because
    // a change made inside an array does not count as a change of the property.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    property var asked: []
    Column {
        x: 20; y: 20
        KivoToggle {
            objectName: "wifi"
            label: "Wi-Fi only"
            value: true
            onChangeRequested: (v) => asked = asked.concat([v])
        }
        KivoToggle { objectName: "fixed"; label: "Fixed"; value: true; actionable: false }
        KivoToggle { objectName: "off"; label: "Off"; value: false }
        KivoTappable { objectName: "plain"; label: "Plain" }
    }
}
)"),
                      {400, 300}));
    QQuickItem* wifi = rig->find(QStringLiteral("wifi"));
    QAccessibleInterface* node = iface(wifi);
    QCOMPARE(node->role(), QAccessible::Button);
    QCOMPARE(node->text(QAccessible::Name), QStringLiteral("Wi-Fi only"));
    QVERIFY(node->state().checkable);
    QVERIFY(node->state().checked);
    // Nothing in the scene writes `value` back, so both taps ask for the opposite of true, which
    // gives [false, false]. A switch that flipped itself would ask for true the second time.
    QVERIFY(rig->click(wifi));
    QVERIFY(rig->click(wifi));
    QCOMPARE(rig->root()->property("asked").toList(), QVariantList({false, false}));
    QCOMPARE(wifi->property("value").toBool(), true);
    QVERIFY(node->state().checked);

    QAccessibleInterface* off = iface(rig->find(QStringLiteral("off")));
    // A value of false is still a switch, only off. The plain tappable, which has no value at all,
    // is the one that is not checkable.
    QVERIFY(off->state().checkable);
    QVERIFY(!off->state().checked);
    QVERIFY(!iface(rig->find(QStringLiteral("plain")))->state().checkable);

    // On and not actionable: drawn on, knob at the end, deaf to taps.
    QQuickItem* fixed = rig->find(QStringLiteral("fixed"));
    QVERIFY(!fixed->isEnabled());
    QVERIFY(iface(fixed)->state().disabled);
    // Disabled and checked hold together: losing its action must not make a switch report that it
    // is off.
    QVERIFY(iface(fixed)->state().checked);
    const QRectF fixedRect = fixed->mapRectToScene(QRectF(0, 0, fixed->width(), fixed->height()));
    // Sent straight to the window at the centre of the item, so the click happens although the
    // item is disabled.
    QTest::mouseClick(rig->window(), Qt::LeftButton, Qt::NoModifier, fixedRect.center().toPoint());
    QCOMPARE(fixed->property("value").toBool(), true);
    QQuickItem* track = nullptr;
    QQuickItem* knob = nullptr;
    for (QQuickItem* item : rig->items()) {
      if (!item->parentItem()) continue;
      // Each switch in the scene has parts with these same names. Walking up the parents keeps
      // those that end at `fixed`; for items elsewhere the walk runs off the root and leaves null.
      QQuickItem* owner = item;
      while (owner && owner != fixed) owner = owner->parentItem();
      if (!owner) continue;
      if (item->objectName() == QStringLiteral("track")) track = item;
      if (item->objectName() == QStringLiteral("knob")) knob = item;
    }
    QVERIFY(track && knob);
    QCOMPARE(track->property("color").value<QColor>(), QColor::fromRgba(kivo::ui::palette::primary));
    // 51 - 27 - 2 = 22, the knob's place at the end of the track.
    QCOMPARE(knob->x(), 51.0 - 27 - 2);
  }

  // Long titles elide and never overflow: a 24-character username in a compact row, a
  // long title in a full row, the top bar's title and a pill's label.
  void longNamesElide() {
    const QString user = QStringLiteral("abcdefghijklmnopqrstuvwx");
    // Guards the premise of the test: a shorter name might fit the row and leave nothing to elide.
    QCOMPARE(user.size(), 24);
    // The username comes in as a required property and not as part of the QML source, so it is
    // handled as data. The load has to supply it, since an object with an unset required property
    // is not created. The column is 210 pixels wide so that the long texts cannot fit.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    required property string user
    Column {
        x: 10; y: 10; width: 210
        KivoListRow {
            objectName: "compactRow"
            width: parent.width
            compact: true
            mono: true
            selected: true
            title: user
            subtitle: "Online"
            presence: Presence.Online
            leading: KivoAvatar { username: user; size: KivoAvatarSize.Compact }
            actionable: true
        }
        KivoListRow {
            objectName: "row"
            width: parent.width
            title: "A very long title that cannot possibly fit in this row"
            subtitle: "and a subtitle that is just as long as the title is"
            trailing: KivoRowTime { text: "12:40" }
        }
        KivoTopBar {
            width: parent.width
            objectName: "bar"
            title: "A top bar title far longer than the bar"
            subtitle: Text {
                text: "a subtitle line that is much longer than the bar"
                elide: Text.ElideRight
                textFormat: Text.PlainText
                color: "white"
            }
            canGoBack: true
            actions: [ IconCircleButton { label: "Add"; glyph: KivoGlyph.Plus } ]
        }
        PrimaryButton { width: parent.width; label: "A button label far too long for the pill" }
    }
}
)"),
                      {240, 400}, {{QStringLiteral("user"), user}}));
    rig->markOutside(user);
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join(u'\n')));
    QVERIFY2(rig->outsideTextProblems().isEmpty(), qPrintable(rig->outsideTextProblems().join(u'\n')));
    int truncated = 0;
    // Text items have a `truncated` property. Any other item returns an invalid variant, which
    // reads as false, so every item can be asked.
    for (QQuickItem* item : rig->items())
      if (item->property("truncated").toBool()) ++truncated;
    // The username, the row's title and subtitle, the bar's title and subtitle, the label.
    QCOMPARE(truncated, 6);
    QQuickItem* bar = rig->find(QStringLiteral("bar"));
    QQuickItem* add = rig->byAccessibleName(QStringLiteral("Add"));
    QVERIFY(add && add->isVisible());
    // The long title must give way to the action and not push it out. The button's rectangle is
    // taken into the bar's coordinates and has to lie within it; touching an edge still counts as
    // inside.
    const QRectF addRect = add->mapRectToItem(bar, QRectF(0, 0, add->width(), add->height()));
    QVERIFY2(QRectF(0, 0, bar->width(), bar->height()).contains(addRect), qPrintable(QString::number(addRect.x())));
    QQuickItem* row = rig->find(QStringLiteral("compactRow"));
    // The spoken name carries the whole username although the drawn one is cut, followed by the
    // subtitle after a comma.
    QCOMPARE(ScreenRig::accessibleName(row->findChild<QQuickItem*>(QStringLiteral("rowTap"))),
             user + QStringLiteral(", Online"));
  }

  // Three rows: two dividers, inset by dividerInset; one row: none. The label and the
  // section label upper-case their text.
  void groupAndLabels() {
    // The rows differ in what they carry (an icon, a dot with a subtitle, a chevron), so the
    // divider inset is checked on rows of different content. The second group has no label, which
    // leaves two upper-cased labels in the scene.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    Column {
        x: 10; y: 10; width: 300
        SectionLabel { objectName: "section"; text: "My devices" }
        KivoGroup {
            objectName: "three"
            width: parent.width
            label: "My devices"
            dividerInset: 46
            rows: [
                KivoGroupRow { title: "Laptop"; icon: KivoIcon { glyph: KivoGlyph.Laptop; size: 18 } },
                KivoGroupRow { title: "Phone"; subtitle: "Online"; dot: StatusDot { presence: Presence.Online } },
                KivoGroupRow { title: "Tablet"; chevron: true; actionable: true }
            ]
        }
        KivoGroup {
            objectName: "one"
            width: parent.width
            rows: [ KivoGroupRow { title: "Alone" } ]
        }
    }
}
)"),
                      {400, 500}));
    // All groups name their dividers alike, so a divider counts for a group only if walking up its
    // parents reaches that group. Hidden dividers are left out.
    auto dividersOf = [&](const QString& group) {
      QList<QQuickItem*> found;
      QQuickItem* g = rig->find(group);
      for (QQuickItem* item : rig->items()) {
        if (item->objectName() != QStringLiteral("divider") || !item->isVisible()) continue;
        QQuickItem* p = item;
        while (p && p != g) p = p->parentItem();
        if (p) found.append(item);
      }
      return found;
    };
    const QList<QQuickItem*> three = dividersOf(QStringLiteral("three"));
    // One fewer than the rows, the same rule as groupDividerCount: 3 rows give 2, and a single row
    // gives 0.
    QCOMPARE(three.size(), 2);
    for (QQuickItem* d : three) {
      QCOMPARE(d->height(), 1.0);
      QCOMPARE(d->x(), 46.0);
    }
    QCOMPARE(dividersOf(QStringLiteral("one")).size(), 0);
    QVERIFY(rig->byAccessibleName(QStringLiteral("MY DEVICES")));
    int shown = 0;
    for (QQuickItem* item : rig->items())
      if (item->property("text").toString() == QStringLiteral("MY DEVICES") && item->isVisible()) ++shown;
    // The section label and the label of the first group, both given as "My devices".
    QCOMPARE(shown, 2);
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join(u'\n')));
  }

  // The fill covers the clamped fraction; the node says its percent.
  void progressBar_data() {
    // The fill is in pixels of a bar 200 wide: 1.7 is clamped to 1 and gives 200, -0.2 gives 0,
    // and 0.005 gives 200 * 0.005 = 1. That last value is half a percent, which is spoken as 1%.
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("fill");
    QTest::addColumn<QString>("percent");
    QTest::addRow("over one") << 1.7 << 200.0 << "100%";
    QTest::addRow("below zero") << -0.2 << 0.0 << "0%";
    QTest::addRow("half a percent") << 0.005 << 1.0 << "1%";
  }
  void progressBar() {
    QFETCH(double, value);
    QFETCH(double, fill);
    QFETCH(QString, percent);
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    required property real v
    KivoProgressBar { objectName: "bar"; x: 10; y: 10; width: 200; value: v }
}
)"),
                      {240, 40}, {{QStringLiteral("v"), value}}));
    QQuickItem* bar = rig->find(QStringLiteral("bar"));
    QCOMPARE(bar->height(), 4.0);
    QQuickItem* fillItem = bar->findChild<QQuickItem*>(QStringLiteral("fill"));
    QCOMPARE(fillItem->width(), fill);
    // At zero the fill is hidden and not merely drawn with no width.
    QCOMPARE(fillItem->isVisible(), fill > 0);
    QCOMPARE(iface(bar)->role(), QAccessible::ProgressBar);
    QCOMPARE(iface(bar)->text(QAccessible::Name), percent);
  }

  // The initial on the username's tint; a glyph wins; hidden from accessibility.
  void avatar() {
    // The name " @abc" has a space and an "@" in front, and both must be dropped before the
    // initial and the tint are chosen.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    Row {
        KivoAvatar { objectName: "named"; username: " @abc"; size: KivoAvatarSize.Large }
        KivoAvatar { objectName: "glyph"; username: "abc"; glyph: KivoGlyph.Laptop; size: KivoAvatarSize.Compact }
    }
}
)"),
                      {200, 100}));
    QQuickItem* named = rig->find(QStringLiteral("named"));
    QCOMPARE(named->size(), QSizeF(64, 64));
    QCOMPARE(named->findChild<QQuickItem*>(QStringLiteral("initial"))->property("text").toString(), QStringLiteral("A"));
    // The tint is translucent, and the comparison includes its alpha of 0x2E. QColor::fromRgb
    // would make the expected colour opaque and never match.
    QCOMPARE(named->findChild<QQuickItem*>(QStringLiteral("tint"))->property("color").value<QColor>(),
             QColor::fromRgba(0x2E60A5FA));
    QQuickItem* glyph = rig->find(QStringLiteral("glyph"));
    QCOMPARE(glyph->size(), QSizeF(28, 28));
    // The glyph's avatar holds both forms at once, and visibility decides between them. The
    // username is set too, so this shows that the glyph takes precedence over it.
    QVERIFY(glyph->findChild<QQuickItem*>(QStringLiteral("glyphSquare"))->isVisible());
    QVERIFY(!glyph->findChild<QQuickItem*>(QStringLiteral("tint"))->isVisible());
    // Looks for a node whose whole name is "A", the initial drawn by the first avatar.
    const QStringList all = namesBelow(QAccessible::queryAccessibleInterface(rig->window()));
    QVERIFY2(!all.contains(QStringLiteral("A")), qPrintable(all.join(u'|')));
  }

  // Edits emit `edited`, the action key `submitted`; the hint shows while empty; a
  // read-only field takes no typing.
  void textField() {
    // Two fields: one that can be edited and takes focus by itself, and a read-only one with its
    // text already set.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    property var edits: []
    property string sent: ""
    Column {
        x: 10; y: 10; width: 300; spacing: 10
        KivoTextField {
            objectName: "name"
            width: parent.width
            label: "Username"
            prefix: "@"
            hint: "username"
            autofocus: true
            onEdited: (t) => edits = edits.concat([t])
            onSubmitted: (t) => sent = t
        }
        KivoTextField { objectName: "fixed"; width: parent.width; label: "Code"; text: "ABCD"; readOnly: true }
    }
}
)"),
                      {400, 200}));
    QQuickItem* field = rig->find(QStringLiteral("name"));
    QQuickItem* input = field->findChild<QQuickItem*>(QStringLiteral("input"));
    QVERIFY(field->height() >= 44);
    // Focus comes from `autofocus` alone, since nothing has been clicked. The typing below relies
    // on it.
    QVERIFY(input->hasActiveFocus());
    QVERIFY(field->findChild<QQuickItem*>(QStringLiteral("hint"))->isVisible());
    QCOMPARE(ScreenRig::accessibleName(input), QStringLiteral("Username"));
    rig->type(QStringLiteral("ab"));
    // One signal for each keystroke, carrying the whole text so far and not just the new
    // character.
    QCOMPARE(rig->root()->property("edits").toList(), QVariantList({QStringLiteral("a"), QStringLiteral("ab")}));
    QVERIFY(!field->findChild<QQuickItem*>(QStringLiteral("hint"))->isVisible());
    rig->key(Qt::Key_Return);
    QCOMPARE(rig->root()->property("sent").toString(), QStringLiteral("ab"));
    // Set by the screen: no edit reported.
    field->setProperty("text", QStringLiteral("zed"));
    // Still the two edits from typing. If a value set by the screen were reported as well, a
    // screen that writes the text back on each edit would be answering its own change.
    QCOMPARE(rig->root()->property("edits").toList().size(), 2);

    QQuickItem* fixed = rig->find(QStringLiteral("fixed"));
    QQuickItem* fixedInput = fixed->findChild<QQuickItem*>(QStringLiteral("input"));
    // Without this the key would go to the first field, and the unchanged text would prove nothing
    // about the read-only one.
    fixedInput->forceActiveFocus();
    rig->type(QStringLiteral("x"));
    QCOMPARE(fixed->property("text").toString(), QStringLiteral("ABCD"));
    // The "@" prefix is drawn beside the input but must not be a node of its own; the input is
    // announced by its label.
    const QStringList all = namesBelow(QAccessible::queryAccessibleInterface(rig->window()));
    QVERIFY2(!all.contains(QStringLiteral("@")), qPrintable(all.join(u'|')));
  }

  // The back control is labelled "Back" and emits backRequested; the title is a header; titles
  // start 4 pixels in after a back control and 16 without.
  void topBar() {
    // The two titles stand in one scene, one with a back control and one without, so both insets
    // and the absence of the second back control can be read together.
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    property int backs: 0
    Column {
        width: 400
        KivoTopBar { objectName: "withBack"; width: parent.width; title: "Transfers"; canGoBack: true; onBackRequested: backs += 1 }
        KivoScreenTitle { objectName: "plain"; width: parent.width; title: "Chats" }
    }
}
)"),
                      {400, 200}));
    QQuickItem* back = rig->byAccessibleName(QStringLiteral("Back"));
    QVERIFY(back);
    QVERIFY(rig->click(back));
    QCOMPARE(rig->root()->property("backs").toInt(), 1);
    QCOMPARE(back->mapToItem(rig->find(QStringLiteral("withBack")), QPointF(0, 0)).x(), 4.0);
    QQuickItem* plain = rig->find(QStringLiteral("plain"));
    QQuickItem* chats = rig->byAccessibleName(QStringLiteral("Chats"));
    QVERIFY(chats);
    QCOMPARE(iface(chats)->role(), QAccessible::Heading);
    // Measured on the heading's own item, found by its accessible name, so this is where the title
    // begins and not where its container does.
    QCOMPARE(chats->mapToItem(plain, QPointF(0, 0)).x(), 16.0);
    int backs = 0;
    for (QQuickItem* item : rig->items())
      if (item->objectName() == QStringLiteral("back") && item->isVisible()) ++backs;
    // Counts visible items only, so the screen title may not show a back control of its own.
    QCOMPARE(backs, 1);
  }

  // The controls as drawn (saved beside the test as controls.png): a button with an action
  // in its fill, one without at 40% of it with a label that still reads, the switch's tracks.
  void drawn() {
    QVERIFY(rig->load(header + QStringLiteral(R"(
Rectangle {
    color: KivoTheme.pageBackground
    Column {
        x: 20; y: 20; width: 320; spacing: 12
        PrimaryButton { objectName: "on"; width: parent.width; label: "Continue" }
        PrimaryButton { objectName: "off"; width: parent.width; label: "Continue"; actionable: false }
        SecondaryButton { width: parent.width; label: "Not now" }
        SecondaryButton { objectName: "secondaryOff"; width: parent.width; label: "Not now"; actionable: false }
        Row {
            spacing: 8
            IconCircleButton { label: "Search"; glyph: KivoGlyph.Search }
            IconCircleButton { label: "Send"; glyph: KivoGlyph.Up; primary: true; diameter: 32 }
            IconCircleButton { label: "Add"; glyph: KivoGlyph.Plus; actionable: false }
            KivoToggle { objectName: "toggleOn"; label: "On"; value: true }
            KivoToggle { objectName: "toggleOff"; label: "Off"; value: false }
        }
        KivoTextField { width: parent.width; label: "Username"; prefix: "@"; hint: "username" }
        KivoListRow {
            width: parent.width; compact: true; mono: true; selected: true; title: "anna"
            subtitle: "Online"; presence: Presence.Online
            leading: KivoAvatar { username: "anna"; size: KivoAvatarSize.Compact }
            actionable: true
        }
        KivoGroup {
            width: parent.width
            label: "My devices"
            rows: [
                KivoGroupRow { title: "Laptop"; chevron: true; actionable: true },
                KivoGroupRow { title: "Wi-Fi only"; toggle: KivoToggle { label: "Wi-Fi only"; value: true } }
            ]
        }
        KivoProgressBar { width: parent.width; value: 0.4 }
        KivoProgressBar { width: parent.width; value: 0.7; waiting: true }
    }
}
)"),
                      {360, 640}));
    // A single grab serves all the pixel checks below, so they describe the same frame.
    const QImage image = rig->grab(QStringLiteral("controls"));
    QVERIFY(image.save(QStringLiteral(KIVO_TEST_OUTPUT "/controls.png")));
    auto at = [&](const QString& name, QPointF local) {
      QQuickItem* item = rig->find(name);
      // Uses scene coordinates directly as image coordinates, which holds while the grabbed image
      // has one pixel for each scene unit.
      return image.pixelColor(item->mapToScene(local).toPoint());
    };
    QVERIFY(near(at(QStringLiteral("on"), {10, 25}), QColor::fromRgba(kivo::ui::palette::primary)));
    // The expected colour is blended by hand, 0.4 of the primary over 0.6 of the page, because the
    // image holds only the finished pixels.
    QVERIFY(near(at(QStringLiteral("off"), {10, 25}), onPage(kivo::ui::palette::primary, 0.4)));
    // The labels without an action read on their dimmed fills at 4.5:1 or better: the
    // strongest pixel of each against the fill beside it.
    for (const QString& name : {QStringLiteral("off"), QStringLiteral("secondaryOff")}) {
      // Every pill button names its label `pillLabel`, so the one wanted is picked by its
      // ancestor. The fill is then sampled 30 pixels in from the left edge at half height.
      QQuickItem* button = rig->find(name);
      QQuickItem* label = nullptr;
      for (QQuickItem* item : rig->items()) {
        if (item->objectName() == QStringLiteral("pillLabel") && button->isAncestorOf(item)) label = item;
      }
      const double contrast = rig->drawnContrast(label, button->mapToScene(QPointF(30, button->height() / 2)));
      QVERIFY2(contrast >= kivo::ui::kTextContrast, qPrintable(QStringLiteral("%1: %2").arg(name).arg(contrast)));
    }
    // An on switch has its knob at the right end, so its track is sampled near the left; the off
    // switch is sampled near the right for the same reason.
    QVERIFY(near(at(QStringLiteral("toggleOn"), {8, 22}), QColor::fromRgba(kivo::ui::palette::primary)));
    QVERIFY(near(at(QStringLiteral("toggleOff"), {46, 22}), onPage(0x29FFFFFF, 0x29 / 255.0)));
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join(u'\n')));
  }

 private:
  // Set only between init() and cleanup(), so a test may use it without a null check, but nothing
  // that runs outside the two may.
  std::unique_ptr<ScreenRig> rig;
};

KIVO_UI_RIG_MAIN(ControlsQml)
#include "controls_qml.moc"
