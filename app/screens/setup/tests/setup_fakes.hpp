#pragma once
// The fake engine of the set-up tests: it checks usernames as the core does (trimmed, one
// leading "@" dropped, lower-cased, 3 to 24 of a-z, 0-9, "." and "_") without logging the
// check, can hold the next registration until the test releases it, and answers recovery
// checks and wipes as scripted.

#include <QCoroSignal>
#include <QAction>
#include <QDateTime>
#include <QObject>
#include <QRegularExpression>

#include <optional>

#include "testing/qt/fake_engine.hpp"

namespace setup_fakes {

using namespace kivo::ui;

// Released once by open(); a held call waits for it (a QAction's trigger is its signal).
class Gate {
 public:
  void open() {
    opened = true;
    action.trigger();
  }
  bool opened = false;
  QAction action;
};

class SetupEngine : public fakes::FakeEngine {
 public:
  UsernameCheck validateUsername(QString name) override {
    QString n = name.trimmed();
    if (n.startsWith(QLatin1Char('@'))) n = n.mid(1);
    n = n.toLower();
    if (n.size() < 3 || n.size() > 24) return {false, std::nullopt, UsernameProblem::length};
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9._]+$"));
    if (!allowed.match(n).hasMatch()) return {false, std::nullopt, UsernameProblem::character};
    return {true, n, std::nullopt};
  }

  QCoro::Task<Identity> registerUsername(QString username, DeviceDescriptor device) override {
    if (hold) {
      Gate* gate = hold;
      hold = nullptr;
      if (!gate->opened) co_await qCoro(&gate->action, &QAction::triggered);
    }
    auto task = FakeEngine::registerUsername(username, device);
    co_return co_await task;
  }

  QCoro::Task<Identity> checkAccountStatus() override {
    if (hold) {
      Gate* gate = hold;
      hold = nullptr;
      if (!gate->opened) co_await qCoro(&gate->action, &QAction::triggered);
    }
    auto task = FakeEngine::checkAccountStatus();
    co_return co_await task;
  }

  // Each invite is numbered: "https://kivo.test/i/code<n>" and "kivo://i/code<n>".
  QCoro::Task<Invite> createInvite() override {
    auto task = FakeEngine::createInvite();
    co_await task;
    ++invites;
    const QString code = QStringLiteral("code%1").arg(invites);
    Invite invite;
    invite.identifier = code;
    if (webLinks) invite.webLink = QStringLiteral("https://kivo.test/i/") + code;
    invite.appLink = QStringLiteral("kivo://i/") + code;
    invite.expires = inviteExpires;
    co_return Invite(invite);
  }

  QCoro::Task<RecoveryProgress> recoveryStatus() override {
    auto task = FakeEngine::recoveryStatus();
    co_await task;
    co_return RecoveryProgress{progress, QStringLiteral("x")};
  }

  QCoro::Task<IdentityWipe> wipeIdentity() override {
    auto task = FakeEngine::wipeIdentity();
    co_await task;
    co_return IdentityWipe{Identity{}, keyProblem};
  }

  // The next registration or account check waits for this gate.
  Gate* hold = nullptr;
  RecoveryState progress = RecoveryState::pending;
  std::optional<QString> keyProblem;
  int invites = 0;
  bool webLinks = true;
  QDateTime inviteExpires;
};

}  // namespace setup_fakes
