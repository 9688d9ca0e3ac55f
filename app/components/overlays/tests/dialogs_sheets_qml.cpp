// Dialogs and sheets in the screen rig, with the real QML: every way a dialog or a sheet
// can close and what its route completes with (exactly once), what the yes-or-no and the
// metered-send askers read from that, a non-dismissible sheet that ignores the outside
// tap, the drag and Escape, and how both are drawn.
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <optional>

#include "app/components/overlays/dialog_answers.hpp"
#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/overlay_route.hpp"
#include "app/theme/palette.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace dialogs_sheets_qml {

constexpr auto page = R"(
import QtQuick
import Kivo.Theme
import Kivo.Overlays

Rectangle {
    id: page

    property var answers: []
    property Component menu: Component {
        KivoSheet {
            id: sheet
            Text {
                objectName: "sheetTitle"
                height: 40
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                font: KivoText.title.font
                color: KivoText.title.color
                text: "Chat menu"
            }
            KivoDialogButton { label: "Pick"; onActivated: sheet.route.close("picked") }
        }
    }
    property Component broken: Component { QtObject {} }

    // As a screen asks: from QML, reading the answer when the route completes.
    function askRecover() {
        const route = KivoOverlays.showKivoDialog(page, "Recover @anna?", "Only do this if @anna was yours.", [
            {label: "Cancel", value: false},
            {label: "Send request", value: true, primary: true}]);
        route.finished.connect(value => { page.answers = page.answers.concat([KivoOverlays.yesNoAnswer(value)]); });
    }

    color: KivoTheme.pageBackground
}
)";

const QList<KivoDialogAction> yesNo{{.label = QStringLiteral("Cancel"), .value = false},
                                    {.label = QStringLiteral("Send request"), .value = true, .primary = true}};
const QList<KivoDialogAction> metered{
    {.label = QStringLiteral("Wait for Wi-Fi"), .value = meteredSendValue(MeteredSend::wait)},
    {.label = QStringLiteral("Send now"), .value = meteredSendValue(MeteredSend::sendNow), .primary = true}};

// What one route completed with, and how often.
struct Completion {
  int count = 0;
  QVariant value;

  void watch(OverlayRoute* route) {
    QObject::connect(route, &OverlayRoute::finished, route, [this](const QVariant& v) {
      ++count;
      value = v;
    });
  }
};

enum class Close { escape, outside, drag, first, second };

bool near(QColor actual, QRgb expected, int tolerance = 6) {
  const QColor e = QColor::fromRgb(expected);
  return std::abs(actual.red() - e.red()) <= tolerance && std::abs(actual.green() - e.green()) <= tolerance &&
         std::abs(actual.blue() - e.blue()) <= tolerance;
}

}  // namespace dialogs_sheets_qml

using namespace dialogs_sheets_qml;

class DialogsSheetsQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    rig = std::make_unique<ScreenRig>();
    QVERIFY(rig->load(QString::fromUtf8(page), {1000, 700}));
  }
  void cleanup() { rig.reset(); }

  // Every way out of the two kinds of dialog: a choice completes with its value, Escape
  // and a tap outside with none, which the yes-or-no asker reads as false and the
  // metered-send asker as neither answer.
  void dialogCloses() {
    struct Case {
      const char* name;
      const QList<KivoDialogAction>* actions;
      Close close;
      QVariant value;
      bool yes;
      std::optional<MeteredSend> send;
    };
    const QList<Case> cases{
        {"yes/no, Escape", &yesNo, Close::escape, {}, false, {}},
        {"yes/no, outside", &yesNo, Close::outside, {}, false, {}},
        {"yes/no, Cancel", &yesNo, Close::first, false, false, {}},
        {"yes/no, Send request", &yesNo, Close::second, true, true, {}},
        {"metered, Escape", &metered, Close::escape, {}, false, std::nullopt},
        {"metered, outside", &metered, Close::outside, {}, false, std::nullopt},
        {"metered, Wait for Wi-Fi", &metered, Close::first, QStringLiteral("wait"), false, MeteredSend::wait},
        {"metered, Send now", &metered, Close::second, QStringLiteral("sendNow"), false, MeteredSend::sendNow},
    };
    for (const Case& c : cases) {
      QPointer<OverlayRoute> route =
          overlays()->showKivoDialog(rig->root(), QStringLiteral("Send 12 MB on mobile data?"),
                                     QStringLiteral("This will use your mobile data."), *c.actions);
      Completion done;
      done.watch(route);
      QVERIFY2(ScreenRig::waitFor([&] { return dialogOpened(); }), c.name);
      switch (c.close) {
        case Close::escape: rig->key(Qt::Key_Escape); break;
        case Close::outside: QTest::mouseClick(rig->window(), Qt::LeftButton, {}, QPoint(10, 10)); break;
        case Close::drag: break;
        case Close::first: QVERIFY(rig->click(rig->find(c.actions->at(0).label))); break;
        case Close::second: QVERIFY(rig->click(rig->find(c.actions->at(1).label))); break;
      }
      QVERIFY2(ScreenRig::waitFor([&] { return done.count > 0; }), c.name);
      QCOMPARE(done.value, c.value);
      QCOMPARE(yesNoAnswer(done.value), c.yes);
      QCOMPARE(meteredSendAnswer(done.value), c.send);
      // The route and its dialog go once completed, and nothing completes twice.
      QVERIFY2(ScreenRig::waitFor([&] { return route.isNull() && !dialog(); }), c.name);
      QCOMPARE(done.count, 1);
    }
  }

  // A route completes once: the first close wins over a later one and over the dialog's
  // own closing, and a dialog destroyed while open completes with none.
  void dialogCompletesOnce() {
    {
      QPointer<OverlayRoute> route = overlays()->showKivoDialog(rig->root(), QStringLiteral("Cancel the request?"),
                                                                QString(), yesNo);
      Completion done;
      done.watch(route);
      QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
      route->close(true);
      if (route) route->close(false);
      rig->key(Qt::Key_Escape);
      QVERIFY(ScreenRig::waitFor([&] { return route.isNull(); }));
      QCOMPARE(done.count, 1);
      QCOMPARE(done.value, QVariant(true));
    }
    {
      // Escape first: the choice that follows comes too late.
      QPointer<OverlayRoute> route = overlays()->showKivoDialog(rig->root(), QStringLiteral("Cancel the request?"),
                                                                QString(), yesNo);
      Completion done;
      done.watch(route);
      QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
      rig->key(Qt::Key_Escape);
      if (route) route->close(true);
      QVERIFY(ScreenRig::waitFor([&] { return route.isNull(); }));
      QCOMPARE(done.count, 1);
      QCOMPARE(done.value, QVariant());
    }
    {
      QPointer<OverlayRoute> route = overlays()->showKivoDialog(rig->root(), QStringLiteral("Cancel the request?"),
                                                                QString(), yesNo);
      Completion done;
      done.watch(route);
      QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
      delete dialog();
      QCOMPARE(done.count, 1);
      QCOMPARE(done.value, QVariant());
      QVERIFY(route.isNull());
    }
  }

  // Asked from QML with plain objects: the answer arrives in the handler, false for Escape.
  void dialogFromQml() {
    QVERIFY(QMetaObject::invokeMethod(rig->root(), "askRecover"));
    QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
    QCOMPARE(rig->byObjectName(QStringLiteral("dialogTitle"))->property("text").toString(),
             QStringLiteral("Recover @anna?"));
    rig->key(Qt::Key_Escape);
    QVERIFY(ScreenRig::waitFor([&] { return rig->root()->property("answers").toList().size() == 1; }));
    QCOMPARE(rig->root()->property("answers").toList(), QVariantList{false});

    QVERIFY(QMetaObject::invokeMethod(rig->root(), "askRecover"));
    QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
    // Keyboard: Tab to the first action, Space runs it.
    rig->key(Qt::Key_Tab);
    rig->key(Qt::Key_Tab);
    rig->key(Qt::Key_Space);
    QVERIFY(ScreenRig::waitFor([&] { return rig->root()->property("answers").toList().size() == 2; }));
    QVERIFY(rig->root()->property("answers").toList().at(1).typeId() == QMetaType::Bool);
  }

  // The non-Apple dialog: the overlay surface, the primary action filled in the primary
  // colour after the text button, both at least 44 tall and named for accessibility, an
  // outside title in plain text, everything fitting a narrow window.
  void dialogDrawn() {
    for (const QSize size : {QSize(1000, 700), QSize(360, 640)}) {
      rig->resize(size);
      const QString title = hostile::markup() + QStringLiteral(" ") + hostile::name255();
      rig->markOutside(title);
      QPointer<OverlayRoute> route =
          overlays()->showKivoDialog(rig->root(), title, QStringLiteral("This will use your mobile data."), metered);
      QVERIFY(ScreenRig::waitFor([&] { return dialogOpened(); }));
      QQuickItem* wait = rig->find(QStringLiteral("Wait for Wi-Fi"));
      QQuickItem* send = rig->find(QStringLiteral("Send now"));
      QVERIFY(wait && send);
      QCOMPARE(ScreenRig::accessibleName(send), QStringLiteral("Send now"));
      QVERIFY(wait->height() >= 44 && send->height() >= 44 && wait->width() >= 44);
      const QPointF waitAt = wait->mapToScene(QPointF(wait->width() / 2, wait->height() / 2));
      const QPointF sendAt = send->mapToScene(QPointF(send->width() / 2, send->height() / 2));
      QVERIFY(sendAt.x() > waitAt.x());
      QVERIFY(near(rig->pixel(send->mapToScene(QPointF(send->width() / 2, 3)).toPoint()), palette::primary));
      QVERIFY(near(rig->pixel(wait->mapToScene(QPointF(2, wait->height() / 2)).toPoint()), palette::overlaySurface));
      const QStringList layout = rig->layoutProblems();
      QVERIFY2(layout.isEmpty(), qPrintable(layout.join(u'\n')));
      const QStringList outside = rig->outsideTextProblems();
      QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u'\n')));
      route->close();
      QVERIFY(ScreenRig::waitFor([&] { return route.isNull(); }));
    }
  }

  // Every way out of a sheet. Dismissible: a tap outside, a downward drag and Escape
  // complete with none. Not dismissible: all three leave it open. Its own control
  // closes either with its value.
  void sheetCloses() {
    struct Case {
      const char* name;
      bool dismissible;
      Close close;
      bool closes;
      QVariant value;
    };
    const QList<Case> cases{
        {"dismissible, outside", true, Close::outside, true, {}},
        {"dismissible, drag", true, Close::drag, true, {}},
        {"dismissible, Escape", true, Close::escape, true, {}},
        {"dismissible, Pick", true, Close::first, true, QStringLiteral("picked")},
        {"fixed, outside", false, Close::outside, false, {}},
        {"fixed, drag", false, Close::drag, false, {}},
        {"fixed, Escape", false, Close::escape, false, {}},
        {"fixed, Pick", false, Close::first, true, QStringLiteral("picked")},
    };
    for (const Case& c : cases) {
      QPointer<OverlayRoute> route = overlays()->showKivoSheet(rig->root(), menu(), c.dismissible);
      Completion done;
      done.watch(route);
      QVERIFY2(ScreenRig::waitFor([&] { return sheetOpened(); }), c.name);
      QQuickItem* body = rig->byObjectName(QStringLiteral("kivoSheet"));
      QVERIFY(body);
      const QRectF box = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
      switch (c.close) {
        case Close::escape: rig->key(Qt::Key_Escape); break;
        case Close::outside: QTest::mouseClick(rig->window(), Qt::LeftButton, {}, QPoint(500, 40)); break;
        case Close::drag: {
          QPoint at(int(box.center().x()), int(box.top()) + 20);
          QTest::mousePress(rig->window(), Qt::LeftButton, {}, at);
          for (int i = 0; i < 9; ++i) {
            at.ry() = std::min(at.y() + int(box.height() / 10), rig->window()->height() - 1);
            QTest::mouseMove(rig->window(), at, 10);
          }
          QTest::mouseRelease(rig->window(), Qt::LeftButton, {}, at, 10);
          break;
        }
        case Close::first: QVERIFY(rig->click(rig->find(QStringLiteral("Pick")))); break;
        case Close::second: break;
      }
      if (c.closes) {
        QVERIFY2(ScreenRig::waitFor([&] { return done.count > 0; }), c.name);
        QCOMPARE(done.value, c.value);
        QVERIFY2(ScreenRig::waitFor([&] { return route.isNull() && !sheet(); }), c.name);
        QCOMPARE(done.count, 1);
      } else {
        // Given the time a closing would take to begin, it is still fully open.
        QTest::qWait(300);
        QVERIFY2(!route.isNull() && done.count == 0, c.name);
        QCOMPARE(sheet()->property("position").toReal(), 1.0);
        QVERIFY(sheet()->property("opened").toBool());
        route->close();
        QVERIFY(ScreenRig::waitFor([&] { return route.isNull(); }));
        QCOMPARE(done.count, 1);
      }
    }
  }

  // The standard body: full width at the window's bottom, the raised surface under a
  // centred 36 by 4 handle, the children stretched between 18-pixel sides with 14 pixels
  // before each, 20 pixels free at the bottom; the page dimmed around it.
  void sheetDrawn() {
    QPointer<OverlayRoute> route = overlays()->showKivoSheet(rig->root(), menu());
    QVERIFY(ScreenRig::waitFor([&] { return sheetOpened(); }));
    QQuickItem* body = rig->byObjectName(QStringLiteral("kivoSheet"));
    const QRectF box = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
    QCOMPARE(box, QRectF(0, 700 - box.height(), 1000, box.height()));
    QQuickItem* handle = rig->byObjectName(QStringLiteral("sheetHandle"));
    QCOMPARE(handle->size(), QSizeF(36, 4));
    QCOMPARE(handle->mapToScene(QPointF(18, 0)), QPointF(500, box.top() + 10));
    QQuickItem* title = rig->byObjectName(QStringLiteral("sheetTitle"));
    const QRectF titleBox = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
    QCOMPARE(titleBox.left(), 18.0);
    QCOMPARE(titleBox.width(), 1000.0 - 36);
    QCOMPARE(titleBox.top(), box.top() + 10 + 4 + 14);
    QQuickItem* pick = rig->find(QStringLiteral("Pick"));
    const QRectF pickBox = pick->mapRectToScene(QRectF(0, 0, pick->width(), pick->height()));
    QCOMPARE(pickBox.top(), titleBox.bottom() + 14);
    QCOMPARE(pickBox.width(), 1000.0 - 36);
    QCOMPARE(pickBox.bottom(), box.bottom() - 20);
    QVERIFY(near(rig->pixel(QPoint(6, int(box.center().y()))), palette::raisedSurface));
    QVERIFY(!near(rig->pixel(QPoint(500, 40)), palette::pageBackground, 1));
    const QStringList layout = rig->layoutProblems();
    QVERIFY2(layout.isEmpty(), qPrintable(layout.join(u'\n')));
    route->close();
    QVERIFY(ScreenRig::waitFor([&] { return route.isNull(); }));
  }

  // Nothing to open on: a context outside any window, no builder, or a builder that makes
  // no item. Each route still completes once, with none.
  void nothingToOpen() {
    QQuickItem loose;
    struct Case {
      const char* name;
      std::function<OverlayRoute*()> open;
    };
    const QList<Case> cases{
        {"dialog without a window", [&] { return overlays()->showKivoDialog(&loose, QStringLiteral("t"), QString(), yesNo); }},
        {"dialog without a context", [&] { return overlays()->showKivoDialog(nullptr, QStringLiteral("t"), QString(), yesNo); }},
        {"sheet without a window", [&] { return overlays()->showKivoSheet(&loose, menu()); }},
        {"sheet without a builder", [&] { return overlays()->showKivoSheet(rig->root(), nullptr); }},
        {"sheet of no item", [&] {
           return overlays()->showKivoSheet(rig->root(), rig->root()->property("broken").value<QQmlComponent*>());
         }},
    };
    for (const Case& c : cases) {
      if (QByteArray(c.name) == "sheet of no item") QTest::ignoreMessage(QtWarningMsg, "overlays: a sheet's content must be an item");
      QPointer<OverlayRoute> route = c.open();
      Completion done;
      done.watch(route);
      QVERIFY2(ScreenRig::waitFor([&] { return route.isNull(); }), c.name);
      QCOMPARE(done.count, 1);
      QCOMPARE(done.value, QVariant());
      QVERIFY2(!dialog() && !sheet(), c.name);
    }
  }

 private:
  KivoOverlays* overlays() { return KivoOverlays::of(&rig->qml()); }
  QQmlComponent* menu() { return rig->root()->property("menu").value<QQmlComponent*>(); }
  QObject* popup(const char* name) const {
    return rig->window()->contentItem()->findChild<QObject*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
  }
  QObject* dialog() const { return popup("kivoDialog"); }
  QObject* sheet() const { return popup("kivoSheetPopup"); }
  bool dialogOpened() const { return dialog() && dialog()->property("opened").toBool(); }
  bool sheetOpened() const { return sheet() && sheet()->property("opened").toBool(); }

  std::unique_ptr<ScreenRig> rig;
};

KIVO_UI_RIG_MAIN(DialogsSheetsQml)
#include "dialogs_sheets_qml.moc"
