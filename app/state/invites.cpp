/*
 * Holds a waiting invite link and loads invites and previews through ContactsRepository.
 * PendingInvite is a plain slot that open fills and take empties, while the other classes hand a
 * task factory to AsyncData's load as soon as they are made. Those factories capture copies of the
 * repository pointer and the code rather than the object itself.
 */
#include "app/state/invites.hpp"

#include <utility>

#include "app/engine/repositories.hpp"

namespace kivo::ui {

QString PendingInvite::open(const QString& link) {
  const QString trimmed = link.trimmed();
  // An empty slot differs from every text, so even a first open with a blank link signals and
  // leaves the slot pending.
  const bool same = link_ == trimmed;
  link_ = trimmed;
  if (!same) Q_EMIT changed();
  return trimmed;
}

std::optional<QString> PendingInvite::take() {
  auto out = std::exchange(link_, std::nullopt);
  if (out) Q_EMIT changed();
  return out;
}

namespace {

// The parameters are by value because the coroutine's frame must own them across both awaits. If
// the cancel throws, createInvite is not reached.
QCoro::Task<Invite> replaceInvite(std::shared_ptr<ContactsRepository> contacts, std::optional<QString> cancel) {
  if (cancel) {
    auto cancelled = contacts->cancelInvite(std::move(*cancel));
    co_await cancelled;
  }
  auto created = contacts->createInvite();
  co_return co_await created;
}

}  // namespace

ActiveInvite::ActiveInvite(std::shared_ptr<ContactsRepository> contacts, std::optional<QString> username,
                           QObject* parent)
    : AsyncData(parent), contacts_(std::move(contacts)), username_(std::move(username)) {
  create();
}

void ActiveInvite::setUsername(std::optional<QString> username) {
  if (username == username_) return;
  username_ = std::move(username);
  create();
}

void ActiveInvite::create() {
  load([contacts = contacts_] { return contacts->createInvite(); }, Keep::nothing);
}

void ActiveInvite::cancelLink() {
  std::optional<QString> remembered;
  // During a load no identifier is taken, so cancelLink then only creates an invite.
  if (!loading() && data()) remembered = data()->identifier;
  load([contacts = contacts_, remembered] { return replaceInvite(contacts, remembered); }, Keep::nothing);
}

CodeInvite::CodeInvite(std::shared_ptr<ContactsRepository> contacts, QObject* parent) : AsyncData(parent) {
  load([contacts = std::move(contacts)] { return contacts->createInvite(); }, Keep::nothing);
}

InvitePreviewValue::InvitePreviewValue(std::shared_ptr<ContactsRepository> contacts, QString code, QObject* parent)
    : AsyncData(parent), contacts_(std::move(contacts)), code_(std::move(code)) {
  reload();
}

void InvitePreviewValue::reload() {
  load([contacts = contacts_, code = code_] { return contacts->previewInvite(code); }, Keep::nothing);
}

}  // namespace kivo::ui
