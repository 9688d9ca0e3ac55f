/*
 * Each selection works out its value in the constructor and again on every update, and stores and
 * signals it only when the two differ. The details value hangs on a transfer selection's change
 * signal instead, and asks the repository again each time it fires.
 */
#include "app/engine/selections.hpp"

#include <utility>

#include "app/engine/repositories.hpp"

namespace kivo::ui {

// transfers_ is declared after peer_, so select reads the member already set; the parameter has
// been moved from by then.
ConversationSelection::ConversationSelection(QString peer, const EngineState& state, QObject* parent)
    : QObject(parent), peer_(std::move(peer)), transfers_(select(peer_, state)) {}

QList<Transfer> ConversationSelection::select(const QString& peer, const EngineState& state) {
  QList<Transfer> out;
  for (const auto& t : state.transfers)
    if (t.peer == peer && !t.albumOnly) out.append(t);
  return out;
}

void ConversationSelection::update(const EngineState& state) {
  auto next = select(peer_, state);
  if (next == transfers_) return;
  // Stored before the signal, so a slot that reads transfers() sees the new list.
  transfers_ = std::move(next);
  Q_EMIT transfersChanged();
}

AlbumFilesSelection::AlbumFilesSelection(QString albumId, const EngineState& state, QObject* parent)
    : QObject(parent), albumId_(std::move(albumId)), files_(state.albumFiles(albumId_)) {}

void AlbumFilesSelection::update(const EngineState& state) {
  auto next = state.albumFiles(albumId_);
  if (next == files_) return;
  files_ = std::move(next);
  Q_EMIT filesChanged();
}

TransferSelection::TransferSelection(QString transferId, const EngineState& state, QObject* parent)
    : QObject(parent), transferId_(std::move(transferId)), transfer_(state.transfer(transferId_)) {}

void TransferSelection::update(const EngineState& state) {
  auto next = state.transfer(transferId_);
  if (next == transfer_) return;
  transfer_ = std::move(next);
  Q_EMIT transferChanged();
}

TransferDetailsValue::TransferDetailsValue(TransferSelection* transfer,
                                           std::shared_ptr<TransfersRepository> repository, QObject* parent)
    : AsyncData(parent), transferId_(transfer->transferId()), repository_(std::move(repository)) {
  connect(transfer, &TransferSelection::transferChanged, this, [this] { fetch(Keep::data); });
  fetch(Keep::nothing);
}

void TransferDetailsValue::fetch(Keep keep) {
  // The call captures its own copies of the repository pointer and the id, not this object.
  load([repository = repository_, id = transferId_] { return repository->details(id); }, keep);
}

}  // namespace kivo::ui
