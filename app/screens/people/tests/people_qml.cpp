// The add person screen and the invite confirmation in the screen rig, with the real QML
// over a scripted engine: the username add and its lines, the invite link block in each
// state with its actions, pasting a link, the waiting people, and the confirmation's
// preview, connect, device toggle and "Not now".
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QTest>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/screens/people/people_view.hpp"
#include "app/screens/people/scan_session.hpp"
#include "people_engine.hpp"
#include "people_frame.hpp"
#include "qr_frames.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace people_engine;
using qr_frames::qrImage;

namespace {

// Fixed time for the rig's clock and for the expiry of the invites, so the day counts in the notes
// don't depend on when the tests run.
const QDateTime kNow = QDateTime(QDate(2026, 12, 29), QTime(15, 30));
const QString kRule = QStringLiteral("3–24 characters: a–z, 0–9, dot and underscore.");

// A registered and approved user with the given waiting people. It is built from 1, and the
// contacts event pushed in the waiting test follows with 2.
EngineSnapshot snapshot(QList<WaitingContact> waiting = {}) {
  auto s = fakes::snapshotOf(1);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.identity.accountStatus = AccountStatus::approved;
  s.state.contacts.waiting = std::move(waiting);
  return s;
}

// Frames the test pushes; the last one made is `current`.
class ScriptedFrames : public people::FrameSource {
 public:
  // Doesn't own the frames: the view that asked the factory for them does. It is null again once
  // that view has gone, which the scan test uses to stop pushing.
  static inline ScriptedFrames* current = nullptr;
  std::optional<people::ScanFailure> failure;
  ScriptedFrames() { current = this; }
  ~ScriptedFrames() override {
    // Newer frames may have taken the place already; the end of older ones must not clear it.
    if (current == this) current = nullptr;
  }
  void start() override {
    // Goes out during start(). The view connects its slots before it starts the source, so this
    // early failure isn't lost.
    if (failure) Q_EMIT failed(*failure);
  }
  // Sender and view live on the same thread, so the view has taken the frame when push returns;
  // only the reading of its code is still to come.
  void push(const QImage& image) { Q_EMIT frame(image); }
};

}  // namespace

class PeopleQml : public QObject {
  Q_OBJECT

  std::shared_ptr<PeopleEngine> engine;
  std::unique_ptr<ScreenRig> rig;

  // Clock and snapshot are set before the rig starts, and the properties are complete before the
  // frame loads. An entry in extra replaces a default of the same name. The invite blocks exist
  // only after the load and start on the system's time, so they get the rig's clock last.
  bool open(const QVariantMap& extra = {}, const EngineSnapshot& s = snapshot(), QSize size = {1180, 780}) {
    rig = std::make_unique<ScreenRig>(engine);
    rig->clock.set(kNow);
    engine->scriptSnapshot(s);
    if (!rig->start()) return false;
    QVariantMap props{{QStringLiteral("scope"), QVariant::fromValue(rig->scope())}};
    for (auto it = extra.begin(); it != extra.end(); ++it) props.insert(it.key(), it.value());
    if (!rig->load(people_frame::frame(), size, props)) return false;
    for (auto* block : rig->root()->findChildren<people::InviteLinkBlock*>()) block->setClock(rig->clock.clock());
    return true;
  }
  // Makes the confirmation the first page, so its close request raises the frame's closed counter
  // instead of popping a page.
  bool openInvite(const QString& link, bool mine = false) {
    return open({{QStringLiteral("body"), QStringLiteral("invite")}, {QStringLiteral("link"), link},
                 {QStringLiteral("mine"), mine}});
  }

  // Null for an item that doesn't exist as well as for one that is hidden, so a negated check
  // accepts either.
  QQuickItem* shown(const QString& name) const {
    auto* item = rig->byObjectName(name);
    return item && item->isVisible() ? item : nullptr;
  }
  // The marker for a missing item keeps it apart from an empty text: a comparison with QString()
  // fails when the item isn't there.
  QString textOf(const QString& name) const {
    auto* item = rig->byObjectName(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  ToastHost* toasts() { return KivoOverlays::of(&rig->qml())->toasts(); }
  // Waits, because the toast comes after an engine call has ended, and compares the text so that
  // another toast on show doesn't count.
  bool toasted(const QString& text) {
    return ScreenRig::waitFor([&] { return toasts()->showing() && toasts()->text() == text; });
  }
  int closed() const { return rig->root()->property("closed").toInt(); }
  QStringList callsOf(const QString& prefix) const {
    QStringList out;
    for (const auto& c : engine->calls) {
      if (c.startsWith(prefix)) out.append(c);
    }
    return out;
  }
  // Focuses the field and types into it.
  bool typeInto(const QString& field, const QString& text) {
    // The click gives the field the focus that the typed keys go to; without it they would end up
    // in whatever had the focus before.
    auto* f = rig->byObjectName(field);
    if (!f || !rig->click(f)) return false;
    rig->type(text);
    return true;
  }
  bool add(const QString& text) {
    return typeInto(QStringLiteral("usernameField"), text) && rig->click(rig->byObjectName(QStringLiteral("addAction")));
  }
  void checkLayout() {
    // A failed check here returns from this helper only. Qt Test still marks the test as failed,
    // but the caller's next lines run.
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join(QLatin1Char('\n'))));
    QVERIFY2(rig->outsideTextProblems().isEmpty(), qPrintable(rig->outsideTextProblems().join(QLatin1Char('\n'))));
  }

 private Q_SLOTS:
  // Runs before each test and each data row. The add person screen asks for an invite as it opens,
  // so one without a web link is queued; tests that need other answers clear the queue first.
  void init() {
    engine = std::make_shared<PeopleEngine>();
    engine->invites.push_back(invite(QStringLiteral("c1"), std::nullopt, kNow.addDays(7)));
  }
  // Runs after failed tests too. Held calls are released while the rig and its objects still
  // exist, then the rig goes before the engine it uses. The scripted source is taken out so that
  // the next test doesn't inherit it.
  void cleanup() {
    people::CodeScannerView::setDefaultSource({});
    if (engine) engine->releaseAll();
    if (rig && rig->engine) rig->engine->failWaiting();
    rig.reset();
    engine.reset();
  }

  void aBlankAddDoesNothingAndAShortNameShowsTheRule() {
    QVERIFY(open());
    // Both ways to add are tried with nothing to add: the button on an empty field, then Return on
    // three blanks.
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("addAction"))));
    QVERIFY(typeInto(QStringLiteral("usernameField"), QStringLiteral("   ")));
    rig->key(Qt::Key_Return);
    QVERIFY(!shown(QStringLiteral("addError")));
    QVERIFY(callsOf(QStringLiteral("addContact")).isEmpty());

    // Removes the blanks so that the field can be compared with exactly "a" below.
    rig->byObjectName(QStringLiteral("usernameField"))->setProperty("text", QString());
    // The scripted engine finds names under two letters too short, so "a" fails the check and no
    // addContact is made. The sentence is the screen's own and doesn't follow the script's limit.
    QVERIFY(add(QStringLiteral("a")));
    QVERIFY(shown(QStringLiteral("addError")));
    QCOMPARE(textOf(QStringLiteral("addError")), kRule);
    QCOMPARE(textOf(QStringLiteral("usernameField")), QStringLiteral("a"));
    QVERIFY(callsOf(QStringLiteral("addContact")).isEmpty());
    checkLayout();
  }

  void aConnectedAddClearsTheInputAndToasts() {
    QVERIFY(open());
    // The check strips the "@" and lower-cases the rest, so "@Bo" reaches the engine, and the
    // toast, as "bo".
    QVERIFY(add(QStringLiteral("@Bo")));
    QVERIFY(toasted(QStringLiteral("Connected with @bo")));
    QCOMPARE(callsOf(QStringLiteral("addContact")), QStringList{QStringLiteral("addContact bo")});
    QCOMPARE(textOf(QStringLiteral("usernameField")), QString());
    QVERIFY(!shown(QStringLiteral("waitingCaption")));
    QVERIFY(!shown(QStringLiteral("addError")));
  }

  void theWaitingCaptionStaysWhileTypingAndTheRefusalGoesAtTheFirstKey() {
    // The add still succeeds, but its answer says not connected: that empties the input like a
    // connected add, with a caption in place of the toast.
    engine->connects = false;
    QVERIFY(open());
    QVERIFY(add(QStringLiteral("bo")));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("waitingCaption")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("waitingCaption")), QStringLiteral("You are connected once they add you too."));
    QCOMPARE(textOf(QStringLiteral("usernameField")), QString());
    QVERIFY(!toasts()->showing());
    // No click is needed, as the field kept the focus through the add. The caption describes the
    // add that is done, so typing the next name leaves it.
    rig->type(QStringLiteral("cy"));
    QVERIFY(shown(QStringLiteral("waitingCaption")));

    // A refusal keeps the text and shows its sentence, not the server's words, until the
    // next key.
    engine->failNext =
        EngineError(EngineErrorCode::notAContact, QStringLiteral("server answered 404 NotFound: no such username"));
    // The name "cy" is valid, so the add gets as far as the engine and takes the scripted error
    // there.
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("addAction"))));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("addError")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("addError")), QStringLiteral("No one uses the username @cy."));
    QVERIFY(!shown(QStringLiteral("waitingCaption")));
    QCOMPARE(textOf(QStringLiteral("usernameField")), QStringLiteral("cy"));
    // One key is enough to remove the refusal; no new add has to start.
    rig->type(QStringLiteral("d"));
    QVERIFY(!shown(QStringLiteral("addError")));
  }

  void aSecondAddWaitsForTheFirst() {
    engine->hold.insert(QStringLiteral("addContact"));
    QVERIFY(open());
    QVERIFY(add(QStringLiteral("bo")));
    // The disabled button shows that the first add is under way. Return takes the other path to an
    // add and must be stopped as well.
    QVERIFY(ScreenRig::waitFor([&] { return !rig->byObjectName(QStringLiteral("addAction"))->isEnabled(); }));
    rig->key(Qt::Key_Return);
    // The call is recorded before it is held, so the waiting first add counts as the one.
    QCOMPARE(callsOf(QStringLiteral("addContact")).size(), 1);
    // The hold is cleared before the gate's signal goes out; a call woken with its name still held
    // would go back to waiting.
    engine->releaseAll();
    QVERIFY(toasted(QStringLiteral("Connected with @bo")));
    QVERIFY(rig->byObjectName(QStringLiteral("addAction"))->isEnabled());
  }

  void theInviteBlockLoadsFailsAndTriesAgain() {
    // Drops the invite queued by init, so that the error is the first answer and the working
    // invite the second.
    engine->invites.clear();
    engine->invites.push_back(EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable")));
    // 25 hours are a little more than one day and count as 2 in the note. This invite has a web
    // link, which is shown in place of its app link.
    engine->invites.push_back(invite(QStringLiteral("c2"), QStringLiteral("https://kivo.example/i/c2"), kNow.addSecs(25 * 3600)));
    // Held before the screen opens, because opening already creates the invite; otherwise the
    // loading state could be over before it is checked.
    engine->hold.insert(QStringLiteral("createInvite"));
    QVERIFY(open());
    auto* block = rig->byObjectName(QStringLiteral("inviteLink"));
    QVERIFY(block);
    // The loading block already takes up its height, though neither the link nor the failure is on
    // show.
    QCOMPARE(block->height(), 44.0);
    QVERIFY(!shown(QStringLiteral("inviteLinkField")));
    QVERIFY(!shown(QStringLiteral("inviteFailed")));

    engine->releaseAll();
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("inviteFailed")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("inviteFailure")), QStringLiteral("Server unreachable."));
    QVERIFY(!shown(QStringLiteral("inviteLinkField")));
    // The rest of the screen stays usable.
    QVERIFY(rig->byObjectName(QStringLiteral("openAction"))->isEnabled());
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("tryAgain"))));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("inviteLinkField")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("inviteLinkField")), QStringLiteral("https://kivo.example/i/c2"));
    QCOMPARE(textOf(QStringLiteral("inviteNote")), QStringLiteral("Works once. Expires in 2 days."));
    // One call for the failed try and one for the retry. The failure left no invite behind, so
    // nothing is cancelled.
    QCOMPARE(callsOf(QStringLiteral("createInvite")).size(), 2);
    QVERIFY(callsOf(QStringLiteral("cancelInvite")).isEmpty());
    checkLayout();
  }

  void theLinkIsTheAppLinkWithoutAWebLinkAndItsDaysFollowTheClock_data() {
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<QString>("note");
    // Days are rounded up and kept from 1 to 99: one hour gives 1, a minute past the expiry is
    // raised to 1, and 120 days are cut to 99.
    QTest::newRow("1 h") << qint64(3600) << QStringLiteral("Works once. Expires in 1 day.");
    QTest::newRow("expired") << qint64(-60) << QStringLiteral("Works once. Expires in 1 day.");
    QTest::newRow("over 98 days") << qint64(120 * 86400) << QStringLiteral("Works once. Expires in 99 days.");
  }
  void theLinkIsTheAppLinkWithoutAWebLinkAndItsDaysFollowTheClock() {
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, note);
    engine->invites.clear();
    engine->invites.push_back(invite(QStringLiteral("c3"), std::nullopt, kNow.addSecs(secondsLeft)));
    QVERIFY(open());
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("inviteLinkField")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("inviteLinkField")), QStringLiteral("kivo://i/c3"));
    QCOMPARE(textOf(QStringLiteral("inviteNote")), note);
  }

  void copyAndShareCopyTheLinkAndCancelMakesANewOne() {
    // Waits in the queue behind c1 and answers the creation that follows the cancel.
    engine->invites.push_back(invite(QStringLiteral("c4"), std::nullopt, kNow.addDays(7)));
    QVERIFY(open());
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("inviteLinkField")) != nullptr; }));
    for (const char* action : {"copyLink", "shareLink"}) {
      // Clipboard and toast are reset for each action, so the second one can't pass on what the
      // first left behind.
      QGuiApplication::clipboard()->setText(QStringLiteral("before"));
      toasts()->hide();
      QVERIFY(rig->click(rig->byObjectName(QString::fromLatin1(action))));
      QVERIFY2(toasted(QStringLiteral("Link copied")), action);
      QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kivo://i/c1"));
    }
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("cancelLink"))));
    QVERIFY(ScreenRig::waitFor([&] { return textOf(QStringLiteral("inviteLinkField")) == QLatin1String("kivo://i/c4"); }));
    // The cancel names the invite by its identifier, and the new one is asked for after it. The
    // whole log is compared, so copying and sharing made no engine call.
    QCOMPARE(engine->calls, (QStringList{QStringLiteral("createInvite"), QStringLiteral("cancelInvite c1"),
                                         QStringLiteral("createInvite")}));
    // A context that is gone still copies, and toasts nothing.
    toasts()->hide();
    people::InviteLinks::copyInviteLink(nullptr, QStringLiteral("kivo://i/c9"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kivo://i/c9"));
    QVERIFY(!toasts()->showing());
  }

  void openClearsTheInputAndPushesTheConfirmation() {
    QVERIFY(open());
    auto* nav = rig->byObjectName(QStringLiteral("navigator"));
    // An empty field and one with only blanks open nothing: the depth is still 1 after both.
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("openAction"))));
    QVERIFY(typeInto(QStringLiteral("pasteField"), QStringLiteral("  ")));
    rig->key(Qt::Key_Return);
    QCOMPARE(nav->property("depth").toInt(), 1);
    // The text isn't checked for being a link here. It is trimmed and handed to the confirmation,
    // whose preview then reports the problem.
    QVERIFY(typeInto(QStringLiteral("pasteField"), QStringLiteral(" not a link ")));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("openAction"))));
    QCOMPARE(textOf(QStringLiteral("pasteField")), QString());
    QVERIFY(ScreenRig::waitFor([&] { return nav->property("depth").toInt() == 2; }));
    auto* page = nav->property("currentItem").value<QQuickItem*>();
    QCOMPARE(page->objectName(), QStringLiteral("InviteConfirmationScreen"));
    QCOMPARE(page->property("link").toString(), QStringLiteral("not a link"));
    // No preview is scripted for this text, so the engine answers with its default, badInvite.
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("previewError")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("previewError")), QStringLiteral("This link doesn't work. Ask for a new one."));
    // Its "Not now" pops it.
    QVERIFY(ScreenRig::waitFor([&] { return !nav->property("busy").toBool(); }));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("notNow"))));
    QVERIFY(ScreenRig::waitFor([&] { return nav->property("depth").toInt() == 1; }));
  }

  void waitingPeopleAreListedAndCancelledAtOnce() {
    // Two people, so that the test can tell the cancelled row from one that has to stay.
    QVERIFY(open({}, snapshot({{QStringLiteral("ana"), kNow.addDays(-1)}, {QStringLiteral("carl"), kNow.addDays(-2)}})));
    auto* ana = rig->byObjectName(QStringLiteral("waiting:ana"));
    QVERIFY(ana && rig->byObjectName(QStringLiteral("waiting:carl")));
    QCOMPARE(ana->property("title").toString(), QStringLiteral("@ana"));
    QCOMPARE(ana->property("subtitle").toString(), QStringLiteral("Waiting for them to add you"));
    QVERIFY(rig->byAccessibleName(QStringLiteral("WAITING")) || rig->find(QStringLiteral("Waiting")));
    // Makes the withdrawal fail, which shows that the row isn't removed ahead of the engine's
    // answer.
    engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    QQuickItem* cancel = nullptr;
    // Each row's cancel button has the same object name, so the right one is found by walking up
    // its parents to ana's row.
    for (auto* item : rig->items()) {
      if (item->objectName() != QLatin1String("cancelWaiting")) continue;
      for (auto* p = item; p; p = p->parentItem()) {
        if (p == ana) cancel = item;
      }
    }
    QVERIFY(rig->click(cancel));
    QVERIFY(toasted(QStringLiteral("Server unreachable.")));
    // A withdrawal is a removeContact for that username; there is no separate engine call for
    // waiting people.
    QCOMPARE(callsOf(QStringLiteral("removeContact")), QStringList{QStringLiteral("removeContact ana")});
    QVERIFY(rig->byObjectName(QStringLiteral("waiting:ana")));
    // The row goes when the contacts change.
    auto after = snapshot({{QStringLiteral("carl"), kNow.addDays(-2)}});
    // The event carries the full contacts with only carl waiting. The list follows this state, not
    // the result of the cancel.
    engine->push(EngineEvent{2, ContactsChanged{after.state.contacts}});
    QVERIFY(ScreenRig::waitFor([&] { return rig->byObjectName(QStringLiteral("waiting:ana")) == nullptr; }));
    QVERIFY(rig->byObjectName(QStringLiteral("waiting:carl")));
    checkLayout();
  }

  void receiveFromAnyoneOpensTheGuestSheet() {
    QVERIFY(open());
    auto* row = rig->byObjectName(QStringLiteral("receiveFromAnyone"));
    QVERIFY(row && row->isVisible());
    QCOMPARE(row->property("subtitle").toString(), QStringLiteral("Let someone without Kivo send you files on this Wi-Fi."));
    QVERIFY(rig->click(row));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("guestReceiveSheet")) != nullptr; }));
    // Opening the sheet is enough to start receiving; nothing in it is clicked.
    QVERIFY(ScreenRig::waitFor([&] { return engine->calls.contains(QStringLiteral("guestStart")); }));
  }

  void noWaitingPeopleMeansNoHeading() {
    QVERIFY(open());
    for (auto* item : rig->items()) {
      // QML adds a generated suffix to the class name of its types, so only the start can be
      // compared.
      if (QByteArray(item->metaObject()->className()).startsWith("SectionLabel")) {
        QVERIFY2(item->property("text").toString() != QLatin1String("Waiting") || !item->isVisible(), "a Waiting heading");
      }
    }
  }

  void theConfirmationShowsThePreviewOrTheProblem_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("alreadyConnected");
    QTest::addColumn<EngineErrorCode>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("explanation");
    // Fills the code column of the rows that don't fail; it is never read there.
    const auto none = EngineErrorCode::internal;
    QTest::newRow("new") << false << false << none << QString() << QString()
                         << QStringLiteral("You will be able to send each other files.");
    QTest::newRow("already connected") << false << true << none << QString() << QString()
                                       << QStringLiteral("You are already connected.");
    // The code inviteUnavailable alone doesn't decide the sentence: with this message the link
    // reads as used, with "invite expired" in a later test as expired.
    QTest::newRow("used") << true << false << EngineErrorCode::inviteUnavailable << QStringLiteral("409 conflict")
                          << QStringLiteral("This link was already used.") << QString();
    QTest::newRow("own") << true << false << EngineErrorCode::invalidArgument << QStringLiteral("own invite")
                         << QStringLiteral("This is your own link.") << QString();
  }
  void theConfirmationShowsThePreviewOrTheProblem() {
    QFETCH(bool, fails);
    QFETCH(bool, alreadyConnected);
    QFETCH(EngineErrorCode, code);
    QFETCH(QString, message);
    QFETCH(QString, error);
    QFETCH(QString, explanation);
    const QString link = QStringLiteral("kivo://i/x1");
    // Scripted before the page opens, since the preview is asked for on opening.
    if (fails) {
      engine->previews.insert(link, EngineError(code, message));
    } else {
      engine->previews.insert(link, InvitePreview{QStringLiteral("bo"), alreadyConnected});
    }
    QVERIFY(openInvite(link));
    // "Not now" is there whatever the preview says, so this wait suits both outcomes; the branches
    // then wait for their own.
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("notNow")) && !callsOf(QStringLiteral("preview")).isEmpty(); }));
    if (error.isEmpty()) {
      QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connect")) != nullptr; }));
      QCOMPARE(textOf(QStringLiteral("connectTitle")), QStringLiteral("Connect with @bo?"));
      QCOMPARE(textOf(QStringLiteral("connectExplanation")), explanation);
      QVERIFY(!shown(QStringLiteral("previewError")));
    } else {
      QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("previewError")) != nullptr; }));
      QCOMPARE(textOf(QStringLiteral("previewError")), error);
      // Without a preview there is no one to name, so the title is hidden together with the
      // button.
      QVERIFY(!shown(QStringLiteral("connect")));
      QVERIFY(!shown(QStringLiteral("connectTitle")));
    }
    checkLayout();
  }

  void withTheToggleOnTheContactIsMarkedBeforeTheToastAndTheClose() {
    const QString link = QStringLiteral("kivo://i/x2");
    engine->previews.insert(link, InvitePreview{QStringLiteral("bo"), false});
    // Only the last step is held: preview and accept run through, and the page stops between being
    // connected and being marked.
    engine->hold.insert(QStringLiteral("setMyDevice"));
    QVERIFY(openInvite(link));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connect")) != nullptr; }));
    auto* toggle = rig->byObjectName(QStringLiteral("myDeviceToggle"));
    QCOMPARE(toggle->property("value").toBool(), false);
    QVERIFY(rig->click(toggle));
    QCOMPARE(toggle->property("value").toBool(), true);
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("connect"))));
    // Preview, accept and mark make three calls; the third is recorded before it is held.
    QVERIFY(ScreenRig::waitFor([&] { return engine->calls.size() == 3; }));
    QCOMPARE(engine->calls, (QStringList{QStringLiteral("previewInvite ") + link, QStringLiteral("acceptInvite ") + link,
                                         QStringLiteral("setMyDevice bo true")}));
    // Busy: the toggle and "Connect" are disabled, nothing is toasted and the page stays.
    QVERIFY(!rig->click(rig->byObjectName(QStringLiteral("connect"))));
    // Either the click is refused or it leaves the value on; the choice can't change while the
    // connect runs.
    QVERIFY(!rig->click(toggle) || toggle->property("value").toBool());
    QVERIFY(!toasts()->showing());
    QCOMPARE(closed(), 0);
    // The mark can now finish, and only then do the toast and the single close request follow.
    engine->releaseAll();
    QVERIFY(toasted(QStringLiteral("Connected with @bo")));
    QCOMPARE(closed(), 1);
  }

  void aMarkFailureShowsInTheErrorLineAndThePageStays() {
    const QString link = QStringLiteral("kivo://i/x3");
    engine->previews.insert(link, InvitePreview{QStringLiteral("bo"), false});
    engine->markFails = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    // Opens with mine on, so the toggle starts on without a click and the connect goes on to the
    // mark.
    QVERIFY(openInvite(link, true));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connect")) != nullptr; }));
    QCOMPARE(rig->byObjectName(QStringLiteral("myDeviceToggle"))->property("value").toBool(), true);
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("connect"))));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connectError")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("connectError")), QStringLiteral("Server unreachable."));
    QCOMPARE(callsOf(QStringLiteral("setMyDevice")), QStringList{QStringLiteral("setMyDevice bo true")});
    // The accept went through and only the mark failed, yet the page treats the connect as failed:
    // no toast, no close, and the button is ready for another try.
    QCOMPARE(closed(), 0);
    QVERIFY(!toasts()->showing());
    QVERIFY(rig->byObjectName(QStringLiteral("connect"))->isEnabled());
    // A failed accept reads as its invite problem, and the next try clears the line first.
    engine->markFails.reset();
    engine->acceptFails = EngineError(EngineErrorCode::inviteUnavailable, QStringLiteral("invite expired"));
    // Holding the accept keeps the page between the tries long enough to see the old error gone;
    // without it the new error could replace the old one at once.
    engine->hold.insert(QStringLiteral("acceptInvite"));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("connect"))));
    QVERIFY(ScreenRig::waitFor([&] { return !shown(QStringLiteral("connectError")); }));
    engine->releaseAll();
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connectError")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("connectError")), QStringLiteral("This link has expired. Ask for a new one."));
    QCOMPARE(closed(), 0);
    checkLayout();
  }

  void notNowWhileLoadingMakesNoCall() {
    // Keeps the page in its loading state, where neither the connect button nor an error is on
    // show but "Not now" already works.
    engine->hold.insert(QStringLiteral("previewInvite"));
    QVERIFY(openInvite(QStringLiteral("kivo://i/x4")));
    QVERIFY(!shown(QStringLiteral("connect")));
    QVERIFY(!shown(QStringLiteral("previewError")));
    QVERIFY(rig->click(rig->byObjectName(QStringLiteral("notNow"))));
    QCOMPARE(closed(), 1);
    // The preview is from opening the page; leaving adds no call to it.
    QCOMPARE(engine->calls, QStringList{QStringLiteral("previewInvite kivo://i/x4")});
  }

  void theNarrowConfirmationKeepsItsButtonsAtTheBottom() {
    const QString link = QStringLiteral("kivo://i/x5");
    engine->previews.insert(link, InvitePreview{QStringLiteral("bo"), false});
    rig.reset();
    QVERIFY(open({{QStringLiteral("body"), QStringLiteral("invite")}, {QStringLiteral("link"), link}}, snapshot(), {390, 760}));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("connect")) != nullptr; }));
    auto* notNow = rig->byObjectName(QStringLiteral("notNow"));
    // Measured in the scene, because the button's own position is relative to its parent.
    const QRectF box = notNow->mapRectToScene(QRectF(0, 0, notNow->width(), notNow->height()));
    // In the 760 high window the button's lower edge has to lie below 680, that is, within the
    // last 80.
    QVERIFY2(box.bottom() > 760 - 80, qPrintable(QString::number(box.bottom())));
    checkLayout();
  }

  bool openScan(std::optional<people::ScanFailure> failure = std::nullopt) {
    // Set before the page opens, as the view asks for its source once, when its component
    // completes. The failure is captured by value because the factory outlives this call.
    people::CodeScannerView::setDefaultSource([failure] {
      auto frames = std::make_unique<ScriptedFrames>();
      frames->failure = failure;
      return std::unique_ptr<people::FrameSource>(std::move(frames));
    });
    return open({{QStringLiteral("body"), QStringLiteral("scan")}});
  }
  // Counts the confirmations among the rig's items, so a second page would show even while the
  // navigator has another one on top.
  int confirmationPages() const {
    int n = 0;
    for (auto* item : rig->items()) n += item->objectName() == QLatin1String("InviteConfirmationScreen");
    return n;
  }

  void aScannedLinkReplacesTheScanWithTheConfirmationAsMyDevice() {
    const QString link = QStringLiteral("kivo://i/scanned1");
    engine->previews.insert(link, InvitePreview{QStringLiteral("laptop"), false});
    QVERIFY(openScan());
    QVERIFY(ScriptedFrames::current);
    QCOMPARE(textOf(QStringLiteral("scanLine")), QStringLiteral("Point the camera at the code on your other device."));
    QVERIFY(shown(QStringLiteral("cameraView")));
    // Another text: the red line, and scanning goes on.
    ScriptedFrames::current->push(qrImage(QStringLiteral("hello there")));
    // The frame is read on another thread, so the line changes some time after the push.
    QVERIFY(ScreenRig::waitFor([&] { return textOf(QStringLiteral("scanLine")) == QLatin1String("That isn't a Kivo code."); }));
    QCOMPARE(rig->byObjectName(QStringLiteral("scanLine"))->property("color").value<QColor>(), QColor(0xFFFB7185));
    // A burst of one code's frames opens one page.
    const QImage frame = qrImage(QStringLiteral("  ") + link);
    // Frames that arrive during a read are dropped, and processing events lets a finished read
    // deliver its link in between. Once the scan page is gone its source is gone too, and the
    // pushing stops.
    for (int i = 0; i < 6; ++i) {
      ScriptedFrames::current->push(frame);
      QCoreApplication::processEvents();
      if (!ScriptedFrames::current) break;
    }
    auto* nav = rig->byObjectName(QStringLiteral("navigator"));
    QVERIFY(ScreenRig::waitFor([&] {
      auto* page = nav->property("currentItem").value<QQuickItem*>();
      return page && page->objectName() == QLatin1String("InviteConfirmationScreen") && !nav->property("busy").toBool();
    }));
    // Still 1: the confirmation took the scan page's place, so going back doesn't lead to the
    // camera.
    QCOMPARE(nav->property("depth").toInt(), 1);
    auto* page = nav->property("currentItem").value<QQuickItem*>();
    QCOMPARE(page->property("link").toString(), link);
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("myDeviceToggle")) != nullptr; }));
    // A scanned code is taken to come from the user's own other device, so the toggle starts on,
    // unlike for a pasted link.
    QCOMPARE(rig->byObjectName(QStringLiteral("myDeviceToggle"))->property("value").toBool(), true);
    // The replaced page may outlive the transition for a moment, so its removal is waited for
    // before the pages are counted.
    QVERIFY(ScreenRig::waitFor([&] { return rig->byObjectName(QStringLiteral("ScanScreen")) == nullptr; }));
    QCOMPARE(confirmationPages(), 1);
  }

  void theCamerasFailuresShowTheirMessages_data() {
    QTest::addColumn<people::ScanFailure>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("settings");
    // Only a refused permission can be changed in the settings, so only this row expects the
    // button.
    QTest::newRow("permission denied") << people::ScanFailure::PermissionDenied
                                       << QStringLiteral("Kivo needs the camera to scan a code. You can allow it in Settings.")
                                       << true;
    QTest::newRow("unavailable") << people::ScanFailure::Unavailable << QStringLiteral("The camera isn't available.") << false;
  }
  void theCamerasFailuresShowTheirMessages() {
    QFETCH(people::ScanFailure, failure);
    QFETCH(QString, message);
    QFETCH(bool, settings);
    int opened = 0;
    // The action is shared by the whole process and counts into a local variable, hence the reset
    // at the end of the test.
    people::ScanSession::setOpenAppSettings([&opened] { ++opened; });
    // The failure comes as soon as the source starts, before a single frame, and the message takes
    // the place of the camera view.
    QVERIFY(openScan(failure));
    QVERIFY(ScreenRig::waitFor([&] { return shown(QStringLiteral("scanMessage")) != nullptr; }));
    QCOMPARE(textOf(QStringLiteral("scanMessageText")), message);
    QVERIFY(!shown(QStringLiteral("cameraView")));
    QCOMPARE(shown(QStringLiteral("openSettings")) != nullptr, settings);
    if (settings) {
      QVERIFY(rig->click(rig->byObjectName(QStringLiteral("openSettings"))));
      QCOMPARE(opened, 1);
    }
    people::ScanSession::setOpenAppSettings({});
    checkLayout();
  }
};

KIVO_UI_RIG_MAIN(PeopleQml)
#include "people_qml.moc"
