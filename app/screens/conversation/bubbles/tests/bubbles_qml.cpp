// The file bubbles and the notice strips in the screen rig, with the real QML of the
// bubbles, the components and the overlays: the one text action and the calls it makes,
// the paused tile (amber ring, Resume only when given), the ticks, a moving bubble's fixed
// width, the very narrow window, the long name, the gestures, the banners' texts, colours
// and announcements, and pictures of a conversation's bubbles, wide and narrow.
#include <QAccessibleEvent>
#include <QDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <optional>

#include "app/components/overlays/live_region.hpp"
#include "app/l10n/formatters.hpp"
#include "app/screens/conversation/bubbles/bubble_view.hpp"
#include "bubbles_pages.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_BubblesPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace std::chrono_literals;
using namespace bubbles_pages;

namespace {

// One bubble across the window; `given` names the actions it gets, each logging its name.
const QString kPage = QStringLiteral(R"(
import QtQuick
import Kivo.Bubbles

Rectangle {
    id: page
    property fileItem item
    property var given: []
    property real share: 0.6
    property var log: []
    function note(what) { page.log = page.log.concat([what]); }
    function has(name) { return page.given.indexOf(name) >= 0; }
    color: "#0B0F17"

    FileBubble {
        objectName: "bubble"
        y: 20
        width: page.width
        item: page.item
        widthShare: page.share
        canPause: page.has("pause")
        canResume: page.has("resume")
        canSendAgain: page.has("sendAgain")
        canRetry: page.has("retry")
        canDownloadNow: page.has("downloadNow")
        onTapped: page.note("tap")
        onMenuRequested: page.note("menu")
        onPauseRequested: page.note("pause")
        onResumeRequested: page.note("resume")
        onSendAgainRequested: page.note("sendAgain")
        onRetryRequested: page.note("retry")
        onDownloadNowRequested: page.note("downloadNow")
    }
}
)");

const QStringList kAll{QStringLiteral("pause"), QStringLiteral("resume"), QStringLiteral("sendAgain"),
                       QStringLiteral("retry"), QStringLiteral("downloadNow")};

struct Bench {
  ScreenRig rig;

  QQuickItem* load(const FileItem& f, const QStringList& given = kAll, QSize size = {900, 400}, qreal share = 0.6) {
    return rig.load(kPage, size, {{QStringLiteral("item"), value(f)}, {QStringLiteral("given"), given},
                                  {QStringLiteral("share"), share}});
  }
  void set(const FileItem& f) { rig.root()->setProperty("item", value(f)); }
  QStringList log() const { return rig.root()->property("log").toStringList(); }
  QQuickItem* named(const QString& name) const { return rig.byObjectName(name); }
  bool shown(const QString& name) const {
    QQuickItem* item = rig.byObjectName(name);
    return item && item->isVisible();
  }
  QString text(const QString& name) const {
    QQuickItem* item = rig.byObjectName(name);
    return item ? item->property("text").toString() : QStringLiteral("<none: %1>").arg(name);
  }
  qreal bodyWidth() const { return named(QStringLiteral("bubbleBody"))->width(); }
  QQuickItem* bubble() const { return named(QStringLiteral("bubble")); }
  QStringList problems() const { return rig.layoutProblems() + rig.outsideTextProblems(); }
};

}  // namespace

class BubblesQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The one text action, by state and direction with every action given, and what a tap
  // on it runs (that action only, not the bubble's tap).
  void theTextAction() {
    struct Case {
      const char* name;
      FileItem item;
      QStringList given;
      QString label;
      QString call;
    };
    const Case cases[] = {
        {"failed incoming", file(FileFailed{}, in), kAll, QStringLiteral("Retry"), QStringLiteral("retry")},
        {"failed outgoing", file(FileFailed{}, out), kAll, QStringLiteral("Send again"), QStringLiteral("sendAgain")},
        {"expired incoming, send again not given", file(FileExpired{}, in), {QStringLiteral("retry")}, {}, {}},
        {"cancelled outgoing", file(FileCancelled{}, out), kAll, QStringLiteral("Send again"),
         QStringLiteral("sendAgain")},
        {"waiting for Wi-Fi", file(FileWaitingForWifi{}, in), kAll, QStringLiteral("Download now"),
         QStringLiteral("downloadNow")},
        {"saved", file(FileSaved{}, in), kAll, {}, {}},
    };
    for (const Case& c : cases) {
      Bench b;
      QVERIFY2(b.load(c.item, c.given), c.name);
      QQuickItem* action = b.named(QStringLiteral("bubbleAction"));
      QVERIFY2(action, c.name);
      if (c.label.isEmpty()) {
        QVERIFY2(!action->isVisible(), c.name);
        continue;
      }
      QVERIFY2(action->isVisible(), c.name);
      QCOMPARE(ScreenRig::accessibleName(action), c.label);
      QVERIFY(b.rig.click(action));
      QCOMPARE(b.log(), QStringList{c.call});
      QVERIFY2(b.problems().isEmpty(), qPrintable(b.problems().join(u'\n')));
    }
  }

  // Paused: an amber ring; the play overlay "Resume" only with a resume action, and its tap
  // runs resume alone. Without it the tile speaks its percent.
  void thePausedTile() {
    Bench b;
    QVERIFY(b.load(file(FilePaused{}, in, 1000, 400), {QStringLiteral("retry")}));
    QVERIFY(!b.shown(QStringLiteral("tileOverlay")));
    QQuickItem* tile = b.named(QStringLiteral("tile"));
    QVERIFY(tile && tile->isVisible());
    QCOMPARE(ScreenRig::accessibleName(tile), QStringLiteral("40%"));
    QQuickItem* ring = nullptr;
    for (QQuickItem* item : b.rig.items()) {
      if (item->objectName() == QStringLiteral("ring") && item->isVisible()) ring = item;
    }
    QVERIFY(ring);
    QCOMPARE(ring->property("paused").toBool(), true);
    QCOMPARE(b.text(QStringLiteral("bubbleState")), QStringLiteral("Paused"));
    QCOMPARE(b.bubble()->property("stateLabel").toString(), QStringLiteral("Paused"));
    QCOMPARE(b.bubble()->property("sizeLabel").toString(), QStringLiteral("0.4 of 1 KB"));
    // The amber of the ring, at the tile's top centre: the reddest pixel of its stroke.
    const QImage shot = b.rig.grab(QStringLiteral("paused"));
    QColor amber;
    for (int dy = 0; dy < 5; ++dy) {
      const QPoint at = ring->mapToScene(QPointF(ring->width() / 2, dy + 0.5)).toPoint();
      const QColor c = shot.pixelColor(at);
      if (c.red() > amber.red()) amber = c;
    }
    QVERIFY2(amber.red() > 0xC0 && amber.green() > 0x90 && amber.blue() < 0x60, qPrintable(amber.name()));

    b.rig.root()->setProperty("given", QStringList{QStringLiteral("resume")});
    QVERIFY(b.rig.waitFor([&] { return b.shown(QStringLiteral("tileOverlay")); }));
    QCOMPARE(ScreenRig::accessibleName(b.named(QStringLiteral("tileOverlay"))), QStringLiteral("Resume"));
    QVERIFY(b.rig.click(b.named(QStringLiteral("tileOverlay"))));
    QCOMPARE(b.log(), QStringList{QStringLiteral("resume")});

    // Moving with a pause action: "Pause".
    b.rig.root()->setProperty("given", QStringList{QStringLiteral("pause")});
    b.set(file(FileReceiving{}, in, 1000, 400, 90s));
    QVERIFY(b.rig.waitFor([&] { return b.shown(QStringLiteral("tileOverlay")); }));
    QCOMPARE(ScreenRig::accessibleName(b.named(QStringLiteral("tileOverlay"))), QStringLiteral("Pause"));
    QCOMPARE(b.bubble()->property("stateLabel").toString(), QStringLiteral("Receiving · 2 min left"));
    QVERIFY(b.rig.click(b.named(QStringLiteral("tileOverlay"))));
    QCOMPARE(b.log(), (QStringList{QStringLiteral("resume"), QStringLiteral("pause")}));
  }

  // Ticks on outgoing files only: one when delivered, two when saved. The core never marks
  // an outgoing file saved today: the two ticks are shown on scripted data.
  void theTicks() {
    struct Case {
      const char* name;
      FileItem item;
      QString tick;
    };
    const Case cases[] = {
        {"outgoing delivered", file(FileDelivered{}, out), QStringLiteral("delivered")},
        {"outgoing saved", file(FileSaved{}, out), QStringLiteral("saved")},
        {"incoming saved", file(FileSaved{}, in), {}},
        {"outgoing sending", file(FileSending{}, out), {}},
    };
    for (const Case& c : cases) {
      Bench b;
      QVERIFY2(b.load(c.item), c.name);
      QCOMPARE(b.text(QStringLiteral("bubbleTime")), QStringLiteral("14:07"));
      for (const QString& tick : {QStringLiteral("delivered"), QStringLiteral("saved")}) {
        QVERIFY2(b.shown(QStringLiteral("bubbleTick:") + tick) == (tick == c.tick), c.name);
      }
    }
  }

  // Outgoing at the end edge in teal, incoming at the start edge in slate.
  void theSidesAndColours() {
    Bench b;
    QVERIFY(b.load(file(FileSaved{}, out, 1500, 1500)));
    QQuickItem* body = b.named(QStringLiteral("bubbleBody"));
    QCOMPARE(body->x() + body->width(), 900.0);
    QCOMPARE(b.rig.pixel(body->mapToScene(QPointF(body->width() / 2, 4)).toPoint()), QColor(0x0A, 0x2A, 0x35));
    b.set(file(FileSaved{}, in, 1500, 1500));
    QVERIFY(b.rig.waitFor([&] { return body->x() == 0; }));
    QCOMPARE(b.rig.pixel(body->mapToScene(QPointF(body->width() / 2, 4)).toPoint()), QColor(0x1E, 0x29, 0x3B));
    // The sender's bottom corner is the small one: a pixel 3 in from it is filled for the
    // sender (start, incoming) and not on the other side.
    const QPointF start = body->mapToScene(QPointF(3, body->height() - 3));
    const QPointF end = body->mapToScene(QPointF(body->width() - 3, body->height() - 3));
    QCOMPARE(b.rig.pixel(start.toPoint()), QColor(0x1E, 0x29, 0x3B));
    QCOMPARE(b.rig.pixel(end.toPoint()), QColor(0x0B, 0x0F, 0x17));
  }

  // A moving bubble is exactly B wide, and progress does not move it; a finished one takes
  // its own width.
  void aMovingBubbleKeepsItsWidth() {
    Bench b;
    QVERIFY(b.load(file(FileSending{}, out, 2500000, 0, 600s), kAll, {900, 400}, 0.6));
    QCOMPARE(b.bodyWidth(), 540.0);
    for (qint64 done : {125000, 900000, 1800000, 2450000}) {
      b.set(file(FileSending{}, out, 2500000, done, std::chrono::seconds(600 - done / 5000)));
      const QString size = formatProgress(AppLocalizationsEn(), done, 2500000) + QStringLiteral(" \u00b7 ");
      QVERIFY(b.rig.waitFor([&] { return b.text(QStringLiteral("bubbleSize")) == size; }));
      QCOMPARE(b.bodyWidth(), 540.0);
    }
    b.set(file(FileDelivered{}, out, 2500000, 2500000));
    QVERIFY(b.rig.waitFor([&] { return b.bodyWidth() < 540; }));
    b.rig.grab(QStringLiteral("delivered"));
    QVERIFY2(b.problems().isEmpty(), qPrintable(b.problems().join(u'\n')));
  }

  // So narrow that even the state word does not fit: the state word alone, wrapped; a bit
  // wider, the state word whole beside a shrinking size part.
  void aVeryNarrowWindow() {
    Bench b;
    QVERIFY(b.load(file(FileWaitingForWifi{}, in), {}, {140, 400}, 0.88));
    QCOMPARE(b.bodyWidth(), 140.0);
    QVERIFY(!b.shown(QStringLiteral("bubbleSize")));
    QQuickItem* state = b.named(QStringLiteral("bubbleState"));
    QVERIFY(state->isVisible());
    QCOMPARE(state->property("text").toString(), QStringLiteral("Waiting for Wi-Fi"));
    QVERIFY2(state->property("lineCount").toInt() > 1, qPrintable(state->property("lineCount").toString()));
    QVERIFY(state->width() <= 140 - 84);
    QVERIFY2(b.rig.layoutProblems().isEmpty(), qPrintable(b.rig.layoutProblems().join(u'\n')));

    // Wider, with room for the state word but not the whole status: the size part shrinks
    // beside the whole state word, on one line.
    b.set(file(FileSending{}, out, 2500000, 512000, 90s));
    b.rig.resize({250, 400});
    QVERIFY(b.rig.waitFor([&] { return b.shown(QStringLiteral("bubbleSize")); }));
    QCOMPARE(b.bodyWidth(), 250.0);
    QCOMPARE(state->property("text").toString(), QStringLiteral("Sending · 2 min left"));
    QCOMPARE(state->property("lineCount").toInt(), 1);
    QVERIFY(!state->property("truncated").toBool());
    QVERIFY(b.named(QStringLiteral("bubbleSize"))->property("truncated").toBool());
    QCOMPARE(state->x() + state->width(), 250.0 - 84);
    b.rig.grab(QStringLiteral("split"));
    QVERIFY2(b.rig.layoutProblems().isEmpty(), qPrintable(b.rig.layoutProblems().join(u'\n')));
  }

  // A long name is shortened in the middle, keeps its extension and is announced whole;
  // the note shows; outside texts stay plain.
  void aLongNameAndANote() {
    Bench b;
    FileItem f = file(FileSaved{}, in, 1500, 1500);
    f.name = hostile::name255();
    f.note = hostile::markup();
    b.rig.markOutside({f.name, *f.note});
    QVERIFY(b.load(f, kAll, {500, 400}, 0.88));
    const QString shown = b.text(QStringLiteral("bubbleName"));
    QVERIFY2(shown.contains(QChar(u'\u2026')) && shown.endsWith(QStringLiteral(".jpg")), qPrintable(shown));
    QCOMPARE(ScreenRig::accessibleName(b.named(QStringLiteral("bubbleName"))), f.name);
    QVERIFY(b.shown(QStringLiteral("bubbleNote")));
    QCOMPARE(b.text(QStringLiteral("bubbleNote")), *f.note);
    QCOMPARE(b.bodyWidth(), 440.0);
    QVERIFY2(b.problems().isEmpty(), qPrintable(b.problems().join(u'\n')));

    f.note.reset();
    b.set(f);
    QVERIFY(b.rig.waitFor([&] { return !b.shown(QStringLiteral("bubbleNote")); }));
  }

  // A tap runs the tap action, a secondary click and a long press the menu, anywhere on the
  // bubble; the overlay takes its own tap first.
  void theGestures() {
    Bench b;
    QVERIFY(b.load(file(FileSending{}, out, 1000, 100), {QStringLiteral("pause")}));
    QQuickItem* name = b.named(QStringLiteral("bubbleName"));
    QVERIFY(b.rig.click(name));
    QVERIFY(b.rig.click(name, Qt::RightButton));
    QQuickItem* area = b.named(QStringLiteral("bubbleArea"));
    const QPoint at = area->mapToScene(QPointF(area->width() - 20, area->height() - 8)).toPoint();
    QTest::mousePress(b.rig.window(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(b.rig.waitFor([&] { return b.log().size() == 3; }));
    QTest::mouseRelease(b.rig.window(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(b.rig.click(b.named(QStringLiteral("tileOverlay"))));
    QCOMPARE(b.log(), (QStringList{QStringLiteral("tap"), QStringLiteral("menu"), QStringLiteral("menu"),
                                   QStringLiteral("pause")}));
  }

  // The strips: caption text in the tone's colour over a faint red (failed) or amber
  // ground, announced when shown and when the text changes.
  void theBanners() {
    static QStringList alerts;
    alerts.clear();
    const AlertSink before = installAlertSink([](QAccessibleEvent* e) {
      if (e->type() == QAccessible::Alert && e->object()) alerts.append(e->object()->property("text").toString());
    });
    {
      ScreenRig rig;
      QVERIFY(rig.load(QStringLiteral(R"(
import QtQuick
import Kivo.Theme
import Kivo.Bubbles
Rectangle {
    color: "#0B0F17"
    property string notice: "Key changed."
    Column {
        width: parent.width
        spacing: 8
        NoticeBanner { objectName: "failed"; width: parent.width; text: parent.parent.notice; tone: KivoTone.Failed }
        ConnectionBanner { width: parent.width }
    }
}
)"),
                       {600, 200}));
      QQuickItem* failed = rig.byObjectName(QStringLiteral("failed"));
      QQuickItem* connection = rig.byObjectName(QStringLiteral("connectionBanner"));
      QVERIFY(failed && connection);
      QCOMPARE(failed->width(), 600.0);
      QCOMPARE(failed->property("color").value<QColor>(), QColor::fromRgba(0x1AFB7185));
      QCOMPARE(connection->property("color").value<QColor>(), QColor::fromRgba(0x1AFBBF24));
      QQuickItem* text = nullptr;
      for (QQuickItem* item : connection->childItems()) {
        if (item->objectName() == QStringLiteral("noticeText")) text = item;
      }
      QVERIFY(text);
      QCOMPARE(text->property("text").toString(), QStringLiteral("No connection. Transfers resume on their own."));
      QCOMPARE(text->property("color").value<QColor>(), QColor::fromRgba(0xFFFBBF24));
      QCOMPARE(text->y(), 8.0);
      QCOMPARE(connection->height(), text->height() + 16);
      QVERIFY(alerts.contains(QStringLiteral("Key changed.")));
      QVERIFY(alerts.contains(QStringLiteral("No connection. Transfers resume on their own.")));
      rig.root()->setProperty("notice", QStringLiteral("Key changed again."));
      QVERIFY(alerts.contains(QStringLiteral("Key changed again.")));
      QVERIFY2(rig.layoutProblems().isEmpty(), qPrintable(rig.layoutProblems().join(u'\n')));
    }
    installAlertSink(before);
  }

  // Pictures: a conversation's bubbles in each state, wide and narrow.
  void pictures() {
    const QVariantList items = conversationItems();
    const std::pair<const char*, QSize> shots[] = {{"bubbles_wide", {900, 1500}}, {"bubbles_narrow", {380, 1700}}};
    for (const auto& [name, size] : shots) {
      ScreenRig rig;
      QVERIFY(rig.load(kListPage, size, {{QStringLiteral("items"), items},
                                     {QStringLiteral("share"), size.width() >= 720 ? 0.6 : 0.88}}));
      QDir().mkpath(QStringLiteral(KIVO_TEST_OUTPUT "/shots"));
      QVERIFY(rig.grab(QString::fromUtf8(name))
                  .save(QStringLiteral(KIVO_TEST_OUTPUT "/shots/") + QString::fromUtf8(name) + QStringLiteral(".png")));
      QVERIFY2(rig.layoutProblems().isEmpty(), qPrintable(rig.layoutProblems().join(u'\n')));
    }
  }
};

KIVO_UI_RIG_MAIN(BubblesQml)
#include "bubbles_qml.moc"
