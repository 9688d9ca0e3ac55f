#pragma once
// Everything that exists for one booted engine: the backend, its store (made and started
// at once; its start is not awaited), the transfer list model, the repositories, the selections screens read and
// the per-key families. The app context makes one per successful boot and disposes it
// when a retried boot replaces it.
//
// Selections: each is a property whose signal fires only when its value changes (==).
// Until the store has folded its first snapshot (ready), they hold the empty state's
// values: an unregistered identity, no contacts, transfers or albums, a link not
// started, not metered.
//
// Families: conversation, albumFiles, transfer and invitePreview make one object per key
// on first request and keep it for the scope's life (children of the scope).
// transferDetails and codeInvite make a new object per request, owned by the asker.
// activeInvite is made on first request and kept.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include "app/engine/engine_backend.hpp"
#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"
#include "app/engine/send_observer.hpp"
#include "app/engine/started_engine.hpp"

namespace kivo::ui {

class EngineStore;
class TransfersModel;
class TransfersRepository;
class ContactsRepository;
class IdentityRepository;
class AlbumsRepository;
class GuestRepository;
class ConversationSelection;
class AlbumFilesSelection;
class TransferSelection;
class TransferDetailsValue;
class ActiveInvite;
class CodeInvite;
class InvitePreviewValue;

class EngineScope : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("app/engine/selections.hpp")
  Q_MOC_INCLUDE("app/state/invites.hpp")
  Q_MOC_INCLUDE("app/engine/transfers_model.hpp")
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
  Q_PROPERTY(kivo::ui::Identity identity READ identity NOTIFY identityChanged)
  Q_PROPERTY(kivo::ui::ContactsState contacts READ contacts NOTIFY contactsChanged)
  Q_PROPERTY(QList<kivo::ui::Album> albums READ albums NOTIFY albumsChanged)
  Q_PROPERTY(kivo::ui::TransferList transfers READ transfers NOTIFY transfersChanged)
  Q_PROPERTY(bool metered READ metered NOTIFY meteredChanged)
  Q_PROPERTY(kivo::ui::LinkInfo linkInfo READ linkInfo NOTIFY linkInfoChanged)
  Q_PROPERTY(QString saveDir READ saveDir CONSTANT)
  Q_PROPERTY(kivo::ui::TransfersModel* transfersModel READ transfersModel CONSTANT)
  Q_PROPERTY(kivo::ui::ActiveInvite* activeInvite READ activeInvite CONSTANT)

 public:
  // observer may be null (sends are then not reported).
  EngineScope(StartedEngine engine, std::shared_ptr<SendObserver> observer, QObject* parent = nullptr);
  ~EngineScope() override;

  const std::shared_ptr<EngineBackend>& backend() const { return backend_; }
  EngineStore* store() const { return store_; }
  // The state's transfer list as a list model (row changes, a reset per snapshot).
  TransfersModel* transfersModel() const { return transfersModel_; }

  const std::shared_ptr<TransfersRepository>& transfersRepository() const { return transfersRepository_; }
  const std::shared_ptr<ContactsRepository>& contactsRepository() const { return contactsRepository_; }
  const std::shared_ptr<IdentityRepository>& identityRepository() const { return identityRepository_; }
  const std::shared_ptr<AlbumsRepository>& albumsRepository() const { return albumsRepository_; }
  GuestRepository* guestRepository() const { return guestRepository_; }

  // The state the selections read: the store's, or the empty state before it is ready.
  const EngineState& state() const { return state_; }
  // The store has folded its first snapshot.
  bool ready() const { return ready_; }
  const Identity& identity() const { return state_.identity; }
  const ContactsState& contacts() const { return state_.contacts; }
  const QList<Album>& albums() const { return state_.albums; }
  const TransferList& transfers() const { return state_.transfers; }
  bool metered() const { return state_.metered; }
  const LinkInfo& linkInfo() const { return state_.link; }
  const QString& saveDir() const { return saveDir_; }

  // The transfers with that peer that are not album-only, in the state's order.
  Q_INVOKABLE kivo::ui::ConversationSelection* conversation(const QString& peer);
  Q_INVOKABLE kivo::ui::AlbumFilesSelection* albumFiles(const QString& albumId);
  Q_INVOKABLE kivo::ui::TransferSelection* transfer(const QString& transferId);
  // A new details value parented to owner (or owned by the caller when owner is null).
  Q_INVOKABLE kivo::ui::TransferDetailsValue* transferDetails(const QString& transferId, QObject* owner);

  // This user's current invite, made on the first call.
  kivo::ui::ActiveInvite* activeInvite();
  // A new invite for one opening of the code sheet, parented to owner (or owned by the
  // caller when owner is null).
  Q_INVOKABLE kivo::ui::CodeInvite* codeInvite(QObject* owner);
  Q_INVOKABLE kivo::ui::InvitePreviewValue* invitePreview(const QString& codeOrLink);

  // Disposes the store; the selections keep their last values and change no more.
  void dispose();
  bool isDisposed() const { return disposed_; }

 Q_SIGNALS:
  void readyChanged();
  void identityChanged();
  void contactsChanged();
  void albumsChanged();
  void transfersChanged();
  void meteredChanged();
  void linkInfoChanged();

 private:
  void take(const EngineState& next);

  std::shared_ptr<EngineBackend> backend_;
  QString saveDir_;
  EngineStore* store_ = nullptr;
  TransfersModel* transfersModel_ = nullptr;
  std::shared_ptr<TransfersRepository> transfersRepository_;
  std::shared_ptr<ContactsRepository> contactsRepository_;
  std::shared_ptr<IdentityRepository> identityRepository_;
  std::shared_ptr<AlbumsRepository> albumsRepository_;
  GuestRepository* guestRepository_ = nullptr;

  EngineState state_;
  bool ready_ = false;
  bool disposed_ = false;

  QHash<QString, ConversationSelection*> conversations_;
  QHash<QString, AlbumFilesSelection*> albumFiles_;
  QHash<QString, TransferSelection*> transferSelections_;
  QHash<QString, InvitePreviewValue*> invitePreviews_;
  ActiveInvite* activeInvite_ = nullptr;
};

}  // namespace kivo::ui
