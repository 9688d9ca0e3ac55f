// The screen rig over its own test screen: the window's size and fonts, the outside-text
// walk (a name in the default format is caught; plain text shows markup literally and
// fetches nothing), the layout checks, pixels, input (and the wait until a closing popup no
// longer takes it), the scripted engine under the real state objects, the shell's channel
// ends and the clock.
#include <QFontInfo>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/engine/repositories.hpp"
#include "app/engine/transfers_model.hpp"
#include "app/state/settings.hpp"
#include "app/l10n/middle_ellipsis.hpp"
#include "testing/qt/support/wait.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace std::chrono_literals;

namespace {

QVariantMap names(const QString& plain, const QString& byDefault) {
  return {{QStringLiteral("plainName"), plain}, {QStringLiteral("defaultName"), byDefault}};
}

Transfer transferWithNote(const QString& id, const QString& note, qint64 createdMs) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("anna");
  t.direction = TransferDirection::incoming;
  t.status.phase = TransferPhase::receiving;
  t.note = note;
  t.files = {TransferFile{.index = 0, .name = hostile::name255(), .size = 10}};
  t.bytesTotal = 10;
  t.created = QDateTime::fromMSecsSinceEpoch(createdMs);
  t.updated = t.created;
  t.live = true;
  return t;
}

}  // namespace

class UiRigTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { rig = std::make_unique<ScreenRig>(); }
  void cleanup() { rig.reset(); }

  // The window has the size asked for and the texts resolve the bundled Inter.
  void sizeAndFonts() {
    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(QStringLiteral("a.jpg"), QStringLiteral("b.jpg"))));
    QCOMPARE(rig->window()->size(), QSize(1180, 780));
    QCOMPARE(rig->root()->size(), QSizeF(1180, 780));
    QCOMPARE(rig->window()->devicePixelRatio(), 1.0);
    const QFont font = rig->byObjectName(QStringLiteral("plainName"))->property("font").value<QFont>();
    QCOMPARE(QFontInfo(font).family(), QStringLiteral("Inter"));
    QCOMPARE(rig->grab(QStringLiteral("whole")).size(), QSize(1180, 780));
    // The message table and the formatters as QML reads them.
    QCOMPARE(rig->byObjectName(QStringLiteral("figures"))->property("text").toString(),
             QString::fromUtf16(u"1.3 KB | 0.5 of 2.5 MB | 2 min | 1 file | Held \u00b7 < 1 h left | Waiting for Wi-Fi"));
  }

  // A name holding markup and an image: as plain text it shows every character and asks
  // the listener for nothing; the same kind of text in the default format fetches its image
  // (so fetching works here) and the walk names that item.
  void outsideTextWalk() {
    RequestListener listener;
    const QString plain = hostile::markup() + hostile::image(listener, QStringLiteral("plain.png"));
    const QString control = hostile::image(listener, QStringLiteral("control.png"));
    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(plain, control)));
    rig->markOutside({plain, control});

    QQuickItem* shown = rig->byObjectName(QStringLiteral("plainName"));
    QCOMPARE(shown->property("text").toString(), plain);
    // Tags are laid out as characters, not read.
    const QFont font = shown->property("font").value<QFont>();
    QVERIFY(shown->property("truncated").toBool() ||
            qAbs(shown->property("contentWidth").toReal() - textWidth(plain, font)) < 1);

    QVERIFY(ScreenRig::waitFor([&] { return listener.requestsFor(QStringLiteral("control.png")) > 0; }));
    QVERIFY(rig->fetchBarrier(listener));
    QCOMPARE(listener.requestsFor(QStringLiteral("plain.png")), 0);

    const QStringList problems = rig->outsideTextProblems();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.front().contains(QStringLiteral("\"defaultName\"")), qPrintable(problems.front()));

    // Shortened around "…", an outside text is still recognised.
    rig->byObjectName(QStringLiteral("defaultName"))->setProperty("text", QStringLiteral("<b>bold</b>…photo.jpg"));
    QCOMPARE(rig->outsideTextProblems().size(), 1);
    // A fixed text in the default format is no outside text.
    rig->byObjectName(QStringLiteral("defaultName"))->setProperty("text", QStringLiteral("Back"));
    QCOMPARE(rig->outsideTextProblems(), QStringList());
  }

  // Every hostile text as a name: the shortened and the elided names fit, nothing reaches
  // outside the window, and a text that overflows its box, an elided text beside free room
  // in its row or an item past the edge is named.
  void layoutChecks() {
    RequestListener listener;
    for (const QString& name : hostile::all(listener)) {
      QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(name, QStringLiteral("Back"))));
      const QStringList problems = rig->layoutProblems();
      QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
      const QString middle = rig->byObjectName(QStringLiteral("middleName"))->property("shownText").toString();
      QVERIFY2(middle == name || middle.contains(kEllipsis), qPrintable(middle));
      QCOMPARE(ScreenRig::accessibleName(rig->byObjectName(QStringLiteral("middleName"))), name);
    }

    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(hostile::name255(), QStringLiteral("Back"))));
    auto* plain = rig->byObjectName(QStringLiteral("plainName"));
    plain->setProperty("elide", int(Qt::ElideNone));
    QStringList problems = rig->layoutProblems();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.front().contains(QStringLiteral("\"plainName\"")) && problems.front().contains(QStringLiteral("wide")),
             qPrintable(problems.front()));
    plain->setProperty("elide", int(Qt::ElideRight));
    // An elided caption held narrower than its row leaves room the row could give it.
    rig->root()->setProperty("captionCap", 200);
    QVERIFY(ScreenRig::waitFor([&] { return rig->byObjectName(QStringLiteral("caption"))->width() <= 200; }));
    problems = rig->layoutProblems();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.front().contains(QStringLiteral("\"caption\"")) && problems.front().contains(QStringLiteral("free")),
             qPrintable(problems.front()));
    rig->root()->setProperty("captionCap", qInf());
    QVERIFY(ScreenRig::waitFor([&] { return rig->layoutProblems().isEmpty(); }));
    rig->byObjectName(QStringLiteral("swatch"))->setX(1160);
    problems = rig->layoutProblems();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.front().contains(QStringLiteral("\"swatch\"")) && problems.front().contains(QStringLiteral("outside")),
             qPrintable(problems.front()));
    // A smaller window pushes the drop target past its edge.
    rig->byObjectName(QStringLiteral("swatch"))->setX(700);
    rig->resize({800, 600});
    problems = rig->layoutProblems();
    QVERIFY2(problems.join(u'\n').contains(QStringLiteral("\"dropTarget\"")), qPrintable(problems.join(u'\n')));
  }

  void pixels() {
    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(QStringLiteral("a"), QStringLiteral("b"))));
    QCOMPARE(rig->pixel({720, 40}), QColor(0x22, 0xD3, 0xEE));
    QCOMPARE(rig->pixel({1100, 700}), QColor(0x0B, 0x0F, 0x17));
    QCOMPARE(rig->pixel({760, 100}), QColor(0x06, 0xB6, 0xD4));
  }

  // Items by object name and by accessible name; clicks, keys, a shortcut and a drop.
  void input() {
    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, names(QStringLiteral("a"), QStringLiteral("b"))));
    QQuickItem* button = rig->find(QStringLiteral("Back"));
    QCOMPARE(button, rig->byObjectName(QStringLiteral("button")));
    QVERIFY(rig->click(button));
    QVERIFY(rig->click(button));
    QCOMPARE(rig->root()->property("clicks").toInt(), 2);
    QVERIFY(!rig->click(nullptr));

    rig->type(QStringLiteral("héllo"));
    QCOMPARE(rig->byObjectName(QStringLiteral("input"))->property("text").toString(), QStringLiteral("héllo"));
    rig->key(Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(rig->root()->property("shortcuts").toInt(), 1);

    const QString path = rig->dir() + QStringLiteral("/dropped file.txt");
    QVERIFY(rig->drop(rig->byObjectName(QStringLiteral("dropTarget")), {path}));
    QCOMPARE(rig->root()->property("dropped").toStringList(), QStringList{QUrl::fromLocalFile(path).toString()});
    QVERIFY(!rig->drop(rig->byObjectName(QStringLiteral("swatch")), {path}));
  }

  // A modal drawer takes every press outside it until its exit transition ends, even once
  // it has slid out of sight and its scrim has faded: a click there lands on the drawer and
  // not on the button; settled waits it out.
  void settledWaitsOutAClosingPopup() {
    QVERIFY(rig->load(QStringLiteral(R"(
        import QtQuick
        import QtQuick.Controls
        Item {
            property int clicks: 0
            property alias drawer: drawer
            MouseArea { objectName: "under"; x: 500; y: 100; width: 100; height: 40; onClicked: parent.clicks++ }
            Drawer {
                id: drawer
                edge: Qt.BottomEdge; modal: true; width: parent.width; height: 300
                exit: Transition {
                    SequentialAnimation {
                        NumberAnimation { property: "position"; to: 0; duration: 50 }
                        PauseAnimation { duration: 600 }
                    }
                }
                Rectangle { objectName: "inside"; width: 80; height: 40 }
            }
        })"), {1180, 780}));
    auto* drawer = rig->root()->property("drawer").value<QObject*>();
    QVERIFY(drawer);
    QQuickItem* under = rig->byObjectName(QStringLiteral("under"));
    QVERIFY(!rig->covered(under));
    QMetaObject::invokeMethod(drawer, "open");
    QTRY_VERIFY(drawer->property("opened").toBool());
    QVERIFY(rig->covered(under));
    QVERIFY(!rig->covered(rig->byObjectName(QStringLiteral("inside"))));

    // Slid away and faded, still closing.
    QMetaObject::invokeMethod(drawer, "close");
    QTRY_COMPARE(drawer->property("position").toReal(), 0.0);
    QVERIFY(drawer->property("visible").toBool());
    QVERIFY(rig->covered(under));
    QVERIFY(rig->click(under));
    QCOMPARE(rig->root()->property("clicks").toInt(), 0);

    QCOMPARE(rig->settled(QStringLiteral("under"), 10000), under);
    QVERIFY(!drawer->property("visible").toBool());
    QVERIFY(rig->click(under));
    QCOMPARE(rig->root()->property("clicks").toInt(), 1);
  }

  // The scripted engine under the real app context: the first snapshot shows in the list,
  // a pushed event adds a row, every outside text of the state counts as outside, and a
  // call through a repository is logged or fails as scripted.
  void scriptedEngine() {
    RequestListener listener;
    const QString note = hostile::markup() + hostile::image(listener, QStringLiteral("note.png"));
    rig->engine->scriptSnapshot(kivo::ui::fakes::snapshotOf(3, {transferWithNote(QStringLiteral("t1"), note, 1000)}));
    QVERIFY(rig->start());
    QVariantMap props = names(QStringLiteral("a"), QStringLiteral("b"));
    props.insert(QStringLiteral("transfers"), QVariant::fromValue(rig->scope()->transfersModel()));
    QVERIFY(rig->load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, props));

    QQuickItem* row = rig->byObjectName(QStringLiteral("note:t1"));
    QVERIFY(row);
    QCOMPARE(row->property("text").toString(), note);
    QVERIFY(rig->fetchBarrier(listener));
    QCOMPARE(listener.requestsFor(QStringLiteral("note.png")), 0);
    QCOMPARE(rig->outsideTextProblems(), QStringList());
    // The note came from the state: shown in the default format it is caught.
    row->setProperty("textFormat", int(Qt::AutoText));
    QCOMPARE(rig->outsideTextProblems().size(), 1);
    row->setProperty("textFormat", int(Qt::PlainText));

    rig->engine->push(EngineEvent{.seq = 4, .kind = TransferUpdated{transferWithNote(QStringLiteral("t2"), hostile::note500(), 2000)}});
    QVERIFY(ScreenRig::waitFor([&] { return rig->byObjectName(QStringLiteral("note:t2")) != nullptr; }));
    QCOMPARE(rig->layoutProblems(), QStringList());

    auto repo = rig->scope()->transfersRepository();
    kivo::uitest::wait(repo->pause(QStringLiteral("t1")));
    QCOMPARE(rig->engine->calls, QStringList{QStringLiteral("pause t1")});
    rig->engine->failNext = EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    QVERIFY_THROWS_EXCEPTION(EngineError, kivo::uitest::wait(repo->resume(QStringLiteral("t1"))));
  }

  // The shell's ends answer what was scripted, "not implemented" otherwise, fail once
  // when told, and log every call.
  void shellEnds() {
    rig->platform.answer(QStringLiteral("downloadsDir"), QVariant(QStringLiteral("/home/x/Downloads")));
    rig->platform.failNext(QStringLiteral("downloadsDir"), QStringLiteral("denied"));
    auto& ui = rig->platform.ui();
    QCOMPARE(kivo::uitest::wait(ui.invokeMethod(QStringLiteral("downloadsDir"))),
             ChannelReply(ChannelPlatformError{QStringLiteral("denied"), {}, {}}));
    QCOMPARE(kivo::uitest::wait(ui.invokeMethod(QStringLiteral("downloadsDir"))),
             ChannelReply(QVariant(QStringLiteral("/home/x/Downloads"))));
    QCOMPARE(kivo::uitest::wait(rig->fileActions.ui().invokeMethod(QStringLiteral("reveal"),
                                                                   QVariantMap{{QStringLiteral("path"), QStringLiteral("/a")}})),
             ChannelReply(ChannelNotImplemented{}));
    QCOMPARE(rig->platform.calls, (QStringList{QStringLiteral("downloadsDir"), QStringLiteral("downloadsDir")}));
    QCOMPARE(rig->fileActions.calls.size(), 1);
    QVERIFY2(rig->fileActions.calls.front().startsWith(QStringLiteral("reveal ")), qPrintable(rig->fileActions.calls.front()));
  }

  // The preferences live in the rig's folder and go with it.
  void preferences() {
    writePreference(*rig->preferences(), QString(kCompressKey), false);
    QVERIFY(rig->preferencesFile().startsWith(rig->dir()));
    QSettings again(rig->preferencesFile(), QSettings::IniFormat);
    QCOMPARE(again.value(QString(kCompressKey)), QVariant(false));
    QCOMPARE(SettingsNotifier(rig->preferences()).compress(), false);
  }

  void clock() {
    const Clock now = rig->clock.clock();
    const QDateTime start = now();
    rig->clock.advance(90s);
    QCOMPARE(now(), start.addSecs(90));
    QCOMPARE(rig->clock.micros()(), std::chrono::microseconds(start.addSecs(90).toMSecsSinceEpoch() * 1000));
  }

  // The hostile texts are what they say.
  void hostileTexts() {
    QCOMPARE(hostile::name255().toUtf8().size(), 255);
    QCOMPARE(hostile::wideName255().toUtf8().size(), 255);
    QCOMPARE(hostile::note500().toUcs4().size(), 500);
    QVERIFY(hostile::note500().size() > 500);
  }

 private:
  std::unique_ptr<ScreenRig> rig;
};

KIVO_UI_RIG_MAIN(UiRigTest)
#include "ui_rig_test.moc"
