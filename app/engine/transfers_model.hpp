#pragma once
// The state's transfer list as a list model, one row per transfer in the state's order.
// It follows the store's row changes: a transfer updated in place changes its row's data,
// a new one is inserted at its place, a removed one removes its row; only a loaded
// snapshot resets the model.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QVariant>

#include "app/engine/engine_store.hpp"
#include "app/engine/transfer_list.hpp"

namespace kivo::ui {

class TransfersModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    PeerRole,       // text, null when none
    DirectionRole,  // TransferDirection
    PhaseRole,      // TransferPhase
    ProgressRole,   // bytes done / bytes in total, 0 to 1 (0 while the total is 0)
    BytesDoneRole,
    BytesTotalRole,
    NoteRole,      // text, null when none
    CreatedRole,   // QDateTime
    FinishedRole,  // QDateTime, null while not finished
    AlbumIdRole,   // text, null when none
    AlbumOnlyRole,
    TransferRole,  // the Transfer gadget
  };
  Q_ENUM(Role)

  // Starts from the store's current state; the store must outlive the connection (the
  // model stops following it when it goes).
  explicit TransfersModel(EngineStore* store, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  const TransferList& transfers() const { return rows_; }

 private:
  void follow(const TransfersChange& change);

  QPointer<EngineStore> store_;
  TransferList rows_;
};

}  // namespace kivo::ui
