/*
 * Builds the objects that work on one engine and mirrors the store's state for the screens. Store
 * changes arrive in take(), which compares them with the kept copy, updates the selections made so
 * far and then signals the parts that differ. The per-key getters start new selections from that
 * same copy, so they agree with the older ones.
 */
#include "app/boot/engine_scope.hpp"

#include <utility>

#include "app/engine/engine_store.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/selections.hpp"
#include "app/engine/transfers_model.hpp"
#include "app/state/invites.hpp"

namespace kivo::ui {

EngineScope::EngineScope(StartedEngine engine, std::shared_ptr<SendObserver> observer, QObject* parent)
    : QObject(parent), backend_(std::move(engine.engine)), saveDir_(std::move(engine.saveDir)) {
  store_ = new EngineStore(backend_, this);
  transfersModel_ = new TransfersModel(store_, this);
  transfersRepository_ = std::make_shared<TransfersRepository>(backend_, std::move(observer));
  contactsRepository_ = std::make_shared<ContactsRepository>(backend_);
  identityRepository_ = std::make_shared<IdentityRepository>(backend_);
  albumsRepository_ = std::make_shared<AlbumsRepository>(backend_);
  guestRepository_ = new GuestRepository(backend_, store_, this);
  // Connected before the start: a snapshot may fold before start() returns.
  connect(store_, &EngineStore::stateChanged, this, &EngineScope::take);
  // The store retries a failed load itself; its future is not awaited here.
  store_->start();
  // Picks up a snapshot folded already. If stateChanged delivered the same state before, the
  // comparisons find no difference and nothing is signalled twice.
  take(store_->state());
}

EngineScope::~EngineScope() = default;

void EngineScope::take(const EngineState& next) {
  // A negative sequence means no snapshot has been folded yet; returning here keeps ready_ false
  // and the empty state in place.
  if (disposed_ || store_->lastSequence() < 0) return;
  // Every change is worked out before any signal, so a listener reads the new values
  // throughout.
  const bool becameReady = !ready_;
  const bool identity = next.identity != state_.identity;
  const bool contacts = next.contacts != state_.contacts;
  const bool albums = next.albums != state_.albums;
  const bool transfers = next.transfers != state_.transfers;
  const bool metered = next.metered != state_.metered;
  const bool link = next.link != state_.link;
  state_ = next;
  ready_ = true;

  // The selections are updated before the scope's own signals, so a transfersChanged handler that
  // reads a conversation finds the new rows.
  if (transfers) {
    for (auto* c : std::as_const(conversations_)) c->update(state_);
    for (auto* a : std::as_const(albumFiles_)) a->update(state_);
    for (auto* t : std::as_const(transferSelections_)) t->update(state_);
  }
  if (identity) Q_EMIT identityChanged();
  if (contacts) Q_EMIT contactsChanged();
  if (albums) Q_EMIT albumsChanged();
  if (transfers) Q_EMIT transfersChanged();
  if (metered) Q_EMIT meteredChanged();
  if (link) Q_EMIT linkInfoChanged();
  // Comes last, when the values are in place and their own signals are out.
  if (becameReady) Q_EMIT readyChanged();
}

ConversationSelection* EngineScope::conversation(const QString& peer) {
  // operator[] inserts a null pointer for an unknown peer, and the reference lets the next line
  // fill that same entry.
  auto*& c = conversations_[peer];
  if (!c) c = new ConversationSelection(peer, state_, this);
  return c;
}

AlbumFilesSelection* EngineScope::albumFiles(const QString& albumId) {
  auto*& a = albumFiles_[albumId];
  if (!a) a = new AlbumFilesSelection(albumId, state_, this);
  return a;
}

TransferSelection* EngineScope::transfer(const QString& transferId) {
  auto*& t = transferSelections_[transferId];
  if (!t) t = new TransferSelection(transferId, state_, this);
  return t;
}

// The details object is new per request, but it reads the one selection kept for this id.
TransferDetailsValue* EngineScope::transferDetails(const QString& transferId, QObject* owner) {
  return new TransferDetailsValue(transfer(transferId), transfersRepository_, owner);
}

ActiveInvite* EngineScope::activeInvite() {
  if (!activeInvite_) {
    activeInvite_ = new ActiveInvite(contactsRepository_, state_.identity.username, this);
    // The invite starts with the username known at the first call, which may still be the empty
    // state's; this connection passes on later ones.
    connect(this, &EngineScope::identityChanged, activeInvite_,
            [this] { activeInvite_->setUsername(state_.identity.username); });
  }
  return activeInvite_;
}

CodeInvite* EngineScope::codeInvite(QObject* owner) { return new CodeInvite(contactsRepository_, owner); }

InvitePreviewValue* EngineScope::invitePreview(const QString& codeOrLink) {
  // The key is the exact text, so a code and a link that contains it get separate previews.
  auto*& p = invitePreviews_[codeOrLink];
  if (!p) p = new InvitePreviewValue(contactsRepository_, codeOrLink, this);
  return p;
}

void EngineScope::dispose() {
  // The flag is set before the store is disposed, so a state change raised by the disposal is
  // ignored by take().
  if (std::exchange(disposed_, true)) return;
  store_->dispose();
}

}  // namespace kivo::ui
