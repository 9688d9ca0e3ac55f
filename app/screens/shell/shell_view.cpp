/*
 * Turns the shell's tab and pane, and the scope's contacts, transfers and identity, into plain
 * names and flags that a view can bind to. Requests go the other way: selectTab and the show
 * methods only pass them to the shell, and its changed signal then brings the new state back
 * through followShell. The follow methods for people and identity keep copies and signal only when
 * a copy differs. Without a shell or scope, the getters fall back to the chats tab, an empty pane
 * and empty names.
 */
#include "app/screens/shell/shell_view.hpp"

#include <algorithm>

#include "app/screens/navigation/navigation.hpp"
#include "app/screens/shell/shell_rules.hpp"

namespace kivo::ui {

QString tabName(KivoTab tab) {
  switch (tab) {
    case KivoTab::chats: return QStringLiteral("chats");
    case KivoTab::transfers: return QStringLiteral("transfers");
    case KivoTab::you: return QStringLiteral("you");
  }
  return QStringLiteral("chats");
}

// Searches through tabName, so the two directions cannot drift apart; an unknown name gives no
// tab.
std::optional<KivoTab> tabNamed(const QString& name) {
  for (KivoTab tab : {KivoTab::chats, KivoTab::transfers, KivoTab::you}) {
    if (tabName(tab) == name) return tab;
  }
  return std::nullopt;
}

QString paneName(PaneKind kind) {
  switch (kind) {
    case PaneKind::empty: return QStringLiteral("empty");
    case PaneKind::chat: return QStringLiteral("chat");
    case PaneKind::album: return QStringLiteral("album");
    case PaneKind::addPerson: return QStringLiteral("addPerson");
    case PaneKind::transfers: return QStringLiteral("transfers");
    case PaneKind::you: return QStringLiteral("you");
  }
  return QStringLiteral("empty");
}

// ---- the pane's row ----

QVariant PaneModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() != 0 || !present_) return {};
  if (role == KindRole) return kind_;
  if (role == KeyRole) return key_;
  return {};
}

QHash<int, QByteArray> PaneModel::roleNames() const { return {{KindRole, "kind"}, {KeyRole, "key"}}; }

// The row is removed and inserted again instead of being updated, so a view builds a new delegate
// for each pane and nothing carries over from the last chat. Showing the same kind and key again
// returns early and keeps the delegate.
void PaneModel::show(const QString& kind, const QString& key) {
  if (kind == kind_ && key == key_) return;
  beginRemoveRows({}, 0, 0);
  present_ = false;
  endRemoveRows();
  beginInsertRows({}, 0, 0);
  present_ = true;
  kind_ = kind;
  key_ = key;
  endInsertRows();
}

// ---- the view ----

ShellView::ShellView(QObject* parent) : QObject(parent), pane_(new PaneModel(this)) {}

void ShellView::setShell(ShellNotifier* shell) {
  if (shell == shell_) return;
  // Only this object's connections to the old shell are cut; left in place, its changes would
  // still move the pane.
  if (shell_) disconnect(shell_, nullptr, this, nullptr);
  shell_ = shell;
  if (shell_) connect(shell_, &ShellNotifier::changed, this, &ShellView::followShell);
  followShell();
  Q_EMIT shellChanged();
}

void ShellView::setScope(EngineScope* scope) {
  if (scope == scope_) return;
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  if (scope_) {
    connect(scope_, &EngineScope::contactsChanged, this, &ShellView::followPeople);
    connect(scope_, &EngineScope::transfersChanged, this, &ShellView::followPeople);
    connect(scope_, &EngineScope::identityChanged, this, &ShellView::followIdentity);
  }
  // Called at once, since the new scope may already hold data, and a null scope must empty the
  // copies.
  followPeople();
  followIdentity();
  Q_EMIT scopeChanged();
}

QString ShellView::tab() const { return tabName(shell_ ? shell_->tab() : KivoTab::chats); }

QString ShellView::paneKind() const { return paneName(shell_ ? shell_->paneKind() : PaneKind::empty); }

QString ShellView::selectedPeer() const {
  return shell_ && shell_->paneKind() == PaneKind::chat ? shell_->paneKey() : QString();
}

QString ShellView::selectedAlbum() const {
  return shell_ && shell_->paneKind() == PaneKind::album ? shell_->paneKey() : QString();
}

QString ShellView::youTitle() const { return youRowTitle(username_); }

void ShellView::selectTab(const QString& name) {
  // An unknown name, or having no shell, makes this do nothing.
  if (const auto tab = tabNamed(name); tab && shell_) shell_->selectTab(*tab);
}

void ShellView::showEmpty() { show(EmptyPane{}); }
void ShellView::showTransfers() { show(TransfersPane{}); }
void ShellView::showYou() { show(YouPane{}); }

void ShellView::show(DesktopPane pane) {
  if (shell_) shell_->showPane(std::move(pane));
}

// The ui:: prefix reaches the free function; without it the method would call itself.
qreal ShellLayout::sidebarWidth(qreal shellWidth) { return ui::sidebarWidth(shellWidth); }
bool ShellLayout::isWide(qreal width) { return isDesktopWidth(width); }
qreal ShellLayout::youPaneWidth(qreal paneWidth) { return std::min(paneWidth, kYouPaneMaxWidth); }

void ShellView::followShell() {
  // The row is replaced before the signal, so whoever reacts to stateChanged finds the new pane.
  pane_->show(paneKind(), shell_ ? shell_->paneKey() : QString());
  Q_EMIT stateChanged();
}

void ShellView::followPeople() {
  QStringList names;
  bool guests = false;
  if (scope_) {
    for (const Contact& c : scope_->contacts().contacts) names.append(c.username);
    const TransferList& transfers = scope_->transfers();
    guests = std::any_of(transfers.begin(), transfers.end(), [](const Transfer& t) { return t.fromGuest && t.live; });
  }
  // Transfer updates that alter neither the names nor the guest flag stop here, so bindings are
  // not evaluated again for them.
  if (names == contactNames_ && guests == hasGuestTransfers_) return;
  contactNames_ = std::move(names);
  hasContacts_ = !contactNames_.isEmpty();
  hasGuestTransfers_ = guests;
  Q_EMIT peopleChanged();
}

void ShellView::followIdentity() {
  // No scope and no username both become an empty string, which youTitle shows as "@" alone.
  QString name = scope_ ? scope_->identity().username.value_or(QString()) : QString();
  if (name == username_) return;
  username_ = std::move(name);
  Q_EMIT identityChanged();
}

}  // namespace kivo::ui
