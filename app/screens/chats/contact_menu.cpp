/*
 * Builds the menu rows for one contact and carries out the chosen action through the contacts
 * repository. menuRows looks the contact up in the scope and turns each row into a map for QML;
 * run takes the action back and starts a coroutine that nobody awaits, which reports an
 * EngineError as a toast and says nothing on success. Without a scope both do nothing.
 */
#include "app/screens/chats/contact_menu.hpp"

#include <QVariantMap>

#include "app/engine/engine_error.hpp"
#include "app/engine/error_text.hpp"
#include "app/engine/repositories.hpp"
#include "app/screens/chats/chat_list_model.hpp"

namespace kivo::ui::chats {

QList<ContactMenuRow> contactMenuRows(const AppLocalizations& table, const Contact& contact) {
  QList<ContactMenuRow> rows;
  if (contact.status == ContactStatus::connected) {
    if (contact.myDevice) {
      rows.append({ContactMenuAction::Unmark, table.chatsUnmark(), KivoTone::High});
    } else {
      rows.append({ContactMenuAction::MarkMine, table.chatsMarkMyDevice(), KivoTone::High});
    }
  }
  rows.append({ContactMenuAction::Remove, table.chatsRemove(), KivoTone::Failed});
  return rows;
}

ContactCalls::ContactCalls(QObject* parent) : QObject(parent) {}

void ContactCalls::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  scope_ = scope;
  Q_EMIT scopeChanged();
}

QVariantList ContactCalls::menuRows(const QString& username) const {
  QVariantList out;
  if (!scope_) return out;
  const auto contact = scope_->contacts().byUsername(username);
  if (!contact) return out;
  for (const auto& r : contactMenuRows(chatsTable(), *contact)) {
    const QString name = r.action == ContactMenuAction::MarkMine ? QStringLiteral("markMine")
                         : r.action == ContactMenuAction::Unmark ? QStringLiteral("unmark")
                                                                 : QStringLiteral("remove");
    out.append(QVariantMap{{QStringLiteral("name"), name},
                           {QStringLiteral("action"), static_cast<int>(r.action)},
                           {QStringLiteral("title"), r.title},
                           {QStringLiteral("tone"), QVariant::fromValue(r.tone)}});
  }
  return out;
}

void ContactCalls::run(ContactMenuAction action, const QString& username) {
  if (!scope_) return;
  (void)call(this, scope_->contactsRepository(), action, username);
}

// Static, with the object behind a QPointer and the repository behind a shared pointer: the
// coroutine may resume after the ContactCalls is gone, so self is checked before the toast. The
// username is taken by value because a reference could dangle across the co_await.
QCoro::Task<void> ContactCalls::call(QPointer<ContactCalls> self, std::shared_ptr<ContactsRepository> repository,
                                     ContactMenuAction action, QString username) {
  try {
    if (action == ContactMenuAction::Remove) {
      auto task = repository->remove(username);
      co_await task;
    } else {
      // Remove is handled above, so the flag is true for MarkMine and false for Unmark.
      auto task = repository->setMyDevice(username, action == ContactMenuAction::MarkMine);
      co_await task;
    }
  } catch (const EngineError& e) {
    if (self) Q_EMIT self->toast(errorSentence(e.message()));
  }
}

}  // namespace kivo::ui::chats
