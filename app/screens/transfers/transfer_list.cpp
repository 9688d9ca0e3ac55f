/*
 * Turns the grouped transfers and waiting sends into a flat list of rows and moves a Qt list model
 * from one such list to the next. transferListEntries builds the wanted list and gives each row a
 * key; TransferListModel::setEntries compares those keys with the rows it holds. It removes rows
 * first, then reorders the survivors, then inserts and updates, and each stage relies on the one
 * before. Each structural change to rows_ sits between its begin and end call, because attached
 * views track row numbers through those signals.
 */
#include "app/screens/transfers/transfer_list.hpp"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace kivo::ui {

namespace {

QString kindName(TransferListEntry::Kind kind) {
  switch (kind) {
    case TransferListEntry::Kind::activeLabel: return QStringLiteral("activeLabel");
    case TransferListEntry::Kind::waitingLabel: return QStringLiteral("waitingLabel");
    case TransferListEntry::Kind::doneTodayLabel: return QStringLiteral("doneTodayLabel");
    case TransferListEntry::Kind::transfer: return QStringLiteral("transfer");
    case TransferListEntry::Kind::pending: return QStringLiteral("pending");
  }
  return {};
}

TransferRowKind rowKindOf(TransferListEntry::Kind kind) {
  switch (kind) {
    case TransferListEntry::Kind::activeLabel: return TransferRowKind::ActiveLabel;
    case TransferListEntry::Kind::waitingLabel: return TransferRowKind::WaitingLabel;
    case TransferListEntry::Kind::doneTodayLabel: return TransferRowKind::DoneTodayLabel;
    case TransferListEntry::Kind::transfer: return TransferRowKind::Transfer;
    case TransferListEntry::Kind::pending: break;
  }
  return TransferRowKind::Pending;
}

TransferListEntry label(TransferListEntry::Kind kind, bool tight) {
  return TransferListEntry{.kind = kind, .key = kindName(kind), .tight = tight};
}

// The "t:" prefix keeps a transfer's key apart from the label names and from the "p:" keys,
// whatever the id contains.
void appendTransfers(QList<TransferListEntry>& out, const QStringList& ids) {
  for (const auto& id : ids) {
    out.append(TransferListEntry{.kind = TransferListEntry::Kind::transfer, .key = QStringLiteral("t:") + id,
                                 .transferId = id});
  }
}

}  // namespace

QList<TransferListEntry> transferListEntries(const TransferGroups& groups, const TransferSections& sections,
                                             const QList<TransferRowView>& pending) {
  QList<TransferListEntry> out;
  if (sections.active) out.append(label(TransferListEntry::Kind::activeLabel, false));
  appendTransfers(out, groups.activeIds);
  if (sections.waiting) out.append(label(TransferListEntry::Kind::waitingLabel, sections.waitingFirst));
  appendTransfers(out, groups.waitingIds);
  for (qsizetype i = 0; i < pending.size(); ++i) {
    // A waiting send is keyed by its place, not by its content. When the first of three leaves,
    // "p:2" is the key that goes, and rows "p:0" and "p:1" report changed text instead.
    out.append(TransferListEntry{.kind = TransferListEntry::Kind::pending,
                                 .key = QStringLiteral("p:%1").arg(i),
                                 .title = pending[i].title,
                                 .subtitle = pending[i].subtitle});
  }
  if (sections.doneToday) out.append(label(TransferListEntry::Kind::doneTodayLabel, sections.doneTodayFirst));
  appendTransfers(out, groups.doneTodayIds);
  return out;
}

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {}

int TransferListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const TransferListEntry& e = rows_.at(index.row());
  switch (role) {
    case KindRole: return static_cast<int>(rowKindOf(e.kind));
    case KeyRole: return e.key;
    case TransferIdRole: return e.transferId;
    case TitleRole: return e.title;
    case SubtitleRole: return e.subtitle;
    case TightRole: return e.tight;
    default: return {};
  }
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
  return {{KindRole, "kind"},
          {KeyRole, "key"},
          {TransferIdRole, "transferId"},
          {TitleRole, "title"},
          {SubtitleRole, "subtitle"},
          {TightRole, "tight"}};
}

void TransferListModel::setEntries(const QList<TransferListEntry>& next) {
  QSet<QString> nextKeys;
  for (const auto& e : next) nextKeys.insert(e.key);
  // Gone keys first, in runs from the end.
  for (int end = static_cast<int>(rows_.size()) - 1; end >= 0;) {
    if (nextKeys.contains(rows_[end].key)) {
      --end;
      continue;
    }
    // Neighbouring gone rows leave in one signal: with keys a b c d and b, c gone, end is 2, first
    // becomes 1 and rows 1 to 2 go together. Working from the end leaves the row numbers still to
    // be checked unchanged.
    int first = end;
    while (first > 0 && !nextKeys.contains(rows_[first - 1].key)) --first;
    beginRemoveRows({}, first, end);
    rows_.remove(first, end - first + 1);
    endRemoveRows();
    end = first - 1;
  }
  // Must follow the removals: a key missing from next would get the default rank 0 and be sorted
  // as if it were the first row.
  moveToOrderOf(next);
  // What is left is in the new order: runs of new keys go in, changed rows report so.
  QSet<QString> have;
  for (const auto& e : rows_) have.insert(e.key);
  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    // Rows before i already match next, and the kept rows are in next's order, so a key that is
    // already held sits exactly at row i.
    if (have.contains(next[i].key)) {
      if (!(rows_[i] == next[i])) {
        rows_[i] = next[i];
        Q_EMIT dataChanged(index(i), index(i));
      }
      continue;
    }
    int last = i;
    while (last + 1 < static_cast<int>(next.size()) && !have.contains(next[last + 1].key)) ++last;
    beginInsertRows({}, i, last);
    // Opens the whole gap with blank entries in one step and fills it before endInsertRows, so
    // views that react to the signal read finished rows.
    rows_.insert(i, last - i + 1, TransferListEntry{});
    for (int j = i; j <= last; ++j) rows_[j] = next[j];
    endInsertRows();
    i = last;
  }
}

void TransferListModel::moveToOrderOf(const QList<TransferListEntry>& next) {
  // Every key left is in next. The rows of the longest run already in next's order stay;
  // each other row moves once, to just after the row that comes before it in next.
  QHash<QString, int> rank;
  for (const auto& e : next) rank.insert(e.key, static_cast<int>(rank.size()));
  const int n = static_cast<int>(rows_.size());
  QList<int> ranks(n);
  for (int i = 0; i < n; ++i) ranks[i] = rank.value(rows_[i].key);
  // The longest increasing run of ranks (patience sort with back links).
  QList<int> tails;  // the row ending the best run of each length
  QList<int> back(n, -1);
  for (int i = 0; i < n; ++i) {
    // tails is ordered by rank, which allows the binary search. For rows A B C D going to D A B C
    // the ranks are 1 2 3 0: A, B and C build a run of three, then D only replaces the first tail.
    // The walk back from the last tail gives C, B, A, so only D moves.
    const auto pos =
        std::lower_bound(tails.begin(), tails.end(), ranks[i], [&](int row, int r) { return ranks[row] < r; });
    if (pos != tails.begin()) back[i] = *(pos - 1);
    if (pos == tails.end())
      tails.append(i);
    else
      *pos = i;
  }
  QSet<QString> stay;
  for (int i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = back[i]) stay.insert(rows_[i].key);
  QStringList wanted;
  for (const auto& e : rows_) wanted.append(e.key);
  std::sort(wanted.begin(), wanted.end(), [&](const QString& a, const QString& b) { return rank[a] < rank[b]; });
  // Looks the row up afresh on each call, since every move shifts the rows between its two ends.
  const auto rowOf = [&](const QString& key) {
    for (int i = 0; i < n; ++i)
      if (rows_[i].key == key) return i;
    return -1;
  };
  for (int w = 0; w < n; ++w) {
    if (stay.contains(wanted[w])) continue;
    const int from = rowOf(wanted[w]);
    const int after = w == 0 ? -1 : rowOf(wanted[w - 1]);
    // Already in place. beginMoveRows also refuses a move onto the row's own position, so this
    // case must not reach it.
    if (from == after + 1) continue;
    beginMoveRows({}, from, from, {}, after + 1);
    // beginMoveRows names the row to insert before, counted before the move, while QList::move
    // takes the final index. For A B C going to B C A, A has from 0 and after 2: the signal says
    // 3, the list move says 2.
    rows_.move(from, from < after ? after : after + 1);
    endMoveRows();
  }
}

}  // namespace kivo::ui
