#pragma once
// A list model over rows with stable keys that goes from one list to the next with row
// signals: rows whose key is gone are removed, new keys inserted, moved keys moved and
// changed rows reported as data changes, so views keep their delegates and their place.

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>

namespace kivo::ui::chats {

// Row needs a QString `key` and ==.
template <class Row>
class KeyedRows : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  const QList<Row>& rows() const { return rows_; }

 protected:
  void setRows(const QList<Row>& next) {
    QSet<QString> nextKeys;
    for (const auto& r : next) nextKeys.insert(r.key);
    for (int i = int(rows_.size()) - 1; i >= 0; --i) {
      if (nextKeys.contains(rows_[i].key)) continue;
      beginRemoveRows({}, i, i);
      rows_.removeAt(i);
      endRemoveRows();
    }
    for (int i = 0; i < int(next.size()); ++i) {
      const Row& want = next[i];
      int at = -1;
      for (int j = i; j < int(rows_.size()); ++j) {
        if (rows_[j].key == want.key) {
          at = j;
          break;
        }
      }
      if (at < 0) {
        beginInsertRows({}, i, i);
        rows_.insert(i, want);
        endInsertRows();
        continue;
      }
      if (at != i) {
        beginMoveRows({}, at, at, {}, i);
        rows_.move(at, i);
        endMoveRows();
      }
      if (!(rows_[i] == want)) {
        rows_[i] = want;
        const auto ix = index(i);
        Q_EMIT dataChanged(ix, ix);
      }
    }
  }

 private:
  QList<Row> rows_;
};

}  // namespace kivo::ui::chats
