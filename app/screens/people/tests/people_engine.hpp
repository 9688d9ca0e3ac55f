#pragma once
// The scripted engine of the people screens' tests: names check as the test says, adds
// answer connected or not, invites and previews answer from queues or maps, and each call
// can be held until the test releases it.
#include <QCoroSignal>
#include <QHash>
#include <QObject>

#include <deque>
#include <variant>

#include "app/engine/engine_error.hpp"
#include "testing/qt/fake_engine.hpp"

namespace people_engine {

using namespace kivo::ui;

class Gate : public QObject {
  Q_OBJECT

 Q_SIGNALS:
  void released();
};

class PeopleEngine : public fakes::FakeEngine {
 public:
  // Held calls wait here, by operation ("addContact", "createInvite", "previewInvite",
  // "acceptInvite", "setMyDevice").
  QSet<QString> hold;
  Gate gate;
  bool connects = true;
  std::deque<std::variant<Invite, EngineError>> invites;
  QHash<QString, std::variant<InvitePreview, EngineError>> previews;
  std::optional<EngineError> acceptFails;
  std::optional<EngineError> markFails;
  // Released held calls, so that none stays suspended past the test.
  void releaseAll() {
    hold.clear();
    Q_EMIT gate.released();
  }

  // Names of two or more letters are fine (lower-cased, without "@").
  UsernameCheck validateUsername(QString name) override {
    QString n = name.trimmed();
    if (n.startsWith(QLatin1Char('@'))) n.remove(0, 1);
    n = n.toLower();
    if (n.size() < 2) return UsernameCheck{false, std::nullopt, UsernameProblem::length};
    return UsernameCheck{true, n, std::nullopt};
  }

  QCoro::Task<AddContactResult> addContact(QString username) override {
    auto call = FakeEngine::addContact(username);
    co_await call;
    co_await held(QStringLiteral("addContact"));
    co_return AddContactResult{connects};
  }

  QCoro::Task<Invite> createInvite() override {
    calls.append(QStringLiteral("createInvite"));
    co_await held(QStringLiteral("createInvite"));
    if (invites.empty()) co_return Invite{};
    auto next = invites.front();
    invites.pop_front();
    if (auto* e = std::get_if<EngineError>(&next)) throw *e;
    co_return Invite(std::get<Invite>(next));
  }

  QCoro::Task<InvitePreview> previewInvite(QString link) override {
    calls.append(QStringLiteral("previewInvite ") + link);
    co_await held(QStringLiteral("previewInvite"));
    const auto answer = previews.value(link, EngineError(EngineErrorCode::badInvite, QStringLiteral("bad invite")));
    if (auto* e = std::get_if<EngineError>(&answer)) throw *e;
    co_return InvitePreview(std::get<InvitePreview>(answer));
  }

  QCoro::Task<Contact> acceptInvite(QString link) override {
    calls.append(QStringLiteral("acceptInvite ") + link);
    co_await held(QStringLiteral("acceptInvite"));
    if (acceptFails) throw *acceptFails;
    const auto answer = previews.value(link);
    Contact c;
    if (auto* p = std::get_if<InvitePreview>(&answer)) c.username = p->username;
    co_return Contact(c);
  }

  QCoro::Task<void> setMyDevice(QString username, bool mine) override {
    calls.append(QStringLiteral("setMyDevice %1 %2").arg(username, mine ? QStringLiteral("true") : QStringLiteral("false")));
    co_await held(QStringLiteral("setMyDevice"));
    if (markFails) throw *markFails;
  }

 private:
  QCoro::Task<void> held(QString what) {
    while (hold.contains(what)) co_await qCoro(&gate, &Gate::released);
  }
};

inline Invite invite(const QString& id, std::optional<QString> web, const QDateTime& expires) {
  Invite i;
  i.identifier = id;
  i.webLink = std::move(web);
  i.appLink = QStringLiteral("kivo://i/") + id;
  i.expires = expires;
  return i;
}

}  // namespace people_engine
