/*
 * Gathers an engine scope's state and the view's parameters into one ChatListInput, has
 * buildChatList turn it into rows and passes those to setRows. Scope signals, changed parameters
 * and a new clock lead to rebuild, the one place where rows are made. data only reads the finished
 * entries, so a change shows once a rebuild has run.
 */
#include "app/screens/chats/chat_list_model.hpp"

#include "app/state/guest_receive.hpp"

namespace kivo::ui::chats {

// The table is created at the first call and lives until the program ends, so callers may keep the
// reference.
const AppLocalizations& chatsTable() {
  static const AppLocalizationsEn table;
  return table;
}

ChatListModel::ChatListModel(QObject* parent) : KeyedRows(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &ChatListModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &ChatListModel::countChanged);
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const ChatListEntry& e = rows().at(index.row());
  switch (role) {
    case KindRole:
      // The number is ChatRowKind's; comparing it in QML with this class's Kind works only while
      // both enums number their entries alike.
      return int(e.kind);
    case KeyRole:
      return e.key;
    case Qt::DisplayRole:
    case TitleRole:
      return e.title;
    case TightRole:
      return e.tight;
    case LineTextRole:
      return e.line.text;
    case ToneRole:
      return QVariant::fromValue(e.line.tone);
    case PresenceRole:
      return e.line.presence ? int(*e.line.presence) : -1;
    case RangeStartRole:
      return e.line.rangeStart;
    case RangeLengthRole:
      return e.line.rangeLength;
    case TimeRole:
      return e.time.value_or(QString());
    case DividerRole:
      return e.divider;
    case SelectedRole:
      return e.selected;
    case UsernameRole:
      return e.username;
    case MyDeviceRole:
      return e.myDevice;
    case StatusRole:
      return QVariant::fromValue(e.status);
    case AlbumIdRole:
      return e.albumId;
    case PinnedRole:
      return e.pinned;
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
  return {
      {KindRole, "kind"},
      {KeyRole, "key"},
      {TitleRole, "title"},
      {TightRole, "tight"},
      {LineTextRole, "lineText"},
      {ToneRole, "tone"},
      {PresenceRole, "presence"},
      {RangeStartRole, "rangeStart"},
      {RangeLengthRole, "rangeLength"},
      {TimeRole, "time"},
      {DividerRole, "divider"},
      {SelectedRole, "selected"},
      {UsernameRole, "username"},
      {MyDeviceRole, "myDevice"},
      {StatusRole, "status"},
      {AlbumIdRole, "albumId"},
      {PinnedRole, "pinned"},
  };
}

void ChatListModel::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  // Without this the old scope would go on triggering rebuilds after the switch.
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  if (scope_) {
    connect(scope_, &EngineScope::contactsChanged, this, &ChatListModel::rebuild);
    connect(scope_, &EngineScope::transfersChanged, this, &ChatListModel::rebuild);
    connect(scope_, &EngineScope::albumsChanged, this, &ChatListModel::rebuild);
    connect(scope_, &EngineScope::linkInfoChanged, this, &ChatListModel::rebuild);
  }
  Q_EMIT scopeChanged();
  rebuild();
}

// The shared path of the parameter setters. An equal value returns early, which spares a rebuild
// and keeps QML bindings from looping. The signal goes out before the rebuild, so its handlers
// still see the old rows.
template <class T>
void ChatListModel::change(T& member, const T& value, void (ChatListModel::*signal)()) {
  if (member == value) return;
  member = value;
  Q_EMIT(this->*signal)();
  rebuild();
}

void ChatListModel::setQuery(const QString& query) { change(query_, query, &ChatListModel::queryChanged); }
void ChatListModel::setCompact(bool compact) { change(compact_, compact, &ChatListModel::compactChanged); }
void ChatListModel::setPickMode(bool pick) { change(pickMode_, pick, &ChatListModel::pickModeChanged); }
void ChatListModel::setSelectedPeer(const QString& peer) {
  change(selectedPeer_, peer, &ChatListModel::selectedPeerChanged);
}
void ChatListModel::setSelectedAlbum(const QString& id) {
  change(selectedAlbum_, id, &ChatListModel::selectedAlbumChanged);
}

void ChatListModel::setClock(Clock clock) {
  clock_ = std::move(clock);
  rebuild();
}

void ChatListModel::rebuild() {
  ChatListInput in;
  if (scope_) {
    const EngineState& state = scope_->state();
    in.contacts = state.contacts;
    in.transfers = state.transfers;
    in.guestTransfers = guestTransfers(state.transfers);
    in.albums = state.albums;
    // Reads the scope's state by reference, so it may be called only while that state lives;
    // buildChatList calls it within this rebuild.
    in.albumFileCount = [&state](const QString& id) { return state.albumFiles(id).size(); };
    in.serverOffline = state.link.connection == LinkConnection::offline;
  }
  in.query = query_;
  in.compact = compact_;
  in.pickMode = pickMode_;
  in.selectedPeer = selectedPeer_;
  in.selectedAlbum = selectedAlbum_;
  in.now = clock_();
  // Taken from the unfiltered input, so a search without hits does not count as having no one.
  // Albums do not count either.
  const bool noOne = in.contacts.contacts.isEmpty() && in.guestTransfers.isEmpty();
  setRows(buildChatList(chatsTable(), in));
  // Signalled after setRows, so a handler of noOneChanged finds the new rows in place.
  if (noOne != noOne_) {
    noOne_ = noOne;
    Q_EMIT noOneChanged();
  }
}

}  // namespace kivo::ui::chats
