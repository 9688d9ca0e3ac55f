// The chats screens in the screen rig, with the real QML over a scripted engine: the
// list's query, sections and lines (the state word's colour read from the pixels), the
// compact form, the contact and album menus and their toasts, the album screen and its
// sheets, the mobile-data question and the share target; and pictures of the empty state,
// a long list scrolled to its end, long names and a toast.
#include <QCoroSignal>
#include <QDir>
#include <QSet>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/overlay_route.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/screens/chats/album_models.hpp"
#include "app/screens/chats/chat_list_model.hpp"
#include "app/screens/chats/mobile_data_prompt.hpp"
#include "app/state/drafts.hpp"
#include "app/state/shell_state.hpp"
#include "app/theme/palette.hpp"
#include "chats_frame.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;
using namespace kivo::uitest;

namespace {

// A page frame with the navigation installed (wide: panes) and the toast layer on top.
constexpr auto kFrameRest = R"(
    property string body: "list"
    property string query: ""
    property bool compact: false
    property string albumId: ""
    property TransferServices services: null
    property var picked: []
    color: KivoTheme.pageBackground

    StackView {
        id: nav
        anchors.fill: parent
        initialItem: Item {}
    }
    Loader {
        anchors.fill: parent
        sourceComponent: frame.body === "list" ? list : frame.body === "screen" ? screen
                       : frame.body === "album" ? album : frame.body === "prompt" ? prompt : null
    }
    Component {
        id: list
        ChatList {
            scope: frame.scope
            query: frame.query
            compact: frame.compact
            leftPadding: 16
            rightPadding: 16
        }
    }
    Component { id: screen; ChatsScreen { scope: frame.scope } }
    Component { id: album; AlbumScreen { scope: frame.scope; services: frame.services; albumId: frame.albumId } }
    Component { id: prompt; MobileDataPrompt { scope: frame.scope; Rectangle { anchors.fill: parent; color: "#0B0F17" } } }
    ToastLayer { anchors.fill: parent; z: 10 }
    Component.onCompleted: Navigation.install(nav, null, frame.shell, frame.scope, null)
}
)";

// Ages in the fixtures count back from this fixed moment, and open() sets the rig's clock to it,
// so texts that depend on the time come out the same on every run. In the middle of the afternoon,
// ages up to 930 minutes still fall on the same day.
const QDateTime kNow = QDateTime(QDate(2026, 12, 29), QTime(15, 30));

// A connected contact whose third field is false, which is all that sets a person apart from a
// device() apart from the age. The age is in minutes before kNow: the default 600 gives 05:30 the
// same day, and a smaller number is a later time.
Contact person(const QString& name, int sinceMinutesAgo = 600, bool online = false) {
  return Contact{name, online, false, ContactStatus::connected, kNow.addSecs(-60 * sinceMinutesAgo)};
}
// The third field is true here, which makes the contact one of the user's own devices. Its time is
// 30 days back, well before that of the people in the tests.
Contact device(const QString& name, bool online = false) {
  return Contact{name, online, true, ContactStatus::connected, kNow.addDays(-30)};
}

// An outgoing, live transfer whose files share its phase and are 1000 bytes each, so two files
// give a total of 2000. Tests that need another direction, progress or total change the returned
// value.
Transfer transfer(const QString& id, const QString& peer, int minutesAgo, TransferPhase phase,
                  QStringList files = {QStringLiteral("a.txt")}) {
  Transfer t;
  t.id = id;
  t.peer = peer;
  t.direction = TransferDirection::outgoing;
  t.status.phase = phase;
  for (int i = 0; i < files.size(); ++i) t.files.append(TransferFile{quint32(i), files[i], 1000, phase});
  t.bytesTotal = 1000 * files.size();
  // Created one second before the last update, so the two times are never equal: with minutesAgo 5
  // they are 15:24:59 and 15:25:00.
  t.created = kNow.addSecs(-60 * minutesAgo - 1);
  t.updated = kNow.addSecs(-60 * minutesAgo);
  t.live = true;
  return t;
}

// The owner is not added to the members, so callers list it in both places. An album owned by "me"
// is the user's own, since snapshot() registers that username.
Album album(const QString& id, const QString& name, const QString& owner, QStringList members, bool pinned = false) {
  Album a;
  a.id = id;
  a.name = name;
  a.owner = owner;
  a.members = std::move(members);
  a.pinned = pinned;
  a.created = kNow.addDays(-1);
  return a;
}

// A registered engine state for the user "me". The tests that push events later number them from 2
// on, after the 1 passed here.
EngineSnapshot snapshot(QList<Contact> contacts, QList<Transfer> transfers = {}, QList<Album> albums = {}) {
  auto s = fakes::snapshotOf(1, transfers);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.contacts.contacts = std::move(contacts);
  s.state.albums = std::move(albums);
  return s;
}

// The keys of the list's rows, in order, each checked to have its delegate in the view.
QStringList rowsOf(ScreenRig& rig) {
  QStringList out;
  auto* view = rig.byObjectName(QStringLiteral("chatListView"));
  // An empty list comes back without a view or a model, just as it does for a model without rows.
  if (!view) return out;
  auto* model = view->property("model").value<chats::ChatListModel*>();
  if (!model) return out;
  // The order is taken from the model, because the order of the content item's children need not
  // be the order on screen.
  for (int i = 0; i < model->rowCount(); ++i) out.append(model->index(i).data(chats::ChatListModel::KeyRole).toString());
  QSet<QString> shown;
  // The content item may have children that are not rows. They do no harm, as the names are only
  // searched for the model's keys.
  for (auto* r : view->property("contentItem").value<QQuickItem*>()->childItems()) shown.insert(r->objectName());
  for (const auto& key : out) {
    // The single entry equals no expected list, so the caller's comparison fails and prints the
    // key that lacks a delegate. A list view creates delegates only around its visible part, so
    // this suits lists that fit in the window.
    if (!shown.contains(key)) return {QStringLiteral("no delegate for ") + key};
  }
  return out;
}

// Names such as "lineText" occur in each contact row, so a match counts only if `root` is the item
// itself or one of its ancestors. A null root matches nothing and gives null.
QQuickItem* within(ScreenRig& rig, QQuickItem* root, const QString& name) {
  for (auto* item : rig.items()) {
    if (item->objectName() != name) continue;
    for (auto* p = item; p; p = p->parentItem()) {
      if (p == root) return item;
    }
  }
  return nullptr;
}

// How many pixels of the item's box are close to the colour.
int pixelsNear(const QImage& shot, QQuickItem* item, QColor colour) {
  // Scene coordinates serve directly as pixel coordinates, so the picture must have one pixel per
  // scene unit and the item must lie inside it.
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  int n = 0;
  for (int y = int(box.top()); y < int(box.bottom()); ++y) {
    for (int x = int(box.left()); x < int(box.right()); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // The distance is the sum over the three channels: 13 off in each makes 39 and counts, 14
      // off in each makes 42 and does not. The blended edge pixels of small text mostly drop out,
      // so counts stay well below the area of the glyphs.
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) < 40) ++n;
    }
  }
  return n;
}

// The item, once it is shown wholly inside the window (a sheet has slid in).
QQuickItem* settled(ScreenRig& rig, const QString& name) {
  QQuickItem* found = nullptr;
  // The item is looked up anew in each round, as it may not exist yet when the wait begins. A
  // click aimed at a sheet still moving could miss, so tests pass the result of this function to
  // click(). Null means that the wait ran out.
  const bool ok = ScreenRig::waitFor([&] {
    found = rig.byObjectName(name);
    if (!found || !found->isVisible()) return false;
    const QRectF box = found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    return QRectF(QPointF(0, 0), QSizeF(rig.window()->size())).contains(box);
  });
  return ok ? found : nullptr;
}

// Gives the host's text without asking whether the toast is on screen; a test to which that
// matters checks showing() too.
QString toastText(ScreenRig& rig) { return KivoOverlays::of(&rig.qml())->toasts()->text(); }

// The title of the mobile-data question on screen, or empty.
QString mobileDataTitle(ScreenRig& rig) {
  for (auto* item : rig.items()) {
    // Items without a text property give an invalid variant, which turns into an empty string and
    // never matches. The first visible match in the rig's order is returned.
    const QString t = item->property("text").toString();
    if (t.startsWith(QLatin1String("Download ")) && item->isVisible()) return t;
  }
  return {};
}

// An incoming transfer held back for Wi-Fi.
Transfer waitingForWifi(const QString& id) {
  auto t = transfer(id, QStringLiteral("ana"), 1, TransferPhase::paused);
  t.direction = TransferDirection::incoming;
  t.status.pauseKind = PauseKind::waitingForWifi;
  // Replaces the 1000 bytes of the single file, so that the question has a size worth reading:
  // 2500000 bytes are shown as 2.5 MB.
  t.bytesTotal = 2500000;
  return t;
}

// Keeps expected lists short and gives them the QStringList type that QCOMPARE needs on both
// sides.
QStringList cs(std::initializer_list<const char*> v) {
  QStringList out;
  for (const char* s : v) out.append(QString::fromUtf8(s));
  return out;
}

// Holds every removal until released, then fails it.
class Gate : public QObject {
  Q_OBJECT

 Q_SIGNALS:
  // Wakes the removals that are waiting at the moment of the emission. An earlier one is not
  // remembered, so a test emits only after the click has started its call.
  void released();
};

// A fake engine whose contact removals end when the test says so, which lets the test change the
// list while a call is still pending.
class HeldRemovals : public fakes::FakeEngine {
 public:
  Gate gate;
  // The name is taken by value, so the coroutine's frame keeps its own copy while it is suspended.
  QCoro::Task<void> removeContact(QString username) override {
    // Recorded before the wait, so `calls` already shows a removal that has not ended.
    calls.append(QStringLiteral("removeContact ") + username);
    co_await qCoro(&gate, &Gate::released);
    // The exception is kept in the task and reaches whoever awaits it, as a real failure of the
    // call would.
    throw EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
  }
};

}  // namespace

// Each private slot is one test that builds its own rig through open(); cleanup() takes it down
// again. The helpers above the slots section are not slots, so Qt Test does not run them as tests.
class ChatsQml : public QObject {
  Q_OBJECT

  std::unique_ptr<ScreenRig> rig;
  // The page holds a plain pointer to this notifier, so the rig with its QML has to go first.
  // Members are destroyed in reverse order, which is why cleanup() resets the two by hand.
  std::unique_ptr<ShellNotifier> shell;

  // Brings up the page over the scripted state and says whether that worked, so callers wrap it in
  // QVERIFY. A test may pass its own engine to control how calls end. Calling it again within a
  // test replaces the old rig and then the old notifier, in that order.
  bool open(const EngineSnapshot& s, const QVariantMap& extra = {}, QSize size = {1180, 780},
            std::shared_ptr<fakes::FakeEngine> engine = nullptr) {
    rig = engine ? std::make_unique<ScreenRig>(engine) : std::make_unique<ScreenRig>();
    shell = std::make_unique<ShellNotifier>();
    rig->clock.set(kNow);
    (engine ? engine : rig->engine)->scriptSnapshot(s);
    // The clock and the snapshot are set before the start, so the scope begins with the test's
    // state and time instead of changing to them later.
    if (!rig->start()) return false;
    QVariantMap props{{QStringLiteral("scope"), QVariant::fromValue(rig->scope())},
                      {QStringLiteral("shell"), QVariant::fromValue(shell.get())}};
    // Inserting replaces an existing key, so a test can override even the two default properties.
    for (auto it = extra.begin(); it != extra.end(); ++it) props.insert(it.key(), it.value());
    if (!rig->load(chats_frame::frame(kFrameRest), size, props)) return false;
    // The list's model exists only once the QML is loaded, so its clock cannot be set earlier.
    setListClock();
    return true;
  }

  // Models are looked for under the root object and also under each item on screen, because an
  // item can be shown in the window without being a QObject descendant of the root. Setting the
  // same clock again on a model found both ways changes nothing. A model created after this call
  // needs another one, as the share target's does.
  void setListClock() {
    for (auto* model : rig->root()->findChildren<chats::ChatListModel*>()) model->setClock(rig->clock.clock());
    for (auto* item : rig->items()) {
      for (auto* model : item->findChildren<chats::ChatListModel*>()) model->setClock(rig->clock.clock());
    }
  }

  // A failed QVERIFY2 records the failure but returns only from this helper, so the calling test
  // runs on to its next line.
  void checkLayout() {
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join(QLatin1Char('\n'))));
    QVERIFY2(rig->outsideTextProblems().isEmpty(), qPrintable(rig->outsideTextProblems().join(QLatin1Char('\n'))));
  }

 private Q_SLOTS:
  // Qt Test runs this after each test, failed ones included, so the rig may be missing or only
  // partly set up.
  void cleanup() {
    // Calls still waiting are ended while the rig and its QML exist, so no coroutine is left to
    // resume after they are gone.
    if (rig && rig->engine) rig->engine->failWaiting();
    rig.reset();
    shell.reset();
  }

  // Albums match by name and people by username, anywhere in the text. Headings stay only above
  // rows that match, and the row for a new album disappears while a query is set.
  void theQueryFiltersTheRows() {
    auto g = transfer(QStringLiteral("g1"), QString(), 5, TransferPhase::saved);
    // transfer() stores even a null string as a peer that is present. A guest's transfer has no
    // peer at all, so the field is cleared.
    g.peer.reset();
    g.direction = TransferDirection::incoming;
    g.fromGuest = true;
    QVERIFY(open(snapshot({person(QStringLiteral("ana"), 1), person(QStringLiteral("banana"), 2), person(QStringLiteral("bob"), 3)},
                          {g}, {album(QStringLiteral("A1"), QStringLiteral("Anagrams"), QStringLiteral("me"), {QStringLiteral("me")})})));
    QCOMPARE(rowsOf(*rig), cs({"section:Albums", "album:A1", "newAlbum", "section:People", "contact:ana", "contact:banana",
                               "contact:bob", "guest"}));
    auto query = [&](const char* q, const QStringList& want) {
      rig->root()->setProperty("query", QString::fromUtf8(q));
      const bool ok = ScreenRig::waitFor([&] { return rowsOf(*rig) == want; }, 2000);
      // QVERIFY would report only that the result was false, so the rows actually found are
      // printed here.
      if (!ok) qWarning() << rowsOf(*rig);
      return ok;
    };
    // Outer spaces, one leading @ and the case are ignored, which leaves "ana". It is found at the
    // start of "Anagrams" and "ana" and inside "banana", but not in "bob".
    QVERIFY(query("  @AnA ", cs({"section:Albums", "album:A1", "section:People", "contact:ana", "contact:banana"})));
    // Only one @ is dropped. The remaining "@ana" is in no name, so no rows are left and no
    // headings either.
    QVERIFY(query("@@ana", {}));
    QVERIFY(query("gu", cs({"section:People", "guest"})));
    // One letter more than the guest row matches: the whole query has to be found in the row's
    // text, so a query that merely begins like it is not enough.
    QVERIFY(query("guests", {}));
    checkLayout();
  }

  // The line under a name is drawn as separate texts, so that the state word can have a colour of
  // its own. The test checks the wording through properties and the colour through the grabbed
  // pixels.
  void theStateWordAloneIsInTheMotionColour() {
    auto t = transfer(QStringLiteral("t1"), QStringLiteral("ana"), 0, TransferPhase::sending);
    // 500 of the 1000 bytes, hence the 50% expected in the line.
    t.bytesDone = 500;
    auto h = transfer(QStringLiteral("t2"), QStringLiteral("bob"), 1, TransferPhase::held);
    auto kc = person(QStringLiteral("carl"), 2);
    kc.status = ContactStatus::keyChanged;
    QVERIFY(open(snapshot({person(QStringLiteral("ana")), person(QStringLiteral("bob")), kc}, {t, h})));
    auto* ana = rig->byObjectName(QStringLiteral("contact:ana"));
    QVERIFY(ana);
    auto* before = within(*rig, ana, QStringLiteral("lineText"));
    auto* word = within(*rig, ana, QStringLiteral("lineState"));
    QVERIFY(before && word);
    // The row's own property holds the complete line. The child item that has the same name is a
    // text of its own, the one checked below to hold nothing in the motion colour.
    QCOMPARE(ana->property("lineText").toString(), QStringLiteral("a.txt · Sending · 50%"));
    QCOMPARE(word->property("text").toString(), QStringLiteral("Sending"));
    const QImage shot = rig->grab(QStringLiteral("lines"));
    const QColor motion = toneColor(KivoTone::Motion);
    // Thin, smoothed letters leave few pixels of the pure colour, so a handful is enough for the
    // word. In the text before it not one may appear.
    QVERIFY(pixelsNear(shot, word, motion) > 5);
    QCOMPARE(pixelsNear(shot, before, motion), 0);
    QCOMPARE(rig->byObjectName(QStringLiteral("contact:bob"))->property("lineText").toString(),
             QStringLiteral("a.txt · Held · < 1 h left"));
    // Key changed: the caption's colour in the full form, red in the compact one.
    auto* carl = rig->byObjectName(QStringLiteral("contact:carl"));
    QCOMPARE(within(*rig, carl, QStringLiteral("lineText"))->property("color").value<QColor>(),
             rig->byObjectName(QStringLiteral("contact:ana")) ? before->property("color").value<QColor>() : QColor());
    rig->root()->setProperty("compact", true);
    // Looked up again, because the switch to the compact form may have replaced the row's items
    // and left the old pointer stale.
    carl = rig->byObjectName(QStringLiteral("contact:carl"));
    QCOMPARE(within(*rig, carl, QStringLiteral("subtitle"))->property("color").value<QColor>(), toneColor(KivoTone::Failed));
    checkLayout();
  }

  // Both contacts are online and both have a delivered transfer, so the device flag is the only
  // difference that can decide about the dot.
  void theOnlineDotStaysOnlyForAnOnlineDevice() {
    QVERIFY(open(snapshot({device(QStringLiteral("laptop"), true), person(QStringLiteral("ana"), 1, true)},
                          {transfer(QStringLiteral("t1"), QStringLiteral("laptop"), 1, TransferPhase::delivered),
                           transfer(QStringLiteral("t2"), QStringLiteral("ana"), 2, TransferPhase::delivered)})));
    auto dotShown = [&](const char* row) {
      for (auto* item : rig->items()) {
        // The class name of a QML type carries a generated suffix, so only its beginning can be
        // compared. The walk up the parents then tells which row the dot belongs to.
        if (QByteArray(item->metaObject()->className()).startsWith("StatusDot") && item->isVisible()) {
          for (auto* p = item; p; p = p->parentItem()) {
            if (p->objectName() == QLatin1String(row)) return true;
          }
        }
      }
      return false;
    };
    QVERIFY(dotShown("contact:laptop"));
    QVERIFY(!dotShown("contact:ana"));
  }

  // The entry that does not apply is missing from the menu, not just disabled: a person can be
  // marked as the user's device, and a device can be unmarked.
  void theContactMenuFollowsTheStatusAndToastsAFailure() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana")), device(QStringLiteral("laptop"))})));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("contact:ana")), Qt::RightButton));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("contactMenu")) != nullptr; }));
    QVERIFY(rig->byObjectName(QStringLiteral("menu:markMine")));
    QVERIFY(!rig->byObjectName(QStringLiteral("menu:unmark")));
    // Set before the click, as it applies to the next engine call. The failed call is still
    // recorded, which the check of `calls` below relies on.
    rig->engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("menu:remove"))));
    QVERIFY(rig->waitFor([&] { return toastText(*rig) == QLatin1String("Server unreachable."); }));
    // The menu has to be gone before the next right click, which could otherwise land on it
    // instead of on the row.
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("contactMenu")) == nullptr; }));
    QCOMPARE(rig->engine->calls, cs({"removeContact ana"}));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("contact:laptop")), Qt::RightButton));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("menu:unmark")) != nullptr; }));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("menu:unmark"))));
    // The call need not have been made when click() returns, so its arrival is awaited before the
    // last entry is read.
    QVERIFY(rig->waitFor([&] { return rig->engine->calls.size() == 2; }));
    QCOMPARE(rig->engine->calls.last(), QStringLiteral("setMyDevice laptop false"));
  }

  // Two removals fail in the same way. The first fails while its row is still in the list and is
  // toasted; the second fails after its row has gone and must stay silent.
  void aFailureToastsOnlyWhileItsRowIsShown() {
    // Kept under its own type, because the test needs the gate, which the base class does not
    // have.
    auto engine = std::make_shared<HeldRemovals>();
    QVERIFY(open(snapshot({person(QStringLiteral("ana"), 1), person(QStringLiteral("bob"), 2)}), {}, {1180, 780}, engine));
    auto* toasts = KivoOverlays::of(&rig->qml())->toasts();
    // Returns once the menu has closed, with the removal still held at the gate. The test can then
    // choose what happens before the failure.
    auto removeVia = [&](const char* row) {
      return rig->click(rig->byObjectName(QString::fromLatin1(row)), Qt::RightButton) &&
             rig->click(settled(*rig, QStringLiteral("menu:remove"))) &&
             ScreenRig::waitFor([&] { return rig->byObjectName(QStringLiteral("contactMenu")) == nullptr; });
    };
    QVERIFY(removeVia("contact:ana"));
    Q_EMIT engine->gate.released();
    QVERIFY(rig->waitFor([&] { return toasts->showing() && toasts->text() == QLatin1String("Server unreachable."); }));
    // Hidden so that a toast showing at the end could come only from the second removal.
    toasts->hide();

    QVERIFY(removeVia("contact:bob"));
    // The row goes before the call fails: nothing is toasted.
    EngineSnapshot after = snapshot({person(QStringLiteral("ana"), 1)});
    engine->push(EngineEvent{2, ContactsChanged{after.state.contacts}});
    QVERIFY(rig->waitFor([&] { return !rowsOf(*rig).contains(QStringLiteral("contact:bob")); }));
    // The delegate may outlive its row in the model, so both must be gone before the failure is
    // let through.
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("contact:bob")) == nullptr; }));
    Q_EMIT engine->gate.released();
    // There is no event to wait for when nothing should happen, so the pending ones are processed
    // once and the toast is checked after that.
    QCoreApplication::processEvents();
    QVERIFY(!toasts->showing());
    QCOMPARE(engine->calls, cs({"removeContact ana", "removeContact bob"}));
  }

  // The shell is told what kind of pane to show and its key: the username for a chat, the id and
  // not the name for an album.
  void aTapOpensTheChatOrTheAlbum() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}, {},
                          {album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"), {QStringLiteral("me")})})));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("contact:ana"))));
    QCOMPARE(shell->paneKind(), PaneKind::chat);
    QCOMPARE(shell->paneKey(), QStringLiteral("ana"));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("album:A1"))));
    QCOMPARE(shell->paneKind(), PaneKind::album);
    QCOMPARE(shell->paneKey(), QStringLiteral("A1"));
  }

  // The user owns A1 and is a member of A2. The owner can rename and gets "Delete for everyone"; a
  // member has no rename entry and gets "Leave album" under the same object name.
  void albumCallsToastTheirTexts() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}, {},
                          {album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"), {QStringLiteral("me")}),
                           album(QStringLiteral("A2"), QStringLiteral("Work"), QStringLiteral("ana"),
                                 {QStringLiteral("ana"), QStringLiteral("me")})})));
    auto menuOf = [&](const char* row) {
      return rig->click(rig->byObjectName(QString::fromLatin1(row)), Qt::RightButton) &&
             rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumMenu")) != nullptr; });
    };
    QVERIFY(menuOf("album:A1"));
    QVERIFY(rig->byObjectName(QStringLiteral("menu:rename")));
    QCOMPARE(rig->byObjectName(QStringLiteral("menu:leave"))->property("title").toString(), QStringLiteral("Delete for everyone"));
    rig->engine->failNext = EngineError(EngineErrorCode::albumPinLimit, QStringLiteral("pin limit reached"));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("menu:pin"))));
    QVERIFY(rig->waitFor([&] { return toastText(*rig) == QLatin1String("You can pin up to 2 albums"); }));
    // Without this wait, the next menuOf() could find the old menu and take it for the new one.
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumMenu")) == nullptr; }));

    QVERIFY(menuOf("album:A2"));
    QVERIFY(!rig->byObjectName(QStringLiteral("menu:rename")));
    QCOMPARE(rig->byObjectName(QStringLiteral("menu:leave"))->property("title").toString(), QStringLiteral("Leave album"));
    rig->engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("the server is away"));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("menu:leave"))));
    // The engine's own message appears unchanged here, whereas reaching the pin limit above shows
    // a sentence of the app's instead of "pin limit reached".
    QVERIFY(rig->waitFor([&] { return toastText(*rig) == QLatin1String("the server is away"); }));
    QCOMPARE(rig->engine->calls, cs({"setAlbumPinned A1 true", "leaveAlbum A2"}));
  }

  // The sheet does not hold back an empty name. The engine is asked and refuses, the refusal is
  // toasted, and the sheet closes all the same.
  void renamingToEmptyToastsAndCloses() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}, {},
                          {album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"), {QStringLiteral("me")})})));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("album:A1")), Qt::RightButton));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("menu:rename")) != nullptr; }));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("menu:rename"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("renameAlbumSheet")) != nullptr; }));
    // Searched inside the sheet, so that another item of that name elsewhere on the page cannot be
    // picked up by mistake.
    auto* field = within(*rig, rig->byObjectName(QStringLiteral("renameAlbumSheet")), QStringLiteral("albumName"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("Trip"));
    field->setProperty("text", QString());
    rig->engine->failNext = EngineError(EngineErrorCode::invalidAlbumName, QStringLiteral("bad name"));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("saveName"))));
    QVERIFY(rig->waitFor([&] { return toastText(*rig) == QLatin1String("Choose a name for the album."); }));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("renameAlbumSheet")) == nullptr; }));
    // The entry ends in the space that separates the id from the name, and the name after it is
    // empty.
    QCOMPARE(rig->engine->calls, cs({"renameAlbum A1 "}));
  }

  // Spaces alone do not count as a name, yet spaces typed before a real name are passed on as they
  // are.
  void aNameOfSpacesKeepsCreateDisabled() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana")), person(QStringLiteral("bob"))})));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("newAlbum"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("newAlbumSheet")) != nullptr; }));
    auto* create = settled(*rig, QStringLiteral("createAlbum"));
    QVERIFY(create);
    QVERIFY(!rig->click(create));  // disabled without a name
    // The keys are typed without a click on the name field first, so the sheet must give it the
    // focus when it opens.
    rig->type(QStringLiteral("   "));
    QVERIFY(!create->isEnabled() || !rig->click(create));
    QVERIFY(rig->engine->calls.isEmpty());
    // Added to the three spaces already typed, which makes the name "   Trip".
    rig->type(QStringLiteral("Trip"));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("person:bob"))));
    QVERIFY(rig->waitFor([&] { return create->isEnabled(); }));
    QVERIFY(rig->click(create));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("newAlbumSheet")) == nullptr; }));
    // Four spaces stand before "Trip": one separates the call from its arguments, and three belong
    // to the name.
    QCOMPARE(rig->engine->calls, cs({"createAlbum    Trip bob"}));
  }

  // The sheet lists the members, whether or not they are still contacts, and the people who could
  // be added. A device is listed only if it is a member already.
  void thePeopleSheetListsFormerContactsAndOffersDevicesOnlyAsMembers() {
    // "zed" is a member without a contact. "laptop2" is a device that belongs to the album, unlike
    // "laptop", which is only in the contacts.
    const Album mine = album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"),
                             {QStringLiteral("me"), QStringLiteral("zed"), QStringLiteral("laptop2")});
    const Album theirs = album(QStringLiteral("A2"), QStringLiteral("Work"), QStringLiteral("ana"),
                               {QStringLiteral("ana"), QStringLiteral("me")});
    QVERIFY(open(snapshot({person(QStringLiteral("ana")), device(QStringLiteral("laptop")), device(QStringLiteral("laptop2"))}, {},
                          {mine, theirs}),
                 {{QStringLiteral("body"), QStringLiteral("album")}, {QStringLiteral("albumId"), QStringLiteral("A1")}}));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("albumPeopleButton"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumPeopleSheet")) != nullptr; }));
    for (const char* name : {"person:me", "person:ana", "person:laptop2", "person:zed"}) {
      QVERIFY2(rig->byObjectName(QString::fromLatin1(name)), name);
    }
    QVERIFY(!rig->byObjectName(QStringLiteral("person:laptop")));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("person:zed"))));  // untick a former contact
    QVERIFY(rig->click(settled(*rig, QStringLiteral("person:ana"))));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("saveMembers"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumPeopleSheet")) == nullptr; }));
    // Members who stay keep their order and a new one goes to the end: me, zed, laptop2 loses zed
    // and gains ana, which gives me, laptop2, ana.
    QCOMPARE(rig->engine->calls, cs({"setAlbumMembers A1 me,laptop2,ana"}));

    // The same screen is pointed at another album, so it has to follow a change of its id without
    // being opened again.
    rig->root()->setProperty("albumId", QStringLiteral("A2"));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("albumPeopleButton"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumPeopleSheet")) != nullptr; }));
    // The button exists but is hidden, because A2 belongs to ana and only the owner edits the
    // members.
    QVERIFY(!rig->byObjectName(QStringLiteral("saveMembers"))->isVisible());
    QVERIFY(!rig->click(rig->byObjectName(QStringLiteral("person:laptop2"))));  // a member changes nothing
  }

  void theAlbumScreenSendsAndListsItsFiles() {
    Album a = album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"),
                    {QStringLiteral("me"), QStringLiteral("user.b"), QStringLiteral("user.c")});
    // The two transfers differ only in id and files. Both came from user.b into the album, and
    // both contain a file called img10.jpg.
    auto f1 = transfer(QStringLiteral("t1"), QStringLiteral("user.b"), 3, TransferPhase::saved, {QStringLiteral("img10.jpg")});
    f1.direction = TransferDirection::incoming;
    f1.albumId = QStringLiteral("A1");
    f1.albumOnly = true;
    auto f2 = f1;
    f2.id = QStringLiteral("t2");
    f2.files = {TransferFile{0, QStringLiteral("img2.jpg"), 1000, TransferPhase::saved},
                TransferFile{1, QStringLiteral("img10.jpg"), 1000, TransferPhase::saved}};
    QVERIFY(open(snapshot({person(QStringLiteral("user.b"))}, {f1, f2}, {a}),
                 {{QStringLiteral("body"), QStringLiteral("album")}, {QStringLiteral("albumId"), QStringLiteral("A1")}}));
    // Counts all the members, including the user and user.c, who is not among the contacts.
    QCOMPARE(rig->byObjectName(QStringLiteral("albumPeopleCount"))->property("text").toString(), QStringLiteral("3 people"));
    QStringList names;
    for (auto* item : rig->items()) {
      if (item->objectName() == QLatin1String("fileName")) names.append(item->property("text").toString());
    }
    // The name that is in both transfers is listed once. Numbers in names are compared as numbers,
    // so 2 comes before 10; a plain comparison of characters would put img10.jpg first.
    QCOMPARE(names, cs({"img2.jpg", "img10.jpg"}));
    // "Add files" picks through the transfer services' picker.
    TransferServices::Parts parts;
    parts.scope = rig->scope();
    // Stands in for the system's file dialog and answers at once with one file of 5 bytes.
    parts.picker = []() -> QCoro::Task<QList<PickedFile>> {
      co_return QList<PickedFile>{{QStringLiteral("/p/a.txt"), QStringLiteral("a.txt"), 5}};
    };
    TransferServices services(std::move(parts));
    // Set only now, because the services need the rig's scope, which does not exist before open().
    rig->root()->setProperty("services", QVariant::fromValue(&services));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("addFiles"))));
    QVERIFY(rig->waitFor([&] { return !rig->engine->calls.isEmpty(); }));
    // There is a single send, marked with the album's id. It goes to user.b; neither the user nor
    // user.c, a member but not a contact, gets one.
    QCOMPARE(rig->engine->calls, cs({"send user.b /p/a.txt A1"}));
    // The album goes: the screen says so.
    rig->engine->push(EngineEvent{2, AlbumRemoved{QStringLiteral("A1")}});
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("albumGone"))->isVisible(); }));
    QCOMPARE(rig->byObjectName(QStringLiteral("albumGone"))->property("text").toString(),
             QStringLiteral("This album is no longer available."));
    checkLayout();
  }

  // Two transfers wait for Wi-Fi, and one question is open at a time. Declining the first brings
  // up the second, and accepting that one ends the asking.
  void theMobileDataPromptAsksEachWaitingTransferInTurn() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}), {{QStringLiteral("body"), QStringLiteral("prompt")}}));
    rig->engine->push(EngineEvent{2, TransferUpdated{waitingForWifi(QStringLiteral("w1"))}});
    rig->engine->push(EngineEvent{3, TransferUpdated{waitingForWifi(QStringLiteral("w2"))}});
    QVERIFY(rig->waitFor([&] { return mobileDataTitle(*rig) == QLatin1String("Download 2.5 MB on mobile data?"); }));
    // Waiting makes no engine call, which is why the list of calls checked below holds only the
    // accept for w2.
    QVERIFY(rig->click(rig->byAccessibleName(QStringLiteral("Wait for Wi-Fi"))));
    auto* prompt = rig->root()->findChild<chats::MobileDataPrompt*>();
    QVERIFY(prompt);
    // Both transfers have the same size and therefore the same title, so the id is what shows that
    // the question has moved on.
    QVERIFY(rig->waitFor([&] { return prompt->transferId() == QLatin1String("w2"); }));
    QVERIFY(rig->waitFor([&] { return rig->byAccessibleName(QStringLiteral("Download now")) != nullptr; }));
    QVERIFY(rig->click(rig->byAccessibleName(QStringLiteral("Download now"))));
    QVERIFY(rig->waitFor([&] { return rig->engine->calls == cs({"accept w2"}); }));
    QVERIFY(rig->waitFor([&] { return !prompt->asking(); }));
  }

  // The network turns unmetered while the question is open and the transfer goes on: the
  // dialog closes by itself and nothing is accepted or toasted.
  void theMobileDataQuestionClosesWhenItsTransferGoesOn() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}), {{QStringLiteral("body"), QStringLiteral("prompt")}}));
    rig->engine->push(EngineEvent{2, TransferUpdated{waitingForWifi(QStringLiteral("w1"))}});
    QVERIFY(rig->waitFor([&] { return !mobileDataTitle(*rig).isEmpty(); }));
    auto going = waitingForWifi(QStringLiteral("w1"));
    // The update has the same id but is no longer paused, so the open question has lost its
    // reason.
    going.status.phase = TransferPhase::receiving;
    going.status.pauseKind = PauseKind::none;
    rig->engine->push(EngineEvent{3, TransferUpdated{going}});
    // The title and the button are both checked, so the test passes only when the whole dialog has
    // gone.
    QVERIFY(rig->waitFor([&] { return mobileDataTitle(*rig).isEmpty() && !rig->byAccessibleName(QStringLiteral("Download now")); }));
    auto* prompt = rig->root()->findChild<chats::MobileDataPrompt*>();
    QVERIFY(prompt && !prompt->asking());
    QCOMPARE(rig->engine->calls, QStringList{});
    QCOMPARE(toastText(*rig), QString());
  }

  // The sheet offers connected contacts, own devices included, but no contact whose key has
  // changed, no albums and no row for a new album. A tap adds the files to the chosen contact's
  // draft and opens that chat.
  void theShareTargetPicksAConnectedContact() {
    auto kc = person(QStringLiteral("kc"));
    kc.status = ContactStatus::keyChanged;
    QVERIFY(open(snapshot({person(QStringLiteral("ana")), kc, device(QStringLiteral("laptop"))}, {},
                          {album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"), {QStringLiteral("me")})}),
                 {{QStringLiteral("body"), QStringLiteral("none")}}));
    Drafts drafts;
    // The draft already holds one of the files about to be shared, which tests how a repeated path
    // is treated.
    drafts.of(QStringLiteral("ana"))->addFiles({{QStringLiteral("/s/b.jpg"), QStringLiteral("b.jpg"), 2}});
    // Created in the rig's own QML engine, so it shares the page's singletons, such as the
    // navigation that the page has installed.
    QQmlComponent opener(&rig->qml());
    opener.setData(R"(
import QtQuick
import Kivo.Chats
ShareTargetOpener {}
)",
                   QUrl());
    // The caller owns the created object. It is declared after `drafts`, so it is destroyed before
    // the drafts it refers to.
    std::unique_ptr<QObject> o(opener.createWithInitialProperties(
        {{QStringLiteral("scope"), QVariant::fromValue(rig->scope())}, {QStringLiteral("drafts"), QVariant::fromValue(&drafts)}}));
    QVERIFY2(o, qPrintable(opener.errorString()));
    QVariantList files;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) {
      files.append(QVariantMap{{QStringLiteral("path"), QStringLiteral("/s/") + QLatin1String(n)},
                               {QStringLiteral("name"), QLatin1String(n)},
                               {QStringLiteral("size"), 1}});
    }
    // Functions written in QML take and return QVariant, so the item and the list have to be
    // wrapped in one for the call to be matched.
    QMetaObject::invokeMethod(o.get(), "showShareTarget", Q_ARG(QVariant, QVariant::fromValue<QObject*>(rig->root())),
                              Q_ARG(QVariant, files));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("shareTarget")) != nullptr; }));
    // The sheet brings a list model of its own, which did not exist when open() set the clocks.
    setListClock();
    QCOMPARE(rig->byObjectName(QStringLiteral("shareCaption"))->property("text").toString(), QStringLiteral("3 files"));
    QVERIFY(rig->byObjectName(QStringLiteral("contact:ana")));
    QVERIFY(rig->byObjectName(QStringLiteral("contact:laptop")));
    // With the body "none" the page shows no list of its own, so the rows found or missing here
    // are those of the sheet.
    QVERIFY(!rig->byObjectName(QStringLiteral("contact:kc")));
    QVERIFY(!rig->byObjectName(QStringLiteral("newAlbum")));
    QVERIFY(!rig->byObjectName(QStringLiteral("album:A1")));
    QVERIFY(rig->click(settled(*rig, QStringLiteral("contact:ana"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("shareTarget")) == nullptr; }));
    QStringList paths;
    for (const auto& f : drafts.of(QStringLiteral("ana"))->draft().files) paths.append(f.path);
    // b.jpg keeps its place at the front and is not added again; the other two follow in the order
    // they were shared.
    QCOMPARE(paths, cs({"/s/b.jpg", "/s/a.jpg", "/s/c.jpg"}));
    QCOMPARE(shell->paneKey(), QStringLiteral("ana"));
  }

  // Only albums that have the contact as a member are offered, and the tap's result comes back
  // through the overlay's route.
  void theAlbumPickerOffersTheSharedAlbums() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}, {},
                          {album(QStringLiteral("A1"), QStringLiteral("Trip"), QStringLiteral("me"), {QStringLiteral("me"), QStringLiteral("ana")}),
                           album(QStringLiteral("A2"), QStringLiteral("Solo"), QStringLiteral("me"), {QStringLiteral("me")})}),
                 {{QStringLiteral("body"), QStringLiteral("none")}}));
    QQmlComponent c(&rig->qml());
    c.setData(R"(
import QtQuick
import Kivo.Chats
AlbumSheets { property var picked: "unset" }
)", QUrl());
    std::unique_ptr<QObject> sheets(c.createWithInitialProperties({{QStringLiteral("scope"), QVariant::fromValue(rig->scope())}}));
    QVERIFY2(sheets, qPrintable(c.errorString()));
    auto* calls = sheets->property("calls").value<chats::AlbumCalls*>();
    // A1 lists ana among its members, while A2 has only the user, so one album remains.
    const QVariantList shared = calls->sharedWith(QStringLiteral("ana"));
    QCOMPARE(shared.size(), 1);
    QVariant route;
    QMetaObject::invokeMethod(sheets.get(), "showAlbumPicker", Q_RETURN_ARG(QVariant, route),
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(rig->root())), Q_ARG(QVariant, shared));
    auto* r = route.value<OverlayRoute*>();
    QVERIFY(r);
    QVariant picked;
    connect(r, &OverlayRoute::finished, this, [&picked](const QVariant& v) { picked = v; });
    QVERIFY(rig->click(settled(*rig, QStringLiteral("pick:A1"))));
    // The variant stays invalid until the route finishes with a value, so a picker closed without
    // a choice would let this wait run out.
    QVERIFY(rig->waitFor([&] { return picked.isValid(); }));
    QCOMPARE(picked.toString(), QStringLiteral("A1"));
  }

  // One button opens and closes the search. Closing it brings all the rows back, and opening it
  // again shows an empty field instead of the old query.
  void theSearchFiltersAndClosingItClearsTheQuery() {
    QVERIFY(open(snapshot({person(QStringLiteral("ana"), 1), person(QStringLiteral("bob"), 2)}),
                 {{QStringLiteral("body"), QStringLiteral("screen")}}, {400, 700}));
    QVERIFY(!rig->byObjectName(QStringLiteral("chatsSearchField")));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("chatsSearch"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("chatsSearchField")) != nullptr; }));
    rig->type(QStringLiteral("bo"));
    QVERIFY(rig->waitFor([&] { return rowsOf(*rig) == cs({"section:People", "contact:bob"}); }));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("chatsSearch"))));
    // "ana" does not match "bo", so her row returns only once the query is cleared.
    QVERIFY(rig->waitFor([&] { return rowsOf(*rig).contains(QStringLiteral("contact:ana")); }));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("chatsSearch"))));
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("chatsSearchField")) != nullptr; }));
    QCOMPARE(rig->byObjectName(QStringLiteral("chatsSearchField"))->property("text").toString(), QString());
  }

  // Saves pictures for a person to look at; the test itself checks only the layout and a few
  // items. Each open() replaces the rig before it, so a picture has to be grabbed before the next
  // call.
  void pictures() {
    const QString out = QStringLiteral(KIVO_TEST_OUTPUT "/chats_shots");
    QDir().mkpath(out);
    // Empty.
    QVERIFY(open(snapshot({}), {{QStringLiteral("body"), QStringLiteral("screen")}}, {400, 700}));
    QVERIFY(rig->byObjectName(QStringLiteral("ChatsEmpty"))->isVisible());
    checkLayout();
    rig->grab(QStringLiteral("empty")).save(out + QStringLiteral("/empty.png"));
    // 300 contacts and 20 albums, scrolled to the end; 24-character names and 40-character albums.
    QList<Contact> contacts;
    // The numbers are padded to three digits, so the names run from user000 to user299 with equal
    // length: 7 characters, a dot and 16 letters make 24. Each contact is a minute older than the
    // one before, which leaves user299 as the oldest.
    for (int i = 0; i < 300; ++i) contacts.append(person(QStringLiteral("user%1.abcdefghijklmnop").arg(i, 3, 10, QLatin1Char('0')), i));
    QList<Album> albums;
    for (int i = 0; i < 20; ++i) {
      // "Album 07 " has 9 characters and is filled up with 31 x's to make 40. The first two albums
      // are pinned, as many as the toast's text allows.
      albums.append(album(QStringLiteral("A%1").arg(i), QStringLiteral("Album %1 ").arg(i, 2, 10, QLatin1Char('0')).leftJustified(40, u'x'),
                          QStringLiteral("me"), {QStringLiteral("me")}, i < 2));
    }
    QVERIFY(open(snapshot(contacts, {}, albums), {{QStringLiteral("body"), QStringLiteral("screen")}}, {400, 700}));
    auto* view = rig->byObjectName(QStringLiteral("chatListView"));
    QMetaObject::invokeMethod(view, "positionViewAtEnd");
    // The last row has no delegate until the view is near the end, so finding it proves that the
    // scrolling has taken effect.
    QVERIFY(rig->waitFor([&] { return rig->byObjectName(QStringLiteral("contact:user299.abcdefghijklmnop")) != nullptr; }));
    checkLayout();
    rig->grab(QStringLiteral("long")).save(out + QStringLiteral("/long_list_end.png"));
    // The compact form at a sidebar's width, its 40-character album names on top.
    QVERIFY(open(snapshot(contacts, {}, albums), {{QStringLiteral("compact"), true}}, {250, 700}));
    checkLayout();
    rig->grab(QStringLiteral("compact")).save(out + QStringLiteral("/compact_albums.png"));
    // A toast.
    KivoOverlays::of(&rig->qml())->showKivoToast(QStringLiteral("You can pin up to 2 albums"));
    // The toast must be showing before the grab, or the picture could miss it.
    QVERIFY(rig->waitFor([&] { return KivoOverlays::of(&rig->qml())->toasts()->showing(); }));
    rig->grab(QStringLiteral("toast")).save(out + QStringLiteral("/toast.png"));
  }
};

// Gate and ChatsQml are declared with Q_OBJECT in a source file, so their generated meta-object
// code has to be included below, after both definitions; without it the program would not link.
KIVO_UI_RIG_MAIN(ChatsQml)
#include "chats_qml.moc"
