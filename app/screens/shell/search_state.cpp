/*
 * Flips the search open or closed and emits queryChanged, before openChanged, only for a differing
 * query.
 */
#include "app/screens/shell/search_state.hpp"

namespace kivo::ui {

void SidebarSearch::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  Q_EMIT queryChanged();
}

void SidebarSearch::toggle() {
  open_ = !open_;
  if (!open_) setQuery(QString());
  Q_EMIT openChanged();
}

}  // namespace kivo::ui
