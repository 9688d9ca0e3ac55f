/*
 * Keeps a copy of the store's transfer list and serves it to Qt views, one role per value. The
 * copy is taken at construction and replaced whenever the store signals a change, so rowCount and
 * data read the copy, not the store. Until follow replaces it, views asking for data still see the
 * rows as they were before the change was announced.
 */
#include "app/engine/transfers_model.hpp"

namespace kivo::ui {

namespace {

template <class T>
QVariant orNull(const std::optional<T>& v) {
  return v ? QVariant::fromValue(*v) : QVariant();
}

}  // namespace

TransfersModel::TransfersModel(EngineStore* store, QObject* parent)
    : QAbstractListModel(parent), store_(store), rows_(store->state().transfers) {
  connect(store, &EngineStore::transfersChanged, this, &TransfersModel::follow);
}

int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  // An index from another model or past the last row gets an empty value here, before rows_.at
  // would be handed a row out of bounds.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Transfer& t = rows_.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case IdRole:
      return t.id;
    case PeerRole:
      return orNull(t.peer);
    case DirectionRole:
      return QVariant::fromValue(t.direction);
    case PhaseRole:
      return QVariant::fromValue(t.status.phase);
    case ProgressRole:
      // Both counts become doubles before the division, since integers would truncate: 50 of 200
      // bytes gives 0.25, not 0.
      return t.bytesTotal > 0 ? static_cast<double>(t.bytesDone) / static_cast<double>(t.bytesTotal) : 0.0;
    case BytesDoneRole:
      return t.bytesDone;
    case BytesTotalRole:
      return t.bytesTotal;
    case NoteRole:
      return orNull(t.note);
    case CreatedRole:
      return t.created;
    case FinishedRole:
      return orNull(t.finished);
    case AlbumIdRole:
      return orNull(t.albumId);
    case AlbumOnlyRole:
      return t.albumOnly;
    case TransferRole:
      return QVariant::fromValue(t);
    default:
      return {};
  }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
  return {
      {IdRole, "transferId"},         {PeerRole, "peer"},         {DirectionRole, "direction"},
      {PhaseRole, "phase"},           {ProgressRole, "progress"}, {BytesDoneRole, "bytesDone"},
      {BytesTotalRole, "bytesTotal"}, {NoteRole, "note"},         {CreatedRole, "created"},
      {FinishedRole, "finished"},     {AlbumIdRole, "albumId"},   {AlbumOnlyRole, "albumOnly"},
      {TransferRole, "transfer"},
  };
}

void TransfersModel::follow(const TransfersChange& change) {
  const TransferList& next = store_->state().transfers;
  // For an insertion this is the position in the new list, for a removal the position in the old
  // one; a reset ignores it.
  const int row = static_cast<int>(change.row);
  switch (change.kind) {
    case TransfersChange::Kind::updated:
      // The copy is replaced before the signal, because views call data() again as soon as
      // dataChanged arrives.
      rows_ = next;
      Q_EMIT dataChanged(index(row), index(row));
      break;
    case TransfersChange::Kind::inserted:
      beginInsertRows({}, row, row);
      rows_ = next;
      endInsertRows();
      break;
    case TransfersChange::Kind::removed:
      beginRemoveRows({}, row, row);
      rows_ = next;
      endRemoveRows();
      break;
    case TransfersChange::Kind::reset:
      beginResetModel();
      rows_ = next;
      endResetModel();
      break;
  }
}

}  // namespace kivo::ui
