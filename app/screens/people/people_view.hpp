#pragma once
// The state objects behind the add person screen, its invite link block and the invite
// confirmation. Each lives inside its screen and goes with it: an engine call that ends
// after its screen went changes nothing.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "app/boot/engine_scope.hpp"
#include "app/platform/platform_info.hpp"
#include "app/screens/chats/keyed_rows.hpp"
#include "app/screens/people/people_rules.hpp"
#include "app/state/guest_receive.hpp"
#include "app/state/invites.hpp"

namespace kivo::ui::people {

// The people this user added who have not added back, in the list's order.
struct WaitingRow {
  QString key{};  // the username
  bool operator==(const WaitingRow&) const = default;
};

class WaitingModel : public chats::KeyedRows<WaitingRow> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Roles { UsernameRole = Qt::UserRole + 1 };

  explicit WaitingModel(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  int count() const { return rowCount(); }

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void scopeChanged();
  void countChanged();

 private:
  void rebuild();

  QPointer<EngineScope> scope_;
  QMetaObject::Connection watch_;
};

// The username input's add and the withdrawals of waiting people.
class AddPerson : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(kivo::ui::people::add_enum::AddOutcome outcome READ outcome NOTIFY changed)
  // The red line of a failed add; empty otherwise.
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // "Receive from anyone" is offered.
  Q_PROPERTY(bool guestReceiveEnabled READ guestReceiveEnabled CONSTANT)

 public:
  explicit AddPerson(QObject* parent = nullptr);

  static bool guestReceiveEnabled() { return kivo::ui::guestReceiveEnabled; }

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  AddOutcome outcome() const { return outcome_; }
  QString errorText() const { return outcome_ == AddOutcome::Failed ? errorText_ : QString(); }
  bool busy() const { return busy_; }

  // "Add" with the input's text.
  Q_INVOKABLE void add(const QString& input);
  // The username input changed.
  Q_INVOKABLE void edited();
  // Withdraws the add of one waiting person; a failure toasts.
  Q_INVOKABLE void cancelWaiting(const QString& username);

 Q_SIGNALS:
  void scopeChanged();
  void changed();
  // The add succeeded: the input is emptied.
  void cleared();
  void toast(const QString& text);

 private:
  static QCoro::Task<void> run(QPointer<AddPerson> self, std::shared_ptr<ContactsRepository> contacts, QString name);
  static QCoro::Task<void> withdraw(QPointer<AddPerson> self, std::shared_ptr<ContactsRepository> contacts,
                                    QString username);
  void show(const AddShown& shown);

  QPointer<EngineScope> scope_;
  AddOutcome outcome_ = AddOutcome::None;
  QString errorText_;
  bool busy_ = false;
};

// The invite link block over the user's current invite.
class InviteLinkBlock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(kivo::ui::people::load_enum::LoadState state READ state NOTIFY changed)
  // The web link when the invite has one, else its app link.
  Q_PROPERTY(QString link READ link NOTIFY changed)
  // "Works once. Expires in <days>."
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)

 public:
  explicit InviteLinkBlock(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  // The time the note counts from (the system's by default); the note follows at once.
  void setClock(Clock clock);

  LoadState state() const;
  QString link() const;
  QString note() const;
  QString failureText() const;

  // Drops the failed state: a new invite is created.
  Q_INVOKABLE void tryAgain();
  // Cancels the shown invite and creates a new one, without waiting.
  Q_INVOKABLE void cancelLink();

 Q_SIGNALS:
  void scopeChanged();
  void changed();

 private:
  ActiveInvite* invite() const;

  QPointer<EngineScope> scope_;
  QMetaObject::Connection watch_;
  Clock clock_ = systemClockNow;
};

// The confirmation of one invite link: its preview, "Connect" and the "my device" choice.
class InviteConfirmation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(QString link READ link WRITE setLink NOTIFY scopeChanged)
  // The screen's `mine`: taken by the first write only; afterwards only setMine changes it.
  Q_PROPERTY(bool startMine READ mine WRITE setStartMine NOTIFY changed)
  Q_PROPERTY(bool mine READ mine WRITE setMine NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(kivo::ui::people::load_enum::LoadState state READ state NOTIFY changed)
  Q_PROPERTY(QString username READ username NOTIFY changed)
  // "Connect with @<username>?"
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
  // The failed preview's line.
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)

 public:
  explicit InviteConfirmation(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& link() const { return link_; }
  void setLink(const QString& link);
  bool mine() const { return mine_; }
  void setStartMine(bool mine);
  void setMine(bool mine);
  bool busy() const { return busy_; }
  const QString& errorText() const { return errorText_; }

  LoadState state() const;
  QString username() const;
  QString title() const;
  QString explanation() const;
  QString failureText() const;

  // "Connect": accepts the invite, then marks the contact as a device when mine is on.
  Q_INVOKABLE void connectInvite();

 Q_SIGNALS:
  void scopeChanged();
  void changed();
  // Connected: the toast is shown and the page closes.
  void connected(const QString& toast);

 private:
  static QCoro::Task<void> run(QPointer<InviteConfirmation> self, std::shared_ptr<ContactsRepository> contacts,
                               QString link, bool mine);
  void watch();

  QPointer<EngineScope> scope_;
  QString link_;
  QPointer<InvitePreviewValue> preview_;
  QMetaObject::Connection watch_;
  bool mineTaken_ = false;
  bool mine_ = false;
  bool busy_ = false;
  QString errorText_;
};

// The two invite-link actions; on the desktop both put the link on the clipboard and toast
// "Link copied" while the context item still exists.
class InviteLinks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The same as copyInviteLink on the desktop (the scope would reach the phone's share sheet).
  Q_INVOKABLE static void shareInviteLink(QQuickItem* context, kivo::ui::EngineScope* scope, const QString& link);
  Q_INVOKABLE static void copyInviteLink(QQuickItem* context, const QString& link);
};

}  // namespace kivo::ui::people
