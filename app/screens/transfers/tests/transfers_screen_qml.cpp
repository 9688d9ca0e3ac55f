// The transfers screen, its details (panel and sheet) and the transfer menu in the screen
// rig, over the real state objects and QML: the groups and rows, the title action, the
// details' figures and buttons, the menu and its confirmation, the calls' failures as
// toasts (and not once the screen is gone), send again without sources, the shared live
// figures, the lazy list, and screenshots.
#include <QAbstractItemModel>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/engine/engine_state.hpp"
#include "app/engine/repositories.hpp"
#include "app/screens/transfers/transfer_items.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "app/state/pending_sends.hpp"
#include "testing/qt/support/wait.hpp"
#include "testing/ui_rig/ui_rig.hpp"
#include "transfers_fakes.hpp"

// Runs the real transfers screen over a scripted engine and checks both what it shows and what it
// asks for. A test builds a Bench, calls start() with its transfers, may add waiting sends with
// queue(), and then calls load(), in that order. From there it clicks items found by object name
// or pushes engine events, and polls until the screen has followed. Requests are read from the
// engine's call list, the recorded file actions, the toasts and the opened chats. Figure calls can
// be held in the engine, which lets a test look at the screen while a fetch is still running.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace transfers_fakes;
using namespace std::chrono_literals;

namespace {

// Separator between the parts of a row's second line, as in "From @ana · 0%".
const QString dot = QStringLiteral(" \u00b7 ");
// The window width decides how details open: the tests expect a side panel at 1180 pixels and a
// sheet at 600.
const QSize wide{1180, 780};
const QSize narrow{600, 900};

// A rig over the figures engine with the services of the screens.
struct Bench {
  // Members are initialised in the order of declaration, so the engine exists when the rig is made
  // over it. The bench keeps its own handle to script figures and read calls.
  std::shared_ptr<FiguresEngine> engine = std::make_shared<FiguresEngine>();
  std::unique_ptr<ScreenRig> rig = std::make_unique<ScreenRig>(engine);
  std::shared_ptr<RecordingFileActions> files = std::make_shared<RecordingFileActions>();
  Drafts drafts;
  QList<PickedFile> toPick;
  int picks = 0;
  QStringList chatsOpened;
  QStringList toasts;
  // The services and the pending sends come last because they use the rig, the drafts and the
  // lists above. Destruction runs in reverse, so both are gone before those are.
  std::unique_ptr<TransferServices> services;
  std::unique_ptr<PendingSends> pending;

  // Must succeed before queue() or load() is used, since services stays null until the end of it.
  // The clock and the snapshot are set before the rig starts, and the scope is taken after. By
  // default it is 15:00 on the 29th, the day on which the fakes' transfers are created.
  bool start(QList<Transfer> transfers, QDateTime now = at(29, 15, 0)) {
    rig->clock.set(now);
    engine->scriptSnapshot(fakes::snapshotOf(1, std::move(transfers)));
    if (!rig->start()) return false;
    TransferServices::Parts parts;
    parts.scope = rig->scope();
    // The services read the rig's clock, so what counts as today does not depend on the day the
    // test runs.
    parts.clock = rig->clock.clock();
    parts.fileActions = files;
    parts.desktop = true;
    parts.drafts = &drafts;
    // Copies toPick when the picker is called, not here, so a test may fill it after start().
    parts.picker = [this]() -> QCoro::Task<QList<PickedFile>> {
      ++picks;
      co_return QList<PickedFile>(toPick);
    };
    parts.openChat = [this](const QString& peer) { chatsOpened.append(peer); };
    services = std::make_unique<TransferServices>(std::move(parts));
    // There is no context object, so the connection lasts as long as services does; toasts is
    // declared earlier and outlives it.
    QObject::connect(services.get(), &TransferServices::toast, [this](const QString& t) { toasts.append(t); });
    return true;
  }

  // Waiting sends stored before the screen is built, on a metered network.
  void queue(const QList<PendingSend>& sends) {
    // The sends take the way of a restart: written as a JSON array under the preferences key, and
    // only then is PendingSends made over the same preferences. Nothing is handed to it directly,
    // so the stored form of a send is exercised as well.
    QJsonArray list;
    for (const auto& s : sends) list.append(QJsonDocument::fromJson(s.toJson().toUtf8()).object());
    rig->preferences()->setValue(kPendingSendsKey, QString::fromUtf8(QJsonDocument(list).toJson()));
    pending = std::make_unique<PendingSends>(rig->preferences(), nullptr, rig->scope()->transfersRepository(), true);
    services->setPendingSends(pending.get());
  }

  // A grab, also kept beside the test as <name>.png.
  void picture(const QString& name) {
    const QImage shot = rig->grab(name);
    // mkpath also succeeds when the folder exists, so the tests can share it. KIVO_TEST_OUTPUT has
    // to be a string literal, because the compiler joins it to the literal after it.
    QDir().mkpath(QStringLiteral(KIVO_TEST_OUTPUT "/shots"));
    shot.save(QStringLiteral(KIVO_TEST_OUTPUT "/shots/") + name + QStringLiteral(".png"));
  }

  // The screen receives the raw pointer of services, which stays owned by the bench.
  QQuickItem* load(QSize size = wide) {
    return rig->load(QStringLiteral("import Kivo.Transfers\nTransfersScreen {}"), size,
                     {{QStringLiteral("services"), QVariant::fromValue(services.get())}});
  }

  // Takes the transfer by value, so a test can keep its copy, change it and send it again. The
  // caller chooses seq; the tests count on from 2, after the snapshot made with 1.
  void update(Transfer t, qint64 seq) { engine->push(EngineEvent{seq, TransferUpdated{std::move(t)}}); }

  QString text(const QString& name) const {
    QQuickItem* item = rig->byObjectName(name);
    // A missing item yields a text that names it, so a failed comparison tells which item was not
    // found instead of showing an empty string.
    return item ? item->property("text").toString() : QStringLiteral("<none: %1>").arg(name);
  }
  bool shown(const QString& name) const {
    QQuickItem* item = rig->byObjectName(name);
    return item && item->isVisible();
  }
  // The visible texts under the item, in item order.
  static QStringList textsUnder(QQuickItem* item) {
    QStringList out;
    // Walks depth first, an item before its children. A hidden item ends its branch, so texts
    // beneath it are left out even where they have content.
    if (!item || !item->isVisible()) return out;
    // Matched by class name, which also covers QML types derived from Text and needs no private Qt
    // header.
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
      out.append(item->property("text").toString());
    }
    for (QQuickItem* child : item->childItems()) out += textsUnder(child);
    return out;
  }
  QStringList rowTexts(const QString& id) const { return textsUnder(rig->byObjectName(QStringLiteral("transferRow:") + id)); }
  QStringList gridRows() const {
    QStringList out;
    for (QQuickItem* item : rig->items()) {
      if (item->isVisible() && item->objectName().startsWith(QStringLiteral("gridRow:"))) {
        // Joins the label and the value of one row, giving for example "Route=Direct".
        out.append(textsUnder(item).join(u'='));
      }
    }
    return out;
  }
  QStringList menuRows() const {
    QStringList out;
    for (QQuickItem* item : rig->items()) {
      if (item->isVisible() && item->objectName().startsWith(QStringLiteral("menuRow:"))) {
        // "menuRow:" is 8 characters long, so "menuRow:open" becomes "open".
        out.append(item->objectName().mid(8));
      }
    }
    return out;
  }
  // Treats a hidden item like a missing one, so the result works as a condition for open and
  // closed alike. The details panel is looked up through it too.
  QQuickItem* sheet(const QString& name) const {
    QQuickItem* item = rig->byObjectName(name);
    return item && item->isVisible() ? item : nullptr;
  }
  // The item is shown whole inside the window (a sheet has slid in).
  bool settled(const QString& name) const {
    QQuickItem* item = rig->byObjectName(name);
    if (!item || !item->isVisible()) return false;
    // Compares in scene coordinates, because a sliding sheet moves the item's ancestors and not
    // the item within its parent. Half a pixel of rounding is allowed at the bottom: in a window
    // 900 high, 900.4 passes and 901 does not. Tests wait for this before clicking, as a click at
    // a moving control could miss it.
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return r.top() >= 0 && r.bottom() <= rig->window()->height() + 0.5;
  }
};

// A received transfer of two files of 5,000,000 bytes, created at 12:00:00 and finished 20 seconds
// later. widePanel() relies on these figures for the duration and the average speed.
Transfer savedTwo(const QString& id, const QString& folder) {
  Transfer t = finished(id, TransferPhase::saved, at(29, 12, 0, 20));
  t.created = at(29, 12, 0, 0);
  t.bytesTotal = 10000000;
  t.files = {
      TransferFile{.index = 0, .name = QStringLiteral("a.jpg"), .size = 5000000, .phase = TransferPhase::saved,
                   .savedPath = folder + QStringLiteral("/a.jpg")},
      TransferFile{.index = 1, .name = QStringLiteral("b.jpg"), .size = 5000000, .phase = TransferPhase::saved,
                   .savedPath = folder + QStringLiteral("/b.jpg")},
  };
  return t;
}

}  // namespace

// Qt Test runs each private slot as a separate test. Every slot makes its own Bench, so no call
// list, clock or selection carries over and the order of the slots does not matter.
class TransfersScreenQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Nothing at all: the muted line and no title action.
  void empty() {
    Bench b;
    QVERIFY(b.start({}));
    QVERIFY(b.load());
    QVERIFY(b.shown(QStringLiteral("nothingMoving")));
    QCOMPARE(b.text(QStringLiteral("nothingMoving")), QStringLiteral("Nothing moving."));
    // shown() is false for an absent item as well as for a hidden one, so either way of leaving
    // the action out passes.
    QVERIFY(!b.shown(QStringLiteral("titleAction")));
    b.picture(QStringLiteral("empty"));
    QVERIFY2(b.rig->layoutProblems().isEmpty(), qPrintable(b.rig->layoutProblems().join(u'\n')));
  }

  // Done today starts at midnight (a finish without a time goes by its last update); a
  // receive waiting for Wi-Fi stays active; "Pause all" with something active.
  void groupsAndRows() {
    Bench b;
    Transfer wifi = transfer(QStringLiteral("wifi"), TransferPhase::receiving);
    // The phase stays receiving and only the flag is set, which is why this transfer belongs with
    // the active ones.
    wifi.status.waitingForWifi = true;
    Transfer noFinish = finished(QStringLiteral("byUpdate"), TransferPhase::delivered, at(29, 8, 0),
                                 TransferDirection::outgoing);
    // Without a finish time, the update time of 8:00 is left. That places the transfer in today's
    // group and above the one finished at midnight.
    noFinish.finished.reset();
    Transfer held = transfer(QStringLiteral("held"), TransferPhase::held, TransferDirection::outgoing);
    Transfer empty = transfer(QStringLiteral("none"), TransferPhase::receiving);
    empty.files.clear();
    // A total of zero bytes must still give a percentage: the row is expected to read "0%", with
    // "0 files" as its name.
    empty.bytesTotal = 0;
    // The two sides of the day's boundary: 23:59 on the 28th is left out, and 0:00 on the 29th is
    // counted in.
    QVERIFY(b.start({finished(QStringLiteral("late"), TransferPhase::saved, at(28, 23, 59)), wifi,
                     finished(QStringLiteral("midnight"), TransferPhase::saved, at(29, 0, 0)), noFinish, held, empty}));
    QVERIFY(b.load());
    QVERIFY(!b.shown(QStringLiteral("transferRow:late")));
    QVERIFY(b.shown(QStringLiteral("transferRow:midnight")));
    QVERIFY(b.shown(QStringLiteral("transferRow:byUpdate")));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("titleAction"))->property("label").toString(), QStringLiteral("Pause all"));
    // Active first, in list order; Waiting; Done today latest first.
    const auto y = [&](const QString& id) { return b.rig->byObjectName("transferRow:" + id)->mapToScene({0, 0}).y(); };
    QVERIFY(y(QStringLiteral("wifi")) < y(QStringLiteral("none")));
    QVERIFY(y(QStringLiteral("none")) < y(QStringLiteral("held")));
    QVERIFY(y(QStringLiteral("held")) < y(QStringLiteral("byUpdate")));
    QVERIFY(y(QStringLiteral("byUpdate")) < y(QStringLiteral("midnight")));
    // mid(1) leaves the first text of this row out of the comparison; the name and the second line
    // follow it.
    QCOMPARE(b.rowTexts(QStringLiteral("wifi")).mid(1),
             (QStringList{QStringLiteral("wifi.jpg"), "From @ana" + dot + "0%"}));
    QCOMPARE(b.rowTexts(QStringLiteral("held")),
             (QStringList{QStringLiteral("held.jpg"), "To @ana" + dot + QString::fromUtf16(u"Held \u00b7 < 1 h left")}));
    QCOMPARE(b.rowTexts(QStringLiteral("none")), (QStringList{QStringLiteral("0 files"), "From @ana" + dot + "0%"}));
    QVERIFY(b.rig->find(QStringLiteral("Pause all")));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("titleAction"))));
    QVERIFY(b.rig->waitFor([&] { return b.engine->calls.contains(QStringLiteral("pauseAll")); }));
    QVERIFY2(b.rig->outsideTextProblems().isEmpty(), qPrintable(b.rig->outsideTextProblems().join(u'\n')));
  }

  // Only user-paused transfers: "Resume all"; another pause kind or held: no action.
  void titleAction() {
    {
      Bench b;
      Transfer p = transfer(QStringLiteral("p"), TransferPhase::paused);
      // The phase alone does not offer "Resume all"; the pause kind has to be user as well.
      p.status.pauseKind = PauseKind::user;
      QVERIFY(b.start({p}));
      QVERIFY(b.load());
      QCOMPARE(b.rig->byObjectName(QStringLiteral("titleAction"))->property("label").toString(), QStringLiteral("Resume all"));
      QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("titleAction"))));
      QVERIFY(b.rig->waitFor([&] { return b.engine->calls.contains(QStringLiteral("resumeAll")); }));
      // The core's new state takes the action away.
      p.status.pauseKind = PauseKind::offline;
      // Only the pause kind differs from the first state, from user to offline. The transfer is
      // still paused, so the action's disappearance can be put down to the kind.
      b.update(p, 2);
      QVERIFY(b.rig->waitFor([&] { return !b.shown(QStringLiteral("titleAction")); }));
    }
    {
      Bench b;
      QVERIFY(b.start({transfer(QStringLiteral("h"), TransferPhase::held)}));
      QVERIFY(b.load());
      QVERIFY(!b.shown(QStringLiteral("titleAction")));
    }
  }

  // Waiting sends and transfers done today: the Waiting label comes first, marked so.
  void pendingSends() {
    Bench b;
    QVERIFY(b.start({finished(QStringLiteral("d"), TransferPhase::delivered, at(29, 10, 0),
                              TransferDirection::outgoing)}));
    b.queue({PendingSend{.peer = QStringLiteral("ana"), .paths = {"/x/a.jpg"}, .names = {"a.jpg"}, .total = 5,
                         .at = at(29, 11, 0)}});
    QVERIFY(b.load());
    QQuickItem* waiting = b.rig->byObjectName(QStringLiteral("waitingLabel"));
    QVERIFY(waiting && waiting->isVisible());
    // Both groups are present here, and only the upper label may be tight, as it has no group
    // above it.
    QVERIFY(waiting->property("tight").toBool());
    QVERIFY(!b.rig->byObjectName(QStringLiteral("doneTodayLabel"))->property("tight").toBool());
    QQuickItem* row = b.rig->byObjectName(QStringLiteral("pendingRow"));
    QCOMPARE(Bench::textsUnder(row), (QStringList{QStringLiteral("a.jpg"), "To @ana" + dot + "Waiting for Wi-Fi"}));
    QVERIFY(!row->property("actionable").toBool());
    QVERIFY(waiting->mapToScene({0, 0}).y() < b.rig->byObjectName(QStringLiteral("doneTodayLabel"))->mapToScene({0, 0}).y());
  }

  // Wide: a tap opens the 340-pixel panel beside the list, the next tap a fresh one; the
  // details read the figures of the saved transfer; Open hands over the saved path.
  void widePanel() {
    Bench b;
    // The saved paths lie in the rig's own save folder, and the same string is used below to build
    // the expected texts and calls.
    const QString folder = b.rig->saveDir();
    Transfer other = finished(QStringLiteral("o"), TransferPhase::delivered, at(29, 11, 0), TransferDirection::outgoing);
    QVERIFY(b.start({savedTwo(QStringLiteral("s"), folder), other}));
    TransferDetails live;
    live.movingTime = 10s;
    live.route = TransferRoute::direct;
    live.partsDone = 40;
    live.partsTotal = 40;
    // Entered before the row is clicked, so the details' fetch finds it. An id without an entry
    // gets default figures.
    b.engine->figures.insert(QStringLiteral("s"), live);
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:s"))));
    QQuickItem* panel = nullptr;
    QVERIFY(b.rig->waitFor([&] { return (panel = b.sheet(QStringLiteral("transferDetailsPanel"))); }));
    QCOMPARE(panel->width(), 340.0);
    // The panel is flush with the right edge: 1180 - 340 = 840.
    QCOMPARE(panel->mapToScene({0, 0}).x(), wide.width() - 340.0);
    // The figures arrive by an asynchronous call after the panel appears, so the rows are waited
    // for before they are compared.
    QVERIFY(b.rig->waitFor([&] { return b.gridRows().size() == 3; }));
    // The duration runs from creation to finish, 20 s, while the average uses the moving time:
    // 10,000,000 bytes in 10 s is 1 MB/s. The two times differ on purpose in the data, because
    // dividing by 20 s would give half that speed.
    QCOMPARE(b.gridRows(), (QStringList{"Took=20 s" + dot + "1 MB/s average", "Route=Direct",
                                        "Verified=40 of 40 parts"}));
    // With two saved files, the details name the first one, and both buttons below act on that
    // same path.
    QCOMPARE(b.text(QStringLiteral("detailsSaved")), "Saved to " + folder + "/a.jpg");
    QCOMPARE(b.text(QStringLiteral("stateWord")), QStringLiteral("Saved"));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("primaryAction"))->property("label").toString(),
             QStringLiteral("Open"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("primaryAction"))));
    QVERIFY(b.rig->waitFor([&] { return !b.files->calls.isEmpty(); }));
    QCOMPARE(b.files->calls, QStringList{"open " + folder + "/a.jpg"});
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("secondaryAction"))));
    // The call list is not cleared between the clicks, so the second call is recognised by the
    // size of 2.
    QVERIFY(b.rig->waitFor([&] { return b.files->calls.size() == 2; }));
    QCOMPARE(b.files->calls.last(), "reveal " + folder + "/a.jpg");
    b.picture(QStringLiteral("panel"));

    // The next tap replaces the panel; closing it clears the selection.
    QPointer<QQuickItem> first(panel);
    // The QPointer turns null when the old panel is destroyed. Waiting for that tells a fresh
    // panel from the old one merely showing other content, which a lookup by name alone could not.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:o"))));
    QVERIFY(b.rig->waitFor([&] { return !first && b.sheet(QStringLiteral("transferDetailsPanel")); }));
    QCOMPARE(b.text(QStringLiteral("detailsTitle")), QStringLiteral("o.jpg"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("panelClose"))));
    QVERIFY(b.rig->waitFor([&] { return !b.sheet(QStringLiteral("transferDetailsPanel")); }));
    QVERIFY2(b.rig->layoutProblems().isEmpty(), qPrintable(b.rig->layoutProblems().join(u'\n')));
  }

  // A transfer deleted while its panel shows clears the selection.
  void deletedWhileShown() {
    Bench b;
    QVERIFY(b.start({finished(QStringLiteral("d"), TransferPhase::delivered, at(29, 10, 0), TransferDirection::outgoing)}));
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:d"))));
    QVERIFY(b.rig->waitFor([&] { return b.sheet(QStringLiteral("transferDetailsPanel")); }));
    // The removal comes as an engine event with no click on the screen, so the panel has to close
    // by following the state. The list is then empty and the muted line returns.
    b.engine->push(EngineEvent{2, TransferRemoved{QStringLiteral("d")}});
    QVERIFY(b.rig->waitFor([&] { return !b.sheet(QStringLiteral("transferDetailsPanel")); }));
    QVERIFY(b.shown(QStringLiteral("nothingMoving")));
  }

  // Narrow: a tap opens the details sheet. A failed send without recorded sources says to
  // pick again, opens the chat, and the picked files land in that person's draft; the
  // sheet closed first.
  void narrowSheetAndSendAgain() {
    Bench b;
    Transfer failed = finished(QStringLiteral("f"), TransferPhase::failed, at(29, 10, 0), TransferDirection::outgoing);
    // The engine's text is a fragment; the details are expected to show it as a sentence, with a
    // capital and a full stop.
    failed.status.failureText = QStringLiteral("the peer went away");
    QVERIFY(b.start({failed}));
    b.toPick = {PickedFile{.path = QStringLiteral("/tmp/x.jpg"), .name = QStringLiteral("x.jpg"), .size = 3}};
    QVERIFY(b.load(narrow));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:f"))));
    // Waits for the button itself, since the sheet is visible while it is still sliding in.
    QVERIFY(b.rig->waitFor([&] { return b.settled(QStringLiteral("primaryAction")); }));
    QVERIFY(!b.sheet(QStringLiteral("transferDetailsPanel")));
    QCOMPARE(b.text(QStringLiteral("detailsFailure")), QStringLiteral("The peer went away."));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("primaryAction"))->property("label").toString(),
             QStringLiteral("Send again"));
    b.picture(QStringLiteral("failedSheet"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("primaryAction"))));
    // The file in the draft is the end of the chain, so it is what the test waits for. By then the
    // toast, the opened chat and the single pick must have happened, and they are compared without
    // further waiting.
    QVERIFY(b.rig->waitFor([&] { return b.drafts.of(QStringLiteral("ana"))->fileCount() == 1; }));
    QCOMPARE(b.toasts, QStringList{QStringLiteral("Pick the files again to resend.")});
    QCOMPARE(b.chatsOpened, QStringList{QStringLiteral("ana")});
    QCOMPARE(b.picks, 1);
    QVERIFY(b.rig->waitFor([&] { return !b.sheet(QStringLiteral("transferDetailsSheet")); }));
    // With no recorded sources, the resend goes through the picker and the draft, and the engine
    // must not be asked to repeat this transfer.
    QVERIFY(!b.engine->calls.contains(QStringLiteral("sendAgain f")));
  }

  // The menu of a row, by secondary click: a saved transfer's rows, and "Delete from
  // history" asks first (with the caption for an incoming transfer).
  void menuAndDelete() {
    Bench b;
    QVERIFY(b.start({savedTwo(QStringLiteral("s"), b.rig->saveDir())}));
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:s")), Qt::RightButton));
    QVERIFY(b.rig->waitFor([&] { return b.settled(QStringLiteral("transferMenu")); }));
    // Compares the whole list, so an extra row or another order fails too.
    QCOMPARE(b.menuRows(), (QStringList{"open", "showInFolder", "deleteFromHistory"}));
    QCOMPARE(b.text(QStringLiteral("menuTitle")), QStringLiteral("2 files"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("menuRow:deleteFromHistory"))));
    QVERIFY(b.rig->waitFor([&] { return b.settled(QStringLiteral("deleteConfirm")); }));
    QVERIFY(b.shown(QStringLiteral("deleteCaption")));
    // Checked between the two clicks, while the question is open. filter() matches part of a
    // string, so a deletion of any id would show up.
    QVERIFY(b.engine->calls.filter(QStringLiteral("deleteHistory")).isEmpty());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("deleteConfirm"))));
    QVERIFY(b.rig->waitFor([&] { return b.engine->calls.contains(QStringLiteral("deleteHistory s")); }));
  }

  // Each menu row and details button runs its own call on the transfer: a swapped action
  // would pause what the user asked to resume.
  void rowsAndButtonsRunTheirCalls() {
    Transfer moving = transfer(QStringLiteral("m"), TransferPhase::receiving);
    Transfer paused = transfer(QStringLiteral("p"), TransferPhase::paused);
    // This transfer and the next share the paused phase and differ in the pause kind, which
    // decides between resume and accept.
    paused.status.pauseKind = PauseKind::user;
    Transfer wifi = transfer(QStringLiteral("w"), TransferPhase::paused);
    wifi.status.pauseKind = PauseKind::waitingForWifi;
    // One control and the single engine call expected from it. The call string holds the
    // transfer's id, so acting on the wrong transfer fails as well.
    struct Case {
      Transfer transfer;
      QString control;  // a menu row's name, or the details' primaryAction or secondaryAction
      QString call;
    };
    const Case cases[] = {
        {moving, QStringLiteral("pause"), QStringLiteral("pause m")},
        {moving, QStringLiteral("cancel"), QStringLiteral("cancel m")},
        {paused, QStringLiteral("resume"), QStringLiteral("resume p")},
        {wifi, QStringLiteral("downloadNow"), QStringLiteral("accept w")},
        {moving, QStringLiteral("primaryAction"), QStringLiteral("pause m")},
        {moving, QStringLiteral("secondaryAction"), QStringLiteral("cancel m")},
        {paused, QStringLiteral("primaryAction"), QStringLiteral("resume p")},
        {wifi, QStringLiteral("primaryAction"), QStringLiteral("accept w")},
    };
    // A new Bench for each case starts with an empty call list and no open menu. A failed check
    // leaves the slot, so the cases after it do not run; the messages name the control or the
    // calls.
    for (const Case& c : cases) {
      Bench b;
      QVERIFY(b.start({c.transfer}));
      QVERIFY(b.load());
      QQuickItem* row = b.rig->byObjectName(QStringLiteral("transferRow:") + c.transfer.id);
      QString control = c.control;
      // The suffix picks the route: primaryAction and secondaryAction are reached by a plain click
      // that opens the details, the other names by a secondary click that opens the menu. A menu
      // row whose name ended in "Action" would take the wrong route.
      if (control.endsWith(QStringLiteral("Action"))) {
        QVERIFY2(b.rig->click(row), qPrintable(c.call));
      } else {
        QVERIFY2(b.rig->click(row, Qt::RightButton), qPrintable(c.call));
        control = QStringLiteral("menuRow:") + control;
      }
      QVERIFY2(b.rig->waitFor([&] { return b.settled(control); }), qPrintable(control));
      QVERIFY2(b.rig->click(b.rig->byObjectName(control)), qPrintable(control));
      QVERIFY2(b.rig->waitFor([&] { return b.engine->calls.contains(c.call); }), qPrintable(b.engine->calls.join(u'|')));
      // The space after the verb keeps "pauseAll" and "resumeAll" out of the count. Exactly one
      // match means that no second call was made beside the expected one.
      QCOMPARE(b.engine->calls.filter(QRegularExpression(QStringLiteral("^(pause|resume|cancel|accept) "))).size(), 1);
    }
  }

  // An outgoing transfer's confirmation has no caption, and its Cancel deletes nothing.
  void deleteOutgoing() {
    Bench b;
    QVERIFY(b.start({finished(QStringLiteral("o"), TransferPhase::delivered, at(29, 11, 0), TransferDirection::outgoing)}));
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:o")), Qt::RightButton));
    QVERIFY(b.rig->waitFor([&] { return b.settled(QStringLiteral("transferMenu")); }));
    // A delivered outgoing transfer offers no file to open or show, so deletion is the only row
    // left.
    QCOMPARE(b.menuRows(), QStringList{"deleteFromHistory"});
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("menuRow:deleteFromHistory"))));
    QVERIFY(b.rig->waitFor([&] { return b.settled(QStringLiteral("deleteCancel")); }));
    QVERIFY(!b.shown(QStringLiteral("deleteCaption")));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("deleteCancel"))));
    // The call list is read after the confirmation has closed, so a deletion started by the
    // closing click would be seen.
    QVERIFY(b.rig->waitFor([&] { return !b.sheet(QStringLiteral("deleteHistory")); }));
    QVERIFY(b.engine->calls.filter(QStringLiteral("deleteHistory")).isEmpty());
  }

  // A received desktop entry is never handed to the opener: Open shows it in its folder.
  void openRevealsLaunchable() {
    Bench b;
    Transfer t = finished(QStringLiteral("x"), TransferPhase::saved, at(29, 11, 0));
    const QString path = b.rig->dir() + QStringLiteral("/start.desktop");
    t.files[0].name = QStringLiteral("start.desktop");
    // Both the name and the saved path end in .desktop. No file is written, since the recorder
    // only notes the path it is given.
    t.files[0].savedPath = path;
    QVERIFY(b.start({t}));
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:x"))));
    QVERIFY(b.rig->waitFor([&] { return b.shown(QStringLiteral("primaryAction")); }));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("primaryAction"))));
    QVERIFY(b.rig->waitFor([&] { return !b.files->calls.isEmpty(); }));
    // The list holds the reveal alone, which proves that open was not tried before it.
    QCOMPARE(b.files->calls, QStringList{"reveal " + path});
  }

  // The core's "unknown transfer" shows as a sentence; a failure that arrives after the
  // screen has gone shows nothing; the busy flag holds while a call runs.
  void failuresAsToasts() {
    Bench b;
    Transfer p = transfer(QStringLiteral("p"), TransferPhase::sending, TransferDirection::outgoing);
    QVERIFY(b.start({p}));
    QVERIFY(b.load());
    // Set just before the click, so that the failure meets the call made by the title action.
    b.engine->failNext = EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("titleAction"))));
    QVERIFY(b.rig->waitFor([&] { return !b.toasts.isEmpty(); }));
    QCOMPARE(b.toasts, QStringList{QStringLiteral("Unknown transfer.")});

    // Without a window: held until the item is gone, then failing.
    TransferCalls calls;
    // Uses the call runner directly, with the screen's root as its context, because the test needs
    // to hide that item at a chosen moment while the call is running.
    calls.setServices(b.services.get());
    calls.setContext(b.rig->root());
    // Makes the details call below stop in the engine. The task is therefore still unfinished when
    // busy() is checked and the root is hidden.
    b.engine->hold = true;
    auto task = calls.run([repo = b.rig->scope()->transfersRepository()]() -> QCoro::Task<void> {
      auto held = repo->details(QStringLiteral("p"));
      co_await held;
      throw EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    });
    QVERIFY(calls.busy());
    b.rig->root()->setVisible(false);
    // Cleared before the release, so a figure call made from then on is answered without waiting.
    b.engine->hold = false;
    // wait() does not return until the task has ended, so the release is queued as a timer that
    // fires from the event loop during that wait.
    QTimer::singleShot(0, [&] { b.engine->release(); });
    wait(std::move(task));
    QVERIFY(!calls.busy());
    // Still the one toast from the click above: the second failure found its context hidden and
    // added nothing.
    QCOMPARE(b.toasts.size(), 1);
    // Other failures pass on.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             wait(runTransferCall(b.rig->root(), []() -> QCoro::Task<void> {
                               // The co_return is not reached, but it makes the lambda a
                               // coroutine. Without it the throw would leave the plain call
                               // instead of travelling through the task.
                               throw std::runtime_error("not an engine error");
                               co_return;
                             }, b.services->toastSink())));
  }

  // Rows and the active label share one fetch of each transfer's figures; updates while
  // one is in flight ask once more when it has ended.
  void sharedFigures() {
    Bench b;
    Transfer r = transfer(QStringLiteral("r"), TransferPhase::receiving);
    QVERIFY(b.start({r}));
    TransferDetails live;
    live.speed = 1500000;
    live.timeLeft = 125s;
    b.engine->figures.insert(QStringLiteral("r"), live);
    // Held before the screen loads, so the very first fetch stays in flight while the updates
    // arrive.
    b.engine->hold = true;
    QVERIFY(b.load());
    QCOMPARE(b.engine->figureCalls, 1);
    for (int i = 2; i < 7; ++i) {
      // The loop ends at i = 6, so the last update has 60 of 1000 bytes, which is the 6% awaited
      // below.
      r.bytesDone = i * 10;
      b.update(r, i);
    }
    // Seeing 6% proves that the last update has reached the row. Only then does an unchanged call
    // count mean that the updates started no further fetch.
    QVERIFY(b.rig->waitFor([&] { return b.rowTexts(QStringLiteral("r")).join(u'|').contains(QStringLiteral("6%")); }));
    QCOMPARE(b.engine->figureCalls, 1);
    // With hold still set, the follow-up fetch would stop in the engine too and its figures would
    // never arrive.
    b.engine->hold = false;
    b.engine->release();
    // Five updates lead to one further call, not five.
    QVERIFY(b.rig->waitFor([&] { return b.engine->figureCalls == 2; }));
    QVERIFY(b.rig->waitFor([&] { return b.text(QStringLiteral("activeSpeed")).contains(QStringLiteral("1.5 MB/s")); }));
    // 125 s is 2 min 5 s and shows as 3 min, so the time left is rounded up to whole minutes.
    QCOMPARE(b.rowTexts(QStringLiteral("r")).last(), "From @ana" + dot + "6%" + dot + "3 min left");
    QCOMPARE(b.services->figuresHeld(), 1);
  }

  // The list makes rows only near the view: the last of 60 active transfers has none until
  // the list is scrolled to it. A transfer's progress changes its own row and no row of
  // the list's model.
  void lazyList() {
    Bench b;
    QList<Transfer> many;
    for (int i = 0; i < 60; ++i) {
      // Padding to two digits gives ids from a00 to a59, so no id is the beginning of another.
      many.append(transfer(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), TransferPhase::receiving));
    }
    QVERIFY(b.start(many));
    QVERIFY(b.load());
    QQuickItem* list = b.rig->byObjectName(QStringLiteral("transfersList"));
    QVERIFY(list);
    auto* rows = qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>());
    QVERIFY(rows);
    // One more than the 60 transfers: row 0 is not a transfer, so the first is at index 1 and the
    // last at index 60.
    QCOMPARE(rows->rowCount(), 61);
    // Role numbers are the model's own, so the number is looked up by the role's name.
    const int idRole = rows->roleNames().key("transferId");
    const QString firstId = rows->index(1, 0).data(idRole).toString();
    const QString lastId = rows->index(60, 0).data(idRole).toString();
    const auto made = [&] {
      int n = 0;
      // startsWith() adds 1 or 0, which counts the row items that exist at this moment.
      for (QQuickItem* item : b.rig->items()) n += item->objectName().startsWith(QStringLiteral("transferRow:"));
      return n;
    };
    // A loose bound, since the exact number depends on the row height and on how far beyond the
    // view the list builds.
    QVERIFY2(made() < 30, qPrintable(QString::number(made())));
    QVERIFY(!b.rig->byObjectName("transferRow:" + lastId));

    // Kept to show later that the update changed this very item and did not replace it.
    QPointer<QQuickItem> first(b.rig->byObjectName("transferRow:" + firstId));
    QVERIFY(first);
    // The five spies cover insertion, removal, move, data change and reset. They are set up before
    // the update, and their sum must stay zero.
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(rows, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    Transfer t = many[0];
    // The order of the model is not assumed to be that of many, so the transfer is found by the id
    // shown in the first row.
    for (const auto& m : many)
      if (m.id == firstId) t = m;
    // 500 of 1000 bytes gives the 50% awaited next. The spies are read only after it shows, when
    // the update has gone through.
    t.bytesDone = 500;
    b.update(t, 2);
    QVERIFY(b.rig->waitFor([&] { return b.rowTexts(firstId).join(u'|').contains(QStringLiteral("50%")); }));
    QCOMPARE(b.rig->byObjectName("transferRow:" + firstId), first.data());
    QCOMPARE(inserted.size() + removed.size() + moved.size() + changed.size() + reset.size(), 0);

    // Calls the view's method by name; the check fails if the item has none of that name.
    QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
    QVERIFY(b.rig->waitFor([&] { return b.settled("transferRow:" + lastId); }));
    QCOMPARE(b.rowTexts(lastId).last(), "From @ana" + dot + "0%");
    QVERIFY2(b.rig->layoutProblems().isEmpty(), qPrintable(b.rig->layoutProblems().join(u'\n')));
  }

  // Held details: the deadline today and on another day; a guest's transfer has no buttons.
  void heldAndGuestDetails() {
    Bench b;
    Transfer held = transfer(QStringLiteral("h"), TransferPhase::held, TransferDirection::outgoing);
    Transfer guest = transfer(QStringLiteral("g"), TransferPhase::receiving);
    guest.fromGuest = true;
    QVERIFY(b.start({held, guest}));
    TransferDetails live;
    // On the same day as the bench's clock, which stands at 15:00, so the deadline is shown as a
    // time without a date.
    live.heldUntil = at(29, 18, 30);
    b.engine->figures.insert(QStringLiteral("h"), live);
    QVERIFY(b.load());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:h"))));
    // The time comes with the fetched figures, so its appearance marks the end of the loading.
    QVERIFY(b.rig->waitFor([&] { return b.text(QStringLiteral("heldDeadline")).endsWith(QStringLiteral("18:30")); }));
    QCOMPARE(b.text(QStringLiteral("heldDeadline")), QStringLiteral("Deleted from the server if not received by 18:30"));
    QVERIFY(b.shown(QStringLiteral("detailsButtons")));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:g"))));
    // The panel is already open for the other transfer. Waiting for the guest's line makes sure
    // that the missing buttons are checked on the new details.
    QVERIFY(b.rig->waitFor([&] { return b.text(QStringLiteral("detailsPeer")) == QStringLiteral("From a guest"); }));
    QVERIFY(!b.shown(QStringLiteral("detailsButtons")));
  }

  // Pictures: 200 transfers done today, long names, details loading.
  void screenshots() {
    {
      Bench b;
      QList<Transfer> many;
      for (int i = 0; i < 200; ++i) {
        // One finish per minute from 1:00, so t199 is the latest at 4:19. Done today puts the
        // latest first, so its row is at the top and exists without scrolling.
        many.append(finished(QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')), TransferPhase::saved,
                             at(29, 1, 0).addSecs(i * 60)));
      }
      QVERIFY(b.start(many));
      QVERIFY(b.load());
      QVERIFY(b.shown(QStringLiteral("transferRow:t199")));
      b.picture(QStringLiteral("doneToday200"));
      QVERIFY2(b.rig->layoutProblems().isEmpty(), qPrintable(b.rig->layoutProblems().join(u'\n')));
    }
    {
      Bench b;
      Transfer longName = transfer(QStringLiteral("long"), TransferPhase::receiving);
      longName.files[0].name = hostile::name255();
      longName.peer = QStringLiteral("a_very_long_username_24");
      QVERIFY(b.start({longName}));
      // The long name is registered with the rig as outside text before loading, for the
      // outside-text check at the end.
      b.rig->markOutside(hostile::name255());
      // Keeps the figures from arriving, so the picture shows the details in their loading state.
      b.engine->hold = true;
      QVERIFY(b.load());
      QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("transferRow:long"))));
      QVERIFY(b.rig->waitFor([&] { return b.sheet(QStringLiteral("transferDetailsPanel")); }));
      // Loading: no figures yet.
      QVERIFY(b.gridRows().isEmpty());
      b.picture(QStringLiteral("longNamesLoading"));
      QVERIFY2(b.rig->layoutProblems().isEmpty(), qPrintable(b.rig->layoutProblems().join(u'\n')));
      QVERIFY2(b.rig->outsideTextProblems().isEmpty(), qPrintable(b.rig->outsideTextProblems().join(u'\n')));
      b.engine->hold = false;
      // Lets the held calls end while the bench still exists, so none is left suspended when the
      // engine goes away.
      b.engine->release();
    }
  }
};

// Q_OBJECT is used in a .cpp here, so the generated moc code is included after the class
// definition, which it needs.
KIVO_UI_RIG_MAIN(TransfersScreenQml)
#include "transfers_screen_qml.moc"
