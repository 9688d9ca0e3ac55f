// The toast layer in the screen rig: a toast replaces the one showing and only its own
// time hides it, its text is the failure's sentence in plain text, it is announced to
// assistive technology, it fits a narrow window, and without a layer nothing is shown.
#include <QAccessible>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <functional>
#include <utility>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/live_region.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/theme/palette.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace std::chrono_literals;

namespace toasts_qml {

constexpr auto page = R"(
import QtQuick
import Kivo.Theme
import Kivo.Overlays

Rectangle {
    color: KivoTheme.pageBackground
    Text { objectName: "pageText"; x: 20; y: 20; text: "Chats"; color: KivoTheme.text }
    ToastLayer { anchors.fill: parent }
}
)";

constexpr auto pageWithoutLayer = R"(
import QtQuick
import Kivo.Theme

Rectangle { color: KivoTheme.pageBackground }
)";

// The toasts' ends, run when the test says instead of after their time.
struct ManualTimer {
  QList<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;

  ToastHost::Scheduler scheduler() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) { pending.append({delay, std::move(fn)}); };
  }
  void run(qsizetype i) { pending.at(i).second(); }
};

// The alerts sent to assistive technology, with the name their object had then.
struct Alert {
  QObject* object;
  QString name;
};
QList<Alert> alerts;

void recordAlert(QAccessibleEvent* event) {
  if (event->type() != QAccessible::Alert) return;
  QAccessibleInterface* iface = event->accessibleInterface();
  alerts.append({event->object(), iface ? iface->text(QAccessible::Name) : QString()});
}

bool near(QColor actual, QRgb expected, int tolerance = 6) {
  const QColor e = QColor::fromRgb(expected);
  return std::abs(actual.red() - e.red()) <= tolerance && std::abs(actual.green() - e.green()) <= tolerance &&
         std::abs(actual.blue() - e.blue()) <= tolerance;
}

}  // namespace toasts_qml

using namespace toasts_qml;

class ToastsQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { installAlertSink(recordAlert); }
  void init() {
    rig = std::make_unique<ScreenRig>();
    alerts.clear();
    timer = ManualTimer{};
    host()->setScheduler(timer.scheduler());
  }
  void cleanup() { rig.reset(); }

  // Two failures in quick succession: the first toast goes at once, only the second
  // shows, and the first one's time running out hides nothing; the second's does.
  void secondReplacesFirst() {
    QVERIFY(rig->load(QString::fromUtf8(page), {1000, 700}));
    QQuickItem* toast = rig->byObjectName(QStringLiteral("toast"));
    QQuickItem* text = rig->byObjectName(QStringLiteral("toastText"));
    QVERIFY(toast && text);
    QVERIFY(!toast->isVisible());

    overlays()->showErrorToast(QStringLiteral("server unreachable"));
    overlays()->showErrorToast(QStringLiteral("  rate limited!  "));
    QVERIFY(toast->isVisible());
    QCOMPARE(text->property("text").toString(), QStringLiteral("Rate limited!"));
    QCOMPARE(ScreenRig::accessibleName(toast), QStringLiteral("Rate limited!"));
    // One toast on screen: no second copy queued behind it.
    int shown = 0;
    for (QQuickItem* item : rig->items()) shown += item->objectName() == QStringLiteral("toast") && item->isVisible();
    QCOMPARE(shown, 1);

    // Each toast asks for its 4 seconds once.
    QCOMPARE(timer.pending.size(), 2);
    QCOMPARE(timer.pending.at(0).first, 4000ms);
    QCOMPARE(timer.pending.at(1).first, 4000ms);
    timer.run(0);
    QVERIFY(toast->isVisible());
    QCOMPARE(text->property("text").toString(), QStringLiteral("Rate limited!"));
    timer.run(1);
    QVERIFY(!toast->isVisible());
    QVERIFY(!host()->showing());

    // A toast after that shows again, for its own time.
    overlays()->showKivoToast(QStringLiteral("Connected with @anna"));
    QVERIFY(toast->isVisible());
    QCOMPARE(timer.pending.size(), 3);
    timer.run(2);
    QVERIFY(!toast->isVisible());
  }

  // Each toast is announced once, through the layer's toast item, already named by its text.
  void announced() {
    QVERIFY(rig->load(QString::fromUtf8(page), {1000, 700}));
    QQuickItem* toast = rig->byObjectName(QStringLiteral("toast"));
    overlays()->showErrorToast(QStringLiteral("no local network"));
    overlays()->showKivoToast(QStringLiteral("Saved"));
    QCOMPARE(alerts.size(), 2);
    QCOMPARE(alerts.at(0).object, toast);
    QCOMPARE(alerts.at(0).name, QStringLiteral("No local network."));
    QCOMPARE(alerts.at(1).object, toast);
    QCOMPARE(alerts.at(1).name, QStringLiteral("Saved"));

    // The function screens use for lines of their own.
    QQuickItem* pageText = rig->byObjectName(QStringLiteral("pageText"));
    overlays()->announce(pageText);
    QCOMPARE(alerts.size(), 3);
    QCOMPARE(alerts.at(2).object, pageText);
    overlays()->announce(nullptr);
    QCOMPARE(alerts.size(), 3);
  }

  // The toast's look: the overlay surface with its hairline, at the bottom centre, the
  // core's text in plain text (markup shown as it is), fitting a narrow window.
  void drawnAndFits() {
    RequestListener listener;
    struct Case {
      QSize window;
      QString message;
    };
    const QList<Case> cases{
        {{1000, 700}, QStringLiteral("server unreachable")},
        {{360, 640}, hostile::markup() + hostile::image(listener) + QStringLiteral(" ") + hostile::name255()},
        {{360, 640}, hostile::emoji() + hostile::combining()},
    };
    for (const Case& c : cases) {
      QVERIFY(rig->load(QString::fromUtf8(page), c.window));
      rig->markOutside(c.message);
      overlays()->showErrorToast(c.message);
      QQuickItem* toast = rig->byObjectName(QStringLiteral("toast"));
      QVERIFY(toast->isVisible());
      const QRectF box = toast->mapRectToScene(QRectF(0, 0, toast->width(), toast->height()));
      QVERIFY2(box.left() >= 16 && box.right() <= c.window.width() - 16, qPrintable(c.message));
      QCOMPARE(qRound(box.bottom()), c.window.height() - 16);
      QCOMPARE(qRound(box.center().x()), c.window.width() / 2);
      QVERIFY(near(rig->pixel(QPoint(int(box.left()) + 6, int(box.center().y()))), palette::overlaySurface));
      QVERIFY(near(rig->pixel(QPoint(int(box.center().x()), int(box.bottom()) + 4)), palette::pageBackground));
      const QStringList layout = rig->layoutProblems();
      QVERIFY2(layout.isEmpty(), qPrintable(layout.join(u'\n')));
      const QStringList outside = rig->outsideTextProblems();
      QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u'\n')));
    }
    QVERIFY(rig->fetchBarrier(listener));
    QCOMPARE(listener.requestsFor(QStringLiteral("hostile.png")), 0);
  }

  // Without a toast layer a toast is dropped: nothing shows, is announced or is timed; so
  // is an empty text.
  void droppedWithoutLayer() {
    QVERIFY(rig->load(QString::fromUtf8(pageWithoutLayer), {1000, 700}));
    overlays()->showErrorToast(QStringLiteral("server unreachable"));
    QVERIFY(!host()->showing());
    QVERIFY(alerts.isEmpty());
    QVERIFY(timer.pending.isEmpty());

    // A layer that was there and went takes its toast with it.
    QVERIFY(rig->load(QString::fromUtf8(page), {1000, 700}));
    overlays()->showKivoToast(QString());
    QVERIFY(!host()->showing());
    overlays()->showKivoToast(QStringLiteral("Saved"));
    QVERIFY(host()->showing());
    QVERIFY(rig->load(QString::fromUtf8(pageWithoutLayer), {1000, 700}));
    QVERIFY(!host()->showing());
    overlays()->showKivoToast(QStringLiteral("Saved again"));
    QVERIFY(!host()->showing());
    QCOMPARE(alerts.size(), 1);
  }

 private:
  KivoOverlays* overlays() { return KivoOverlays::of(&rig->qml()); }
  ToastHost* host() { return overlays()->toasts(); }

  std::unique_ptr<ScreenRig> rig;
  ManualTimer timer;
};

KIVO_UI_RIG_MAIN(ToastsQml)
#include "toasts_qml.moc"
