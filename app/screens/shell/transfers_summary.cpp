/*
 * Turns an engine scope's transfer list and the details of its moving transfers into one title
 * string. setScope swaps the source and hands over to follow(), which runs again on each
 * transfersChanged and brings the details map in line with the moving ids. retitle() then builds
 * the text from the counts and totalSpeed(); a details value that changes calls it directly,
 * without a new count.
 */
#include "app/screens/shell/transfers_summary.hpp"

#include "app/engine/selections.hpp"
#include "app/screens/shell/shell_rules.hpp"

namespace kivo::ui {

TransfersSummary::TransfersSummary(QObject* parent) : QObject(parent) { retitle(); }

void TransfersSummary::setScope(EngineScope* scope) {
  if (scope == scope_) return;
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  // Another scope's details are not this one's.
  qDeleteAll(details_);
  details_.clear();
  counts_ = {};
  if (scope_) connect(scope_, &EngineScope::transfersChanged, this, &TransfersSummary::follow);
  follow();
  Q_EMIT scopeChanged();
}

void TransfersSummary::follow() {
  TransferCounts counts = scope_ ? TransferCounts::of(scope_->transfers()) : TransferCounts{};
  if (counts == counts_ && details_.size() == counts.moving.size()) return;
  counts_ = std::move(counts);

  // Details for each moving transfer: kept while it moves, dropped when it stops.
  QHash<QString, TransferDetailsValue*> kept;
  for (const QString& id : std::as_const(counts_.moving)) {
    if (auto* value = details_.take(id)) {
      kept.insert(id, value);
    } else if (scope_) {
      auto* made = scope_->transferDetails(id, this);
      connect(made, &AsyncValue::changed, this, &TransfersSummary::retitle);
      kept.insert(id, made);
    }
  }
  // What take() left behind belongs to transfers that no longer move. Deleting a value also ends
  // its connection to retitle().
  for (auto* gone : std::as_const(details_)) delete gone;
  details_ = std::move(kept);
  retitle();
}

std::optional<double> TransfersSummary::totalSpeed() const {
  std::optional<double> total;
  for (const auto* value : details_) {
    if (value->hasError() || !value->data() || !value->data()->speed) continue;
    total = total.value_or(0) + *value->data()->speed;
  }
  return total;
}

void TransfersSummary::retitle() {
  QString title = transfersSummaryTitle(shellTable(), counts_, totalSpeed());
  if (title == title_) return;
  title_ = std::move(title);
  Q_EMIT titleChanged();
}

}  // namespace kivo::ui
