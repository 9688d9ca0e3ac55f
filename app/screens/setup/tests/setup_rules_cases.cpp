// The set-up, status and you screens' rules without a window: what the set-up screen shows
// for its input and fields, the name a run uses, the failure table, the recovery notice,
// the account status texts, the days of a recovery and of an invite, shortPath, the
// profile subtitle and the code sheet's new-device question; and the screens' state
// objects over the fake engine (a run, its failures and the busy flag, the recovery
// screen's checks and notices, the reset's kept key).
#include <QTest>

#include <memory>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/engine/repositories.hpp"
#include "app/screens/setup/setup_rules.hpp"
#include "app/screens/setup/setup_services.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"
#include "setup_fakes.hpp"

using namespace kivo::ui;
using namespace kivo::ui::setup;

namespace {

// Passed to the pure rules below, so the sentences they expect are the English ones, and a
// reworded entry fails its case.
const auto table = lookupAppLocalizations(u"en");

// These two builders fill the check by position: whether it passed, the normalised name, the
// problem. One of the two optionals is set, according to the flag.
UsernameCheck valid(const QString& name) { return {true, name, std::nullopt}; }
UsernameCheck invalid(UsernameProblem p) { return {false, std::nullopt, p}; }

// Minutes counted from noon on 29 December 2026, local time; a negative count lies before it.
// at(36 * 60) is midnight at the start of 31 December, so a span written in hours is multiplied by
// 60 at the call.
QDateTime at(qint64 minutesFromStart) {
  return QDateTime(QDate(2026, 12, 29), QTime(12, 0)).addSecs(minutesFromStart * 60);
}

Contact contact(const QString& name, bool mine = false) {
  Contact c;
  c.username = name;
  c.myDevice = mine;
  return c;
}

// A started scope over the fake engine, with the services of the screens.
struct Bench {
  // Members are destroyed in reverse order, so the services go before the notice and the scope, to
  // which they were given plain pointers.
  std::shared_ptr<setup_fakes::SetupEngine> engine = std::make_shared<setup_fakes::SetupEngine>();
  std::unique_ptr<EngineScope> scope;
  RecoveryNotice notice;
  std::unique_ptr<SetupServices> services;
  QStringList toasts;
  QObject shown;  // a context that is always shown
  QDateTime now = at(0);

  Bench() {
    // Scripted before the scope is built, so the snapshot is in place by the time the scope turns
    // to the engine.
    engine->scriptSnapshot(fakes::snapshotOf(1));
    scope = std::make_unique<EngineScope>(StartedEngine{engine, QStringLiteral("/tmp/save")}, nullptr);
    // Keeps the event loop turning until the scope reports ready, so the tests start from a loaded
    // scope.
    QTRY_VERIFY(scope->ready());
    SetupServices::Parts parts;
    parts.scope = scope.get();
    parts.recoveryNotice = &notice;
    // Reads the member at each call rather than a copy, so assigning now moves the time the
    // services see.
    parts.clock = [this] { return now; };
    // Short enough for several timed checks to happen within one QTRY wait; recoveryChecks relies
    // on it.
    parts.recoveryPoll = std::chrono::milliseconds(20);
    services = std::make_unique<SetupServices>(parts);
    // Toasts are kept in the order they come. Tests compare the whole list or its size, so an
    // unexpected extra toast fails too.
    QObject::connect(services.get(), &SetupServices::toast, [this](const QString& t) { toasts << t; });
  }
};

}  // namespace

// Qt Test runs each private slot as a test of its own. The tests of the state objects build their
// own Bench, so calls, toasts and notices do not carry over from one to the next.
class SetupRules : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs setUpView once per row and compares the icon, error line and button. The row's name is
  // the failure message, since a failing line number alone would not tell the rows apart.
  void setUpViewTable() {
    struct Case {
      const char* name;
      QString input;
      // The check is handed in beside the input, not worked out from it, so a new row has to keep
      // the two consistent by hand.
      UsernameCheck check;
      SetUpFields fields;
      UsernameIcon icon;
      QString errorLine;
      bool canContinue;
    };
    // Taken from the table, not spelled out, so these rows test when the rule is shown and not how
    // it is worded.
    const QString rule = table->setUpUsernameRule();
    SetUpFields taken;
    taken.takenName = QStringLiteral("blue_fox");
    SetUpFields failed;
    failed.errorText = QStringLiteral("Server unreachable.");
    SetUpFields busy;
    busy.busy = true;
    // Empty and blank input fail the check like "ab" does, yet show no icon and no line: the rule
    // appears only once something is typed. A broken rule also comes before a stored error text. A
    // taken name or a server error leaves the button on, so the same name can be tried again,
    // while a busy run turns it off and keeps the valid icon.
    const QList<Case> cases{
        {"empty", QString(), invalid(UsernameProblem::length), {}, UsernameIcon::none, QString(), false},
        {"blank", QStringLiteral("   "), invalid(UsernameProblem::length), {}, UsernameIcon::none, QString(), false},
        {"valid", QStringLiteral("blue_fox"), valid("blue_fox"), {}, UsernameIcon::valid, QString(), true},
        {"too short", QStringLiteral("ab"), invalid(UsernameProblem::length), {}, UsernameIcon::invalid, rule, false},
        {"bad character", QStringLiteral("a-b-c"), invalid(UsernameProblem::character), {}, UsernameIcon::invalid,
         rule, false},
        {"taken, valid name", QStringLiteral("blue_fox"), valid("blue_fox"), taken, UsernameIcon::invalid,
         QStringLiteral("@blue_fox is taken."), true},
        {"error text", QStringLiteral("blue_fox"), valid("blue_fox"), failed, UsernameIcon::invalid,
         QStringLiteral("Server unreachable."), true},
        {"rule wins over the error text", QStringLiteral("ab"), invalid(UsernameProblem::length), failed,
         UsernameIcon::invalid, rule, false},
        {"busy", QStringLiteral("blue_fox"), valid("blue_fox"), busy, UsernameIcon::valid, QString(), false},
    };
    for (const auto& c : cases) {
      const auto v = setUpView(*table, c.input, c.check, c.fields);
      QVERIFY2(v.icon == c.icon, c.name);
      QVERIFY2(v.errorLine == c.errorLine, c.name);
      QVERIFY2(v.canContinue == c.canContinue, c.name);
      // The recover label hangs on takenName alone, so it is expected in the "taken" row and must
      // be empty in the others.
      QVERIFY2(v.recoverLabel == (c.fields.takenName ? QStringLiteral("Recover @blue_fox") : QString()), c.name);
      // No row sets a key field, so a key block here would have come from the name or the error
      // text.
      QVERIFY2(!v.keyBlock, c.name);
    }
  }

  void keyNotices() {
    SetUpFields lock;
    lock.noScreenLock = true;
    auto v = setUpView(*table, QStringLiteral("blue_fox"), valid("blue_fox"), lock);
    QVERIFY(v.keyBlock);
    QCOMPARE(v.keyNotice, QStringLiteral("Set a password for your user account to use Kivo."));
    QCOMPARE(v.keyNoticeDetail, QString());
    // Copied from lock, so both key fields are set at once: the key failure's sentence has to win
    // over the one about the missing password.
    SetUpFields key = lock;
    key.keyFailureDetail = QStringLiteral("No keyring.");
    // The input is empty and its check fails, but canRetry is still true below: retrying the key
    // does not depend on a valid name.
    v = setUpView(*table, QString(), invalid(UsernameProblem::length), key);
    QVERIFY(v.keyBlock);
    QCOMPARE(v.keyNotice, QStringLiteral("Kivo couldn't create its key on this computer."));
    QCOMPARE(v.keyNoticeDetail, QStringLiteral("No keyring."));
    QVERIFY(v.canRetry);
  }

  // The last argument picks the source of the name: false takes the checked input, true takes
  // takenName. With blue_fox typed and old_name taken, recovering runs for old_name. No value
  // means that nothing may run.
  void runNames() {
    SetUpFields taken;
    taken.takenName = QStringLiteral("old_name");
    QCOMPARE(runName(valid("blue_fox"), {}, false), std::optional<QString>(QStringLiteral("blue_fox")));
    QCOMPARE(runName(invalid(UsernameProblem::length), {}, false), std::nullopt);
    QCOMPARE(runName(valid("blue_fox"), taken, true), std::optional<QString>(QStringLiteral("old_name")));
    QCOMPARE(runName(valid("blue_fox"), {}, true), std::nullopt);
    // Both sources hold a usable name here, so only the busy flag can account for the two empty
    // results.
    SetUpFields busy = taken;
    busy.busy = true;
    QCOMPARE(runName(valid("blue_fox"), busy, false), std::nullopt);
    QCOMPARE(runName(valid("blue_fox"), busy, true), std::nullopt);
  }

  // Each row gives an error code and the fields expected after it. A cancelled unlock and a name
  // that turned out not to be taken leave nothing to show.
  void failureTable() {
    struct Case {
      EngineErrorCode code;
      bool desktop;
      std::optional<QString> taken;
      std::optional<QString> errorText;
      bool noScreenLock;
      std::optional<QString> keyDetail;
    };
    const QString sentence = QStringLiteral("Something broke.");
    // keyStore has two rows because the platform decides: on a desktop the sentence becomes the
    // key notice's detail, elsewhere it is the ordinary error text.
    const QList<Case> cases{
        {EngineErrorCode::usernameTaken, true, QStringLiteral("x"), {}, false, {}},
        {EngineErrorCode::usernameNotTaken, true, {}, {}, false, {}},
        {EngineErrorCode::unlockCancelled, true, {}, {}, false, {}},
        {EngineErrorCode::keyUnavailable, true, {}, {}, true, {}},
        {EngineErrorCode::keyStore, true, {}, {}, false, sentence},
        {EngineErrorCode::keyStore, false, {}, sentence, false, {}},
        {EngineErrorCode::serverUnreachable, true, {}, sentence, false, {}},
    };
    for (const auto& c : cases) {
      SetUpFields before;
      // An old detail is present before every row, so the rows that expect none also prove that a
      // new failure clears it.
      before.keyFailureDetail = QStringLiteral("Old detail.");
      // The message has stray spaces, a small first letter and no full stop. It must come out as
      // "Something broke.": trimmed, capitalised and ended.
      const auto after = afterFailure(before, EngineError(c.code, QStringLiteral("  something broke ")),
                                      QStringLiteral("x"), c.desktop);
      // Held in a variable because QVERIFY2 takes a plain character pointer, which must stay valid
      // through the four checks.
      const QByteArray name = enumName(c.code).toUtf8();
      QVERIFY2(after.takenName == c.taken, name);
      QVERIFY2(after.errorText == c.errorText, name);
      QVERIFY2(after.noScreenLock == c.noScreenLock, name);
      QVERIFY2(after.keyFailureDetail == c.keyDetail, name);
    }
    // A key-store failure replaces the no-screen-lock notice; other codes keep it.
    SetUpFields lock;
    lock.noScreenLock = true;
    QVERIFY(!afterFailure(lock, EngineError(EngineErrorCode::keyStore, "k"), "x", true).noScreenLock);
    QVERIFY(afterFailure(lock, EngineError(EngineErrorCode::usernameTaken, "t"), "x", true).noScreenLock);
  }

  // Both the sentence and the tone are compared: a rejection is shown as failed, while a closed
  // request, which can be sent again, has the waiting tone.
  void recoveryNotices() {
    QCOMPARE(recoveryNoticeLine(*table, RecoveryState::rejected),
             (NoticeLine{QStringLiteral("The administrator did not approve this request."), KivoTone::Failed}));
    QCOMPARE(recoveryNoticeLine(*table, RecoveryState::closed),
             (NoticeLine{QStringLiteral("This request ended. You can send a new one."), KivoTone::Waiting}));
  }

  void accountStatusTexts() {
    const QString notApproved = QStringLiteral("This account was not approved. Ask the person running this Kivo server.");
    const auto pending = accountStatusView(*table, AccountStatus::pending, QStringLiteral("blue_fox"));
    QCOMPARE(pending.title, QStringLiteral("Waiting for approval"));
    // Only the start is compared, so the rest of the body can be reworded without touching this
    // case.
    QVERIFY(pending.body.startsWith(QStringLiteral("@blue_fox is registered.")));
    QVERIFY(pending.checkAgain && !pending.reset);
    const auto rejected = accountStatusView(*table, AccountStatus::rejected, QStringLiteral("blue_fox"));
    QCOMPARE(rejected, (AccountStatusView{QStringLiteral("Not approved"), notApproved, false, true}));
    // The username is left empty on purpose: the text shared with the rejected state names nobody,
    // so it must come out the same.
    const auto disabled = accountStatusView(*table, AccountStatus::disabled, QString());
    QCOMPARE(disabled, (AccountStatusView{QStringLiteral("Account disabled"), notApproved, false, true}));
  }

  void recoveryDays() {
    struct Case {
      qint64 minutesLeft;
      QString caption;
    };
    // Whole days are rounded down: 36 hours give 1, 48 hours give 2, and one minute less than 48
    // hours gives 1 again. With 23 hours left, or with the deadline an hour past, there is no
    // caption at all.
    const QList<Case> cases{
        {36 * 60, QStringLiteral("Request kept for 1 more day")},
        {23 * 60, QString()},
        {48 * 60, QStringLiteral("Request kept for 2 more days")},
        {48 * 60 - 1, QStringLiteral("Request kept for 1 more day")},
        {-60, QString()},
    };
    for (const auto& c : cases) {
      QCOMPARE(recoveryDaysCaption(*table, at(0), at(c.minutesLeft)), c.caption);
    }
  }

  void inviteDaysTable() {
    struct Case {
      qint64 minutesLeft;
      qint64 days;
    };
    // Unlike the recovery caption, days are rounded up and kept within 1 to 99: 47 h 59 min gives
    // 2, exactly 24 hours 1, and 25 hours 2. 1000 days are cut to 99, and an expiry that is now or
    // already past still gives 1.
    const QList<Case> cases{
        {47 * 60 + 59, 2}, {30, 1}, {1000LL * 24 * 60, 99}, {-90, 1}, {24 * 60, 1}, {25 * 60, 2}, {0, 1},
    };
    for (const auto& c : cases) QCOMPARE(inviteDays(at(0), at(c.minutesLeft)), c.days);
    // Joins the two rules: 30 minutes become 1 day, and the note must then use the singular.
    QCOMPARE(table->inviteNote(inviteDays(at(0), at(30))), QStringLiteral("Works once. Expires in 1 day."));
  }

  void shortPaths() {
    // The last two non-empty parts are kept, split at either kind of slash. "//a//b//" therefore
    // gives "a / b", and "C:\Files\In" loses its drive because that is the third part from the
    // end. A path with one part gives that part, and one with none gives an empty string.
    const QList<std::pair<QString, QString>> cases{
        {QStringLiteral("/home/me/Downloads/Kivo"), QStringLiteral("Downloads / Kivo")},
        {QStringLiteral("//a//b//"), QStringLiteral("a / b")},
        {QStringLiteral("/"), QString()},
        {QString(), QString()},
        {QStringLiteral("/Volumes"), QStringLiteral("Volumes")},
        {QStringLiteral("word"), QStringLiteral("word")},
        {QStringLiteral("C:\\Files\\In"), QStringLiteral("Files / In")},
        {QStringLiteral("/home/me/Inbox"), QStringLiteral("me / Inbox")},
    };
    for (const auto& [path, shown] : cases) QCOMPARE(shortPath(path), shown);
  }
  // A folder chosen in this run is said to apply from the next start until the engine
  // saves into it; the engine's own folder (or the same one chosen again) is the path alone.
  void saveFolderSubtitles() {
    const AppLocalizationsEn t;
    const QString engine = QStringLiteral("/home/me/Downloads/Kivo");
    QCOMPARE(saveFolderSubtitle(t, engine, engine), QStringLiteral("Downloads / Kivo"));
    // The trailing slash must not make this a different folder, or the note about the next start
    // would appear for the folder already in use.
    QCOMPARE(saveFolderSubtitle(t, QStringLiteral("/home/me/Downloads/Kivo/"), engine), QStringLiteral("Downloads / Kivo"));
    QCOMPARE(saveFolderSubtitle(t, QStringLiteral("/home/me/Inbox"), engine),
             QStringLiteral("me / Inbox \u00b7 Used from the next start"));
    QCOMPARE(saveFolderSubtitle(t, QString(), QString()), QString());
  }


  void profileSubtitle() {
    QCOMPARE(thisDeviceSubtitle(*table, QStringLiteral("studio")), QStringLiteral("This device \u00b7 studio"));
    // Without a device name the separator has to go as well, so no dot is left hanging at the end.
    QCOMPARE(thisDeviceSubtitle(*table, QString()), QStringLiteral("This device"));
  }

  void newDeviceQuestion() {
    // The names given here count as known from the start. Each check then receives the complete
    // contact list, not just what changed.
    NewDeviceWatch watch({contact("anna"), contact("bruno")});
    watch.check({contact("anna"), contact("bruno")});
    QCOMPARE(watch.pending(), std::nullopt);
    // A new contact already marked as my device is learnt, not asked about.
    watch.check({contact("anna"), contact("tablet", true), contact("bruno")});
    QCOMPARE(watch.pending(), std::nullopt);
    // Two new ones in one update: the first in list order.
    watch.check({contact("phone"), contact("anna"), contact("laptop")});
    QCOMPARE(watch.pending(), std::optional<QString>(QStringLiteral("phone")));
    // Once asked, it stays.
    watch.check({contact("other")});
    QCOMPARE(watch.pending(), std::optional<QString>(QStringLiteral("phone")));
    // A contact that left and came back after opening is still known.
    NewDeviceWatch again({contact("anna")});
    // An empty list must not make the watch forget anna, or her return in the next check would
    // raise the question.
    again.check({});
    again.check({contact("anna")});
    QCOMPARE(again.pending(), std::nullopt);
  }

  // ---- the state objects over the fake engine ----

  void setUpRunsAndFailures() {
    // One state object goes through the whole sequence, and each step starts from the fields the
    // step before left behind, so the order of the blocks matters.
    Bench b;
    SetUpScreenState state;
    state.setServices(b.services.get());
    state.setContext(&b.shown);
    b.notice.set(RecoveryState::rejected);

    // Blank: nothing runs.
    state.submit();
    QVERIFY(b.engine->calls.isEmpty());

    // Typing clears the notice; the normalised name is registered.
    state.edit(QStringLiteral(" @Blue_Fox "));
    // The input loses its spaces and the "@" and is lowered, so " @Blue_Fox " is registered as
    // blue_fox.
    QVERIFY(!b.notice.present());
    QVERIFY(state.canContinue());
    // Set a second time because typing has already cleared the first notice; this one shows that a
    // run clears it without any typing.
    b.notice.set(RecoveryState::closed);
    kivo::uitest::wait(state.run(false));
    QCOMPARE(b.engine->calls.size(), 1);
    QVERIFY(b.engine->calls[0].startsWith(QStringLiteral("registerUsername blue_fox")));
    QVERIFY(!b.notice.present());

    // Taken: the line, the Recover button; typing removes them.
    b.engine->failNext = EngineError(EngineErrorCode::usernameTaken, QStringLiteral("taken"));
    // The run has ended by the time wait returns, so the fields can be read straight away.
    kivo::uitest::wait(state.run(false));
    QCOMPARE(state.errorLine(), QStringLiteral("@blue_fox is taken."));
    QCOMPARE(state.recoverLabel(), QStringLiteral("Recover @blue_fox"));
    QCOMPARE(state.icon(), int(UsernameIcon::invalid));
    QVERIFY(!state.busy());

    // Recovering asks for the taken name; not taken shows nothing.
    b.engine->failNext = EngineError(EngineErrorCode::usernameNotTaken, QStringLiteral("not taken"));
    kivo::uitest::wait(state.run(true));
    QVERIFY(b.engine->calls.last().startsWith(QStringLiteral("recoverUsername blue_fox")));
    // This failure drops the taken name along with its line and label, and the typed name, still
    // valid, can be registered again.
    QCOMPARE(state.errorLine(), QString());
    QCOMPARE(state.recoverLabel(), QString());
    QVERIFY(state.canContinue());

    // The key notices stay through typing; only the next run changes them.
    b.engine->failNext = EngineError(EngineErrorCode::keyUnavailable, QStringLiteral("no lock"));
    kivo::uitest::wait(state.run(false));
    QVERIFY(state.keyBlock());
    // An edit clears the recovery notice, but it cannot mend a missing lock or keyring, so the
    // block must outlast it.
    state.edit(QStringLiteral("blue_fox2"));
    QVERIFY(state.keyBlock());
    b.engine->failNext = EngineError(EngineErrorCode::keyStore, QStringLiteral("the keyring is locked"));
    kivo::uitest::wait(state.run(false));
    QCOMPARE(state.keyNotice(), QStringLiteral("Kivo couldn't create its key on this computer."));
    QCOMPARE(state.keyNoticeDetail(), QStringLiteral("The keyring is locked."));
    b.engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    kivo::uitest::wait(state.run(false));
    // A failure of another kind removes the key failure's detail, and the missing-lock flag had
    // already gone with the keyStore failure, so only the error line is left.
    QVERIFY(!state.keyBlock());
    QCOMPARE(state.errorLine(), QStringLiteral("Server unreachable."));
    // Failures of a run are shown on the screen itself, so none of the ones above may also toast.
    QVERIFY(b.toasts.isEmpty());
  }

  void setUpIsBusyDuringACall() {
    Bench b;
    SetUpScreenState state;
    state.setServices(b.services.get());
    state.setContext(&b.shown);
    state.edit(QStringLiteral("blue_fox"));
    setup_fakes::Gate gate;
    // Holds the engine's call open until the gate opens. The gate has to be opened before the wait
    // below, which would otherwise have nothing to finish on.
    b.engine->hold = &gate;
    auto first = state.run(false);
    // No wait comes between the run and this check: busy must be set as soon as the run starts, or
    // a second press could slip in.
    QVERIFY(state.busy());
    QVERIFY(!state.canContinue() && !state.canRetry());
    // Must do nothing while the first run is held; the call list below would otherwise have a
    // second entry.
    state.submit();
    gate.open();
    kivo::uitest::wait(std::move(first));
    QCOMPARE(b.engine->calls, QStringList{QStringLiteral("registerUsername blue_fox")});
    QVERIFY(!state.busy());
  }

  // The key problem outlives the screen that did the reset: the services store it, and the set-up
  // screen fetches it when it appears.
  void setUpToastsAKeptDeviceKey() {
    Bench b;
    b.engine->keyProblem = QStringLiteral("the keyring kept the key");
    kivo::uitest::wait(b.services->resetDeviceTask(&b.shown));
    QVERIFY(b.toasts.isEmpty());
    SetUpScreenState state;
    state.setServices(b.services.get());
    state.appeared();
    QCOMPARE(b.toasts, QStringList{QStringLiteral("The keyring kept the key.")});
    // The first appearance took the problem out of the services, so coming back to the screen does
    // not repeat the toast.
    state.appeared();
    QCOMPARE(b.toasts.size(), 1);
  }

  void setUpIgnoresAGoneScreen() {
    Bench b;
    SetUpScreenState state;
    state.setServices(b.services.get());
    // On the heap, so that it can be deleted in the middle of the call, as happens when a screen
    // closes.
    auto* context = new QObject;
    state.setContext(context);
    state.edit(QStringLiteral("blue_fox"));
    b.engine->failNext = EngineError(EngineErrorCode::usernameTaken, QStringLiteral("taken"));
    setup_fakes::Gate gate;
    b.engine->hold = &gate;
    auto run = state.run(false);
    // Deleted before the gate opens, so the failure arrives with no screen left. It must be
    // dropped, where it would otherwise read "@blue_fox is taken."
    delete context;
    gate.open();
    kivo::uitest::wait(std::move(run));
    QCOMPARE(state.errorLine(), QString());
  }

  void recoveryChecks() {
    Bench b;
    // Held by pointer so that it can be destroyed halfway, to show that its checks end with it.
    auto state = std::make_unique<RecoveryStatusState>();
    state->setContext(&b.shown);
    state->setDeadline(at(36 * 60));
    state->setServices(b.services.get());
    QCOMPARE(state->daysCaption(), QStringLiteral("Request kept for 1 more day"));
    // The timer checks on its own; failures of those checks never toast.
    b.engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("down"));
    QTRY_VERIFY(state->checks() >= 2);
    QVERIFY(b.toasts.isEmpty());
    // A rejected or closed outcome sets the set-up screen's notice.
    b.engine->progress = RecoveryState::rejected;
    QTRY_VERIFY(b.notice.present());
    QCOMPARE(b.notice.stateOrPending(), RecoveryState::rejected);
    b.engine->progress = RecoveryState::closed;
    // The closed outcome replaces the rejected one although nobody cleared the notice, which also
    // shows that the timer keeps checking after an outcome.
    QTRY_COMPARE(b.notice.stateOrPending(), RecoveryState::closed);
    // Cleared here because the last line of this test expects no notice after a cancel.
    b.notice.clear();
    state.reset();
    const auto before = b.engine->calls.size();
    // Three poll intervals of 20 ms: a timer that outlived its state would have added calls by
    // then.
    QTest::qWait(60);
    QCOMPARE(b.engine->calls.size(), before);

    // A manual check toasts, except noRecovery.
    RecoveryStatusState manual;
    manual.setContext(&b.shown);
    SetupServices::Parts parts = b.services->parts();
    // With an hour between polls the timer stays out of the way, so the toasts below can only come
    // from the checks made by hand.
    parts.recoveryPoll = std::chrono::hours(1);
    SetupServices slow(parts);
    // This is a second services object, so its toasts need a connection of their own to reach the
    // same list.
    QObject::connect(&slow, &SetupServices::toast, [&](const QString& t) { b.toasts << t; });
    manual.setServices(&slow);
    b.engine->failNext = EngineError(EngineErrorCode::noRecovery, QStringLiteral("none"));
    kivo::uitest::wait(manual.checkTask(false));
    QVERIFY(b.toasts.isEmpty());
    b.engine->failNext = EngineError(EngineErrorCode::serverError, QStringLiteral("server error"));
    kivo::uitest::wait(manual.checkTask(false));
    QCOMPARE(b.toasts, QStringList{QStringLiteral("Server error.")});
    // Cancelling sets no notice.
    kivo::uitest::wait(manual.cancelTask());
    QVERIFY(b.engine->calls.last().startsWith(QStringLiteral("cancelRecovery")));
    QVERIFY(!b.notice.present());
  }

  void resetKeepsTheKeyProblem() {
    Bench b;
    kivo::uitest::wait(b.services->resetDeviceTask(&b.shown));
    QVERIFY(b.engine->calls.last().startsWith(QStringLiteral("wipeIdentity")));
    // The wipe went through with no key problem scripted, so nothing may be stored for the set-up
    // screen.
    QCOMPARE(b.services->takeKeyProblem(), std::nullopt);
    b.engine->failNext = EngineError(EngineErrorCode::storage, QStringLiteral("disk gone"));
    kivo::uitest::wait(b.services->resetDeviceTask(&b.shown));
    QCOMPARE(b.toasts, QStringList{QStringLiteral("Disk gone.")});
    // Not shown: no toast.
    b.engine->failNext = EngineError(EngineErrorCode::storage, QStringLiteral("disk gone"));
    kivo::uitest::wait(b.services->resetDeviceTask(nullptr));
    // Still the one toast from the failure before; a null context counts as a screen that is not
    // shown.
    QCOMPARE(b.toasts.size(), 1);
  }
};

// Supplies main with an application object and runs the slots. The moc file is included after it
// because a class with Q_OBJECT declared in a .cpp needs its generated code in the same file.
QTEST_MAIN(SetupRules)
#include "setup_rules_cases.moc"
