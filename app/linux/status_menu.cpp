/*
 * Holds four fixed rows and the status title, and turns changes and activations into signals. The
 * setters notify only on a real change, so repeating the same status causes no updates in the
 * views. The same rows are reached as a list model, by index and role, and directly by Item; both
 * rest on the rows standing in the order of the enum.
 */
#include "app/linux/status_menu.hpp"

namespace kivo::shell {

// The order must match Item, whose value is used as the index: Item::quit is 3 and finds the
// fourth row. Pause all starts disabled until setPauseEnabled turns it on.
StatusMenu::StatusMenu(QObject* parent)
    : QAbstractListModel(parent),
      rows_{{{Item::open, QStringLiteral("Open Kivo"), true},
             {Item::pauseAll, QStringLiteral("Pause all"), false},
             {Item::separator, QString(), true},
             {Item::quit, QStringLiteral("Quit"), true}}} {}

// The list is flat: a valid parent is a row, and rows have no children.
int StatusMenu::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant StatusMenu::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
  const Row& row = rows_[size_t(index.row())];
  switch (role) {
    case TitleRole: return row.title;
    case EnabledRole: return row.enabled;
    case SeparatorRole: return row.item == Item::separator;
    case ItemRole: return QVariant::fromValue(row.item);
    default: return {};
  }
}

QHash<int, QByteArray> StatusMenu::roleNames() const {
  return {{TitleRole, "title"}, {EnabledRole, "enabled"}, {SeparatorRole, "separator"}, {ItemRole, "item"}};
}

QString StatusMenu::title(Item item) const { return rows_[size_t(item)].title; }
bool StatusMenu::enabled(Item item) const { return rows_[size_t(item)].enabled; }

void StatusMenu::changed(Item item) {
  const QModelIndex i = index(int(item));
  Q_EMIT dataChanged(i, i);
}

void StatusMenu::setTitle(Item item, const QString& title) {
  Row& row = rows_[size_t(item)];
  if (item == Item::separator || title.isEmpty() || row.title == title) return;
  row.title = title;
  changed(item);
}

void StatusMenu::setPauseEnabled(bool enabled) {
  Row& row = rows_[size_t(Item::pauseAll)];
  if (row.enabled == enabled) return;
  row.enabled = enabled;
  changed(Item::pauseAll);
}

void StatusMenu::setStatusTitle(const QString& title) {
  if (statusTitle_ == title) return;
  statusTitle_ = title;
  Q_EMIT statusTitleChanged();
}

void StatusMenu::activate(Item item) {
  // Checked here too, so a view that lets a disabled row be clicked still triggers nothing. The
  // separator counts as enabled and is dropped in the switch.
  if (!enabled(item)) return;
  switch (item) {
    case Item::open: Q_EMIT openRequested(); break;
    case Item::pauseAll: Q_EMIT pauseAllRequested(); break;
    case Item::quit: Q_EMIT quitRequested(); break;
    case Item::separator: break;
  }
}

}  // namespace kivo::shell
