#pragma once
// The rows of the transfers screen's list, in order: the "Active" label and the active
// transfers, the "Waiting" label, the waiting transfers and the sends waiting for Wi-Fi,
// the "Done today" label and the transfers done today; labels only for sections shown.
// TransferListModel goes from one list to the next with row signals (removes, inserts,
// moves, data changes) so the view keeps its delegates; a transfer's progress is not a
// row change (each row watches its own transfer).

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>

#include <QtQml/qqmlregistration.h>

#include "app/screens/transfers/transfer_rules.hpp"

namespace kivo::ui {

namespace transfer_row_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TransferRowKind)

// A row of the list as QML reads it. Capitalised because QML reads only enumerators that are.
enum class TransferRowKind { ActiveLabel, WaitingLabel, DoneTodayLabel, Transfer, Pending };
Q_ENUM_NS(TransferRowKind)
}  // namespace transfer_row_enum

using transfer_row_enum::TransferRowKind;

struct TransferListEntry {
  enum class Kind { activeLabel, waitingLabel, doneTodayLabel, transfer, pending };

  Kind kind = Kind::transfer;
  QString key{};         // unique in the list: the transfer's id, the label's or the waiting send's place
  QString transferId{};  // transfer rows
  QString title{};       // waiting sends
  QString subtitle{};
  bool tight = false;  // labels: the first section's, with less space above

  bool operator==(const TransferListEntry&) const = default;
};

QList<TransferListEntry> transferListEntries(const TransferGroups& groups, const TransferSections& sections,
                                             const QList<TransferRowView>& pending);

class TransferListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // kind: a TransferRowKind; key: the entry's key (a label's is its name, "waitingLabel").
  enum Role { KindRole = Qt::UserRole + 1, KeyRole, TransferIdRole, TitleRole, SubtitleRole, TightRole };

  explicit TransferListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QList<TransferListEntry>& entries() const { return rows_; }
  void setEntries(const QList<TransferListEntry>& next);

 private:
  void moveToOrderOf(const QList<TransferListEntry>& next);

  QList<TransferListEntry> rows_;
};

}  // namespace kivo::ui
