// Invite state: the pending link, this user's current invite with its cancelLink and its
// rebuild on a username change, the code sheet's invite and the preview family.
#include <QSignalSpy>
#include <QTest>

#include <coroutine>
#include <memory>
#include <vector>

#include "app/boot/engine_scope.hpp"
#include "app/engine/repositories.hpp"
#include "app/state/invites.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;

namespace invites_test {

// The fake engine with numbered invites ("inv-1", "inv-2", ...) whose creation waits
// while the gate is closed.
class InviteEngine : public fakes::FakeEngine {
 public:
  // Read once per createInvite() call, so a test has to set it before building the object whose
  // creation should wait.
  bool gated = false;

  // The number and the failure are fixed before any suspension, so they belong to the call and not
  // to the order in which calls finish: of two gated calls the first is still "inv-1" and the
  // second "inv-2".
  QCoro::Task<Invite> createInvite() override {
    // Counted on the call, like the fake's other operations.
    const int n = ++created_;
    calls.append(QStringLiteral("createInvite"));
    // Taking the failure out clears it, so one creation fails and the next one succeeds.
    std::optional<EngineError> failure = std::exchange(failCreate, std::nullopt);
    if (gated) {
      // The slot goes into the list empty and is filled when the co_await below suspends. Both
      // happen before the caller gets control back, so open() finds a handle in it.
      auto w = std::make_shared<std::coroutine_handle<>>();
      waiting_.push_back(w);
      Suspend opened{w};  // named: GCC 12 destroys a temporary of a co_await expression twice
      co_await opened;
    }
    if (failure) throw *failure;
    co_return Invite{.identifier = QStringLiteral("inv-%1").arg(n), .appLink = QStringLiteral("kivo://i/%1").arg(n)};
  }

  std::optional<EngineError> failCreate;

  // Lets every waiting creation finish, oldest first.
  void open() {
    // Lowered before anything resumes, so a creation started by a resumed one passes straight
    // through instead of waiting again.
    gated = false;
    // The list is moved out first, because resumed code may call createInvite() and must not
    // change the vector being walked.
    auto waiting = std::move(waiting_);
    for (auto& w : waiting) w->resume();
  }
  // Finishes creations that are still suspended. The destructor body runs before the members are
  // destroyed, so open() can still use the list.
  ~InviteEngine() override { open(); }

 private:
  struct Suspend {
    std::shared_ptr<std::coroutine_handle<>> slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { *slot = h; }
    void await_resume() const noexcept {}
  };
  int created_ = 0;
  std::vector<std::shared_ptr<std::coroutine_handle<>>> waiting_;
};

// Builds a whole expected call log. Comparing complete lists also checks the order of the calls
// and that there were no extra ones.
QStringList cs(std::initializer_list<const char*> calls) {
  QStringList out;
  for (const auto* c : calls) out.append(QString::fromLatin1(c));
  return out;
}

Identity registered(const QString& username, AccountStatus status = AccountStatus::approved) {
  return Identity{.kind = IdentityKind::registered, .username = username, .accountStatus = status};
}

LinkInfo onlineLink() {
  LinkInfo l;
  l.connection = LinkConnection::online;
  return l;
}

// The repository is built from the engine, so engine has to be declared first: members are
// initialised in declaration order.
struct Fixture {
  std::shared_ptr<InviteEngine> engine = std::make_shared<InviteEngine>();
  std::shared_ptr<ContactsRepository> contacts = std::make_shared<ContactsRepository>(engine);
};

}  // namespace invites_test

using namespace invites_test;

class InvitesTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void aPendingLinkIsTrimmedAndTakenOnce() {
    PendingInvite pending;
    QSignalSpy changed(&pending, &PendingInvite::changed);
    QCOMPARE(pending.take(), std::nullopt);
    QCOMPARE(pending.open(QStringLiteral("  kivo://invite/a \n")), QStringLiteral("kivo://invite/a"));
    QVERIFY(pending.pending());
    QCOMPARE(pending.open(QStringLiteral("kivo://invite/b")), QStringLiteral("kivo://invite/b"));
    QCOMPARE(pending.take(), std::optional(QStringLiteral("kivo://invite/b")));
    QCOMPARE(pending.take(), std::nullopt);
    QVERIFY(!pending.pending());
    // The three signals are the first open(), the open() that replaced the link, and the take()
    // that emptied it. A take() with nothing pending signals nothing.
    QCOMPARE(changed.count(), 3);

    // A blank link still becomes pending, as an empty string, so take() returns an optional
    // holding "" and not nullopt.
    QCOMPARE(pending.open(QStringLiteral("   ")), QString());
    QCOMPARE(pending.take(), std::optional(QString()));
  }

  void theActiveInviteIsCreatedAndCancelLinkReplacesIt() {
    Fixture f;
    ActiveInvite invite(f.contacts, QStringLiteral("me"));
    // No waiting is needed: with the gate open the creation never suspends, so the answer is there
    // when the constructor returns.
    QCOMPARE(invite.data()->identifier, QStringLiteral("inv-1"));
    QCOMPARE(invite.property("invite").value<Invite>().identifier, QStringLiteral("inv-1"));
    QList<bool> loadingSeen;
    // Notes at each signal whether the invite was loading with no old data left to show.
    connect(&invite, &AsyncValue::changed, this, [&] { loadingSeen.append(invite.loading() && !invite.hasData()); });
    invite.cancelLink();
    QCOMPARE(f.engine->calls, cs({"createInvite", "cancelInvite inv-1", "createInvite"}));
    QCOMPARE(invite.data()->identifier, QStringLiteral("inv-2"));
    // The first signal comes with the old invite already gone, the second with "inv-2" in place. A
    // cancelled link is therefore not offered while its replacement is being made.
    QCOMPARE(loadingSeen, (QList<bool>{true, false}));
  }

  void cancelLinkBeforeAnythingLoadedOnlyCreates() {
    Fixture f;
    // With the creation held back, cancelLink() finds no invite and so has no identifier to
    // cancel.
    f.engine->gated = true;
    ActiveInvite invite(f.contacts, QStringLiteral("me"));
    QVERIFY(invite.loading());
    invite.cancelLink();
    // Resumes the first creation before the second, so the outdated "inv-1" really arrives and has
    // to be ignored.
    f.engine->open();
    QCOMPARE(f.engine->calls, cs({"createInvite", "createInvite"}));
    QCOMPARE(invite.data()->identifier, QStringLiteral("inv-2"));  // the older creation's answer is dropped

    // After a failed creation there is nothing to cancel either.
    Fixture g;
    // Used up by the creation in the constructor. That failed call still counted as number 1,
    // which is why the retry yields "inv-2".
    g.engine->failCreate = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("offline"));
    ActiveInvite failed(g.contacts, QStringLiteral("me"));
    QVERIFY(failed.hasError());
    failed.cancelLink();
    QCOMPARE(g.engine->calls, cs({"createInvite", "createInvite"}));
    QVERIFY(!failed.hasError());
    QCOMPARE(failed.data()->identifier, QStringLiteral("inv-2"));
  }

  void aFailedCancelIsTheErrorAndCreatesNothing() {
    Fixture f;
    ActiveInvite invite(f.contacts, QStringLiteral("me"));
    // createInvite() in this engine looks at failCreate and not at failNext, so this error waits
    // for the cancel call.
    f.engine->failNext = EngineError(EngineErrorCode::inviteUnavailable, QStringLiteral("invite already used"));
    invite.cancelLink();
    QCOMPARE(f.engine->calls, cs({"createInvite", "cancelInvite inv-1"}));
    QVERIFY(invite.hasError());
    QVERIFY(!invite.loading());
    // The old invite does not come back after the failed cancel: the value holds the error alone.
    QVERIFY(!invite.hasData());
    QCOMPARE(invite.engineError()->code(), EngineErrorCode::inviteUnavailable);
  }

  void theActiveInviteIsRebuiltOnAUsernameChangeOnly() {
    auto engine = std::make_shared<InviteEngine>();
    auto first = fakes::snapshotOf(1);
    first.state.identity = registered(QStringLiteral("me"), AccountStatus::pending);
    // Scripted before the scope is built, so the scope starts with the username "me" and the later
    // events count as changes from it.
    engine->scriptSnapshot(first);
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    auto* invite = scope.activeInvite();
    QCOMPARE(scope.activeInvite(), invite);
    QCOMPARE(engine->calls, cs({"createInvite"}));

    // The account status moves from pending to approved while the username stays "me", so the
    // current invite must survive.
    engine->push(EngineEvent{.seq = 2, .kind = IdentityChanged{registered(QStringLiteral("me"))}});
    engine->push(EngineEvent{.seq = 3, .kind = LinkChanged{onlineLink()}});
    QCOMPARE(engine->calls, cs({"createInvite"}));
    QCOMPARE(invite->data()->identifier, QStringLiteral("inv-1"));

    engine->push(EngineEvent{.seq = 4, .kind = IdentityChanged{registered(QStringLiteral("me2"))}});
    QCOMPARE(engine->calls, cs({"createInvite", "createInvite"}));  // the old one is not cancelled
    QCOMPARE(invite->data()->identifier, QStringLiteral("inv-2"));
    // A default identity no longer carries "me2", which counts as a username change and brings the
    // third creation.
    engine->push(EngineEvent{.seq = 5, .kind = IdentityChanged{Identity{}}});
    QCOMPARE(engine->calls.size(), 3);
  }

  void eachCodeSheetCreatesItsOwnInvite() {
    auto engine = std::make_shared<InviteEngine>();
    engine->scriptSnapshot(fakes::snapshotOf(1));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    QObject sheet;
    auto* a = scope.codeInvite(&sheet);
    QCOMPARE(a->parent(), &sheet);
    QCOMPARE(a->data()->identifier, QStringLiteral("inv-1"));
    // Deleting a child takes it off its parent's list, so the sheet does not delete it a second
    // time.
    delete a;
    // Without a parent the caller owns the object, hence the unique_ptr.
    std::unique_ptr<CodeInvite> b(scope.codeInvite(nullptr));
    QCOMPARE(b->data()->identifier, QStringLiteral("inv-2"));

    engine->failCreate = EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"));
    std::unique_ptr<CodeInvite> c(scope.codeInvite(nullptr));
    QVERIFY(c->hasError());
    QCOMPARE(c->errorMessage(), QStringLiteral("slow down"));
  }

  void aPreviewKeepsItsResultPerCode() {
    auto engine = std::make_shared<InviteEngine>();
    engine->scriptSnapshot(fakes::snapshotOf(1));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    // The first preview uses this failure up, so the one for "CD34" succeeds.
    engine->failNext = EngineError(EngineErrorCode::badInvite, QStringLiteral("bad invite"));
    auto* bad = scope.invitePreview(QStringLiteral("AB12"));
    QVERIFY(bad->hasError());
    QCOMPARE(scope.invitePreview(QStringLiteral("AB12")), bad);  // the same error, not fetched again
    QVERIFY(bad->hasError());
    auto* other = scope.invitePreview(QStringLiteral("CD34"));
    QVERIFY(other != bad);
    QVERIFY(other->hasData());
    QCOMPARE(engine->calls, cs({"previewInvite AB12", "previewInvite CD34"}));
    // Asking for the same code again returns the stored error, while reload() does go back to the
    // engine: the third call.
    bad->reload();
    QVERIFY(bad->hasData());
    QCOMPARE(engine->calls.size(), 3);
  }

  void anInviteThatGoesWhileCreatingIgnoresTheAnswer() {
    Fixture f;
    f.engine->gated = true;
    auto invite = std::make_unique<ActiveInvite>(f.contacts, QStringLiteral("me"));
    // The creation is still suspended here. When open() resumes it, its answer arrives for an
    // object that no longer exists and must not be delivered to it.
    invite.reset();
    f.engine->open();
    QCOMPARE(f.engine->calls, cs({"createInvite"}));
  }
};

QTEST_GUILESS_MAIN(InvitesTest)
#include "invites_test.moc"
