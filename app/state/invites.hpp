#pragma once
// UI state around invites: the link that waits until the app can open it, this user's
// current invite, the invite shown in the code sheet, and the preview of someone else's
// invite. The calls go through ContactsRepository.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "app/engine/async_value.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

class ContactsRepository;

// An invite link that arrived before the app could open it. It lives in the app context
// until taken; a second open replaces the first.
class PendingInvite : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool pending READ pending NOTIFY changed)

 public:
  using QObject::QObject;

  // Stores the link trimmed of white space at both ends (an empty result too) and gives
  // it.
  Q_INVOKABLE QString open(const QString& link);
  // The stored link, which is cleared; none when there is none.
  std::optional<QString> take();

  const std::optional<QString>& link() const { return link_; }
  bool pending() const { return link_.has_value(); }

 Q_SIGNALS:
  void changed();

 private:
  std::optional<QString> link_;
};

// This user's current invite. It creates one when made and again whenever the username
// it was made for changes (registration, recovery, reset), without cancelling the one it
// replaces; only cancelLink cancels on the server. The newest load decides.
class ActiveInvite : public AsyncData<Invite> {
  Q_OBJECT
  // The invite; a default one while there is none.
  Q_PROPERTY(kivo::ui::Invite invite READ inviteOrEmpty NOTIFY changed)

 public:
  ActiveInvite(std::shared_ptr<ContactsRepository> contacts, std::optional<QString> username,
               QObject* parent = nullptr);

  Invite inviteOrEmpty() const { return data().value_or(Invite{}); }

  // Creates a new invite when the username differs from the one it was made for.
  void setUsername(std::optional<QString> username);

  // Replaces the shown invite: remembers it (when one has loaded), goes to loading,
  // cancels the remembered one and then creates a new one. A failed cancel is the error
  // state and creates nothing; before anything has loaded it only creates.
  Q_INVOKABLE void cancelLink();

 private:
  void create();

  std::shared_ptr<ContactsRepository> contacts_;
  std::optional<QString> username_;
};

// The invite of one opening of the invite code sheet: a fresh invite is created when it
// is made. Made per sheet and owned by it.
class CodeInvite : public AsyncData<Invite> {
  Q_OBJECT
  Q_PROPERTY(kivo::ui::Invite invite READ inviteOrEmpty NOTIFY changed)

 public:
  explicit CodeInvite(std::shared_ptr<ContactsRepository> contacts, QObject* parent = nullptr);

  Invite inviteOrEmpty() const { return data().value_or(Invite{}); }
};

// The preview of one invite code or link, fetched when made. It keeps its result or its
// error until reload.
class InvitePreviewValue : public AsyncData<InvitePreview> {
  Q_OBJECT
  Q_PROPERTY(QString code READ code CONSTANT)
  Q_PROPERTY(kivo::ui::InvitePreview preview READ previewOrEmpty NOTIFY changed)

 public:
  InvitePreviewValue(std::shared_ptr<ContactsRepository> contacts, QString code, QObject* parent = nullptr);

  const QString& code() const { return code_; }
  InvitePreview previewOrEmpty() const { return data().value_or(InvitePreview{}); }
  // Fetches the preview again.
  Q_INVOKABLE void reload();

 private:
  std::shared_ptr<ContactsRepository> contacts_;
  QString code_;
};

}  // namespace kivo::ui
