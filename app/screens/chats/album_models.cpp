/*
 * Feeds the album screens from an EngineScope: rows for an album's files, for its people with
 * ticks, and for the contacts a new album can be made from, plus the calls that change albums. The
 * models and the view copy what they need out of the scope and copy it again when the scope
 * signals a change, so a setter that swaps the scope also drops the old connections. Edits go the
 * other way, through coroutines on the scope's repositories, and their result comes back as a
 * later scope change and not as a local update. Engine errors from those calls reach the UI as
 * toast signals. Objects here may be destroyed while a coroutine is suspended, so after an await
 * they are reached through a QPointer that is tested first.
 */
#include "app/screens/chats/album_models.hpp"

#include "app/engine/engine_error.hpp"
#include "app/engine/repositories.hpp"
#include "app/l10n/formatters.hpp"
#include "app/screens/chats/chat_list_model.hpp"

namespace kivo::ui::chats {

namespace {

// Returns a copy, so a caller can hold the album while the scope's list changes. A null scope, an
// empty id and an id that is not in the list all give nullopt, which callers treat as "no album".
std::optional<Album> albumIn(const EngineScope* scope, const QString& id) {
  if (!scope || id.isEmpty()) return std::nullopt;
  for (const auto& a : scope->albums()) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::optional<QString> userOf(const EngineScope* scope) {
  return scope ? scope->identity().username : std::nullopt;
}

}  // namespace

// Turns files into display rows with all text already formatted, so the model's data() has nothing
// left to compute.
QList<AlbumFileEntry> albumFileEntries(const AppLocalizations& table, const QList<AlbumFile>& files) {
  QList<AlbumFileEntry> out;
  out.reserve(files.size());
  for (qsizetype i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    AlbumFileEntry e;
    // The key identifies a row by sender, name and size: "a.jpg" of 5 bytes from bob gives "bob",
    // "a.jpg" and "5" joined by newlines. Without a sender the first part is empty and the key
    // starts with the newline.
    e.key = f.sender.value_or(QString()) + QLatin1Char('\n') + f.file.name + QLatin1Char('\n') +
            QString::number(f.file.size);
    e.name = f.file.name;
    e.size = formatBytes(table, f.file.size);
    e.line = albumFileLine(table, f);
    // The last row has no divider: of three files, rows 0 and 1 get one and row 2 does not.
    e.divider = i + 1 < files.size();
    out.append(e);
  }
  return out;
}

// The count is announced from the base model's own insert and remove signals, so show() need not
// compare sizes itself.
AlbumFilesModel::AlbumFilesModel(QObject* parent) : KeyedRows(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &AlbumFilesModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &AlbumFilesModel::countChanged);
}

QVariant AlbumFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& e = rows().at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return e.name;
    case SizeRole:
      return e.size;
    case StatusRole:
      return e.line.text;
    case RangeStartRole:
      return e.line.rangeStart;
    case RangeLengthRole:
      return e.line.rangeLength;
    case ToneRole:
      return QVariant::fromValue(e.line.tone);
    case DividerRole:
      return e.divider;
    default:
      return {};
  }
}

QHash<int, QByteArray> AlbumFilesModel::roleNames() const {
  return {{NameRole, "name"},           {SizeRole, "sizeText"},         {StatusRole, "status"},
          {RangeStartRole, "rangeStart"}, {RangeLengthRole, "rangeLength"}, {ToneRole, "tone"},
          {DividerRole, "divider"}};
}

void AlbumFilesModel::show(const QList<AlbumFile>& files) { setRows(albumFileEntries(chatsTable(), files)); }

AlbumView::AlbumView(QObject* parent) : QObject(parent), files_(new AlbumFilesModel(this)) {}

void AlbumView::setServices(TransferServices* services) {
  if (services_ == services) return;
  services_ = services;
  Q_EMIT servicesChanged();
}

void AlbumView::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  // Drops every connection from the old scope to this view; otherwise a scope no longer shown
  // would go on triggering refresh().
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  if (scope_) {
    connect(scope_, &EngineScope::albumsChanged, this, &AlbumView::refresh);
    connect(scope_, &EngineScope::identityChanged, this, &AlbumView::refresh);
  }
  Q_EMIT scopeChanged();
  follow();
}

void AlbumView::setAlbumId(const QString& id) {
  if (albumId_ == id) return;
  albumId_ = id;
  Q_EMIT albumIdChanged();
  follow();
}

// Points the file list at the selection for the current scope and album. Both setters call it,
// since a change to either one means a different selection. Without a scope or an id the list is
// emptied, so the previous album's files do not linger.
void AlbumView::follow() {
  // Disconnecting comes before the reassignment, while the old pointer is still held. It also
  // prevents a double connection if the scope hands back the same selection.
  if (selection_) disconnect(selection_, nullptr, this, nullptr);
  selection_ = scope_ && !albumId_.isEmpty() ? scope_->albumFiles(albumId_) : nullptr;
  if (selection_) {
    connect(selection_, &AlbumFilesSelection::filesChanged, this, [this] { files_->show(selection_->files()); });
    // The signal reports later changes, so the files already present are shown here by hand.
    files_->show(selection_->files());
  } else {
    files_->show({});
  }
  refresh();
}

void AlbumView::refresh() {
  auto next = albumIn(scope_, albumId_);
  // The scope's signal covers its whole album list, so a change to some other album ends here
  // without a signal. Two empty values also compare equal.
  if (next == album_) return;
  album_ = std::move(next);
  Q_EMIT albumChanged();
}

QString AlbumView::peopleText() const { return album_ ? chatsTable().albumPeople(album_->members.size()) : QString(); }

bool AlbumView::owner() const { return album_ && isAlbumOwner(*album_, userOf(scope_)); }

// Picks files and then sends them, without the caller waiting. The lambda captures nothing and
// takes its pointers as parameters, because parameters are copied into the coroutine's frame while
// captures would die with the temporary lambda at the first suspension.
void AlbumView::addFiles() {
  if (!services_) return;
  (void)[](QPointer<AlbumView> self, QPointer<TransferServices> services)->QCoro::Task<void> {
    auto pick = services->pickFiles();
    QList<PickedFile> files = co_await pick;
    // The view may have gone while the picker was open; an empty list means there is nothing to
    // send.
    if (!self || files.isEmpty()) co_return;
    auto sending = self->send(std::move(files));
    co_await sending;
  }
  (this, services_);
}

QCoro::Task<void> AlbumView::send(QList<PickedFile> files) {
  // Taken before the await, because `this` may be dangling by the time the catch block runs.
  QPointer<AlbumView> self(this);
  if (!scope_ || !album_ || files.isEmpty()) co_return;
  // The peer and the album id passed below come from this one copy, which is independent of album_
  // being replaced by a refresh.
  const Album album = *album_;
  QStringList paths;
  for (const auto& f : files) paths.append(f.path);
  auto repository = scope_->transfersRepository();
  try {
    auto call = repository->send(addFilesPeer(album, userOf(scope_)), paths, album.id, sendAsNames(files), std::nullopt);
    co_await call;
  } catch (const EngineError& e) {
    if (self) Q_EMIT self->toast(albumToastText(chatsTable(), e));
  }
}

AlbumCalls::AlbumCalls(QObject* parent) : QObject(parent) {}

void AlbumCalls::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  scope_ = scope;
  Q_EMIT scopeChanged();
}

// Builds a plain list for QML from the album as it is now; it does not follow later changes. An
// unknown album gives an empty list. The title and tone come from the row, while name and action
// are fixed by its kind, so pinning and unpinning share "pin" and differ at most in their title
// and tone.
QVariantList AlbumCalls::menuRows(const QString& albumId) const {
  QVariantList out;
  const auto album = albumIn(scope_, albumId);
  if (!album) return out;
  for (const auto& r : albumMenuRows(chatsTable(), *album, userOf(scope_))) {
    QString name;
    AlbumAction action = AlbumAction::Pin;
    switch (r.action) {
      case AlbumMenuAction::togglePin:
        name = QStringLiteral("pin");
        action = AlbumAction::Pin;
        break;
      case AlbumMenuAction::rename:
        name = QStringLiteral("rename");
        action = AlbumAction::Rename;
        break;
      case AlbumMenuAction::people:
        name = QStringLiteral("people");
        action = AlbumAction::People;
        break;
      case AlbumMenuAction::leave:
        name = QStringLiteral("leave");
        action = AlbumAction::Leave;
        break;
    }
    out.append(QVariantMap{{QStringLiteral("name"), name},
                           {QStringLiteral("action"), static_cast<int>(action)},
                           {QStringLiteral("title"), r.title},
                           {QStringLiteral("tone"), QVariant::fromValue(r.tone)}});
  }
  return out;
}

bool AlbumCalls::isOwner(const QString& albumId) const {
  const auto album = albumIn(scope_, albumId);
  return album && isAlbumOwner(*album, userOf(scope_));
}

bool AlbumCalls::isPinned(const QString& albumId) const {
  const auto album = albumIn(scope_, albumId);
  return album && album->pinned;
}

QString AlbumCalls::nameOf(const QString& albumId) const {
  const auto album = albumIn(scope_, albumId);
  return album ? album->name : QString();
}

// An empty list without a scope. The result is a snapshot, so a caller has to ask again after the
// albums change.
QVariantList AlbumCalls::sharedWith(const QString& username) const {
  QVariantList out;
  if (!scope_) return out;
  for (const auto& a : sharedAlbums(scope_->albums(), userOf(scope_), username)) {
    out.append(QVariantMap{{QStringLiteral("id"), a.id},
                           {QStringLiteral("name"), a.name},
                           {QStringLiteral("people"), chatsTable().albumPeople(a.members.size())}});
  }
  return out;
}

void AlbumCalls::create(const QString& name, const QStringList& members) {
  run([name, members](AlbumsRepository& r) -> QCoro::Task<void> {
    auto call = r.create(name, members);
    co_await call;
  });
}

void AlbumCalls::rename(const QString& albumId, const QString& name) {
  run([albumId, name](AlbumsRepository& r) -> QCoro::Task<void> {
    auto call = r.rename(albumId, name);
    co_await call;
  });
}

void AlbumCalls::setMembers(const QString& albumId, const QStringList& members) {
  run([albumId, members](AlbumsRepository& r) -> QCoro::Task<void> {
    auto call = r.setMembers(albumId, members);
    co_await call;
  });
}

void AlbumCalls::setPinned(const QString& albumId, bool pinned) {
  run([albumId, pinned](AlbumsRepository& r) -> QCoro::Task<void> {
    auto call = r.setPinned(albumId, pinned);
    co_await call;
  });
}

void AlbumCalls::leave(const QString& albumId) {
  run([albumId](AlbumsRepository& r) -> QCoro::Task<void> {
    auto call = r.leave(albumId);
    co_await call;
  });
}

// Common path of the five edits above. Without a scope nothing starts, and neither busyChanged nor
// finished is emitted.
void AlbumCalls::run(Call call) {
  if (!scope_) return;
  // Counted before runCall, because a QCoro task starts running at once and may finish before it
  // returns. Calls can overlap: with two, the count goes 1, 2, 1, 0 and busyChanged fires at the
  // first 1 and at the 0.
  ++running_;
  if (running_ == 1) Q_EMIT busyChanged();
  (void)runCall(this, scope_->albumsRepository(), std::move(call));
}

// Static in effect: it works through self and its own parameters. Those live in the coroutine's
// frame, which keeps the repository alive behind the reference given to the call, and keeps the
// callable alive whose captured names and ids its suspended task still reads.
QCoro::Task<void> AlbumCalls::runCall(QPointer<AlbumCalls> self, std::shared_ptr<AlbumsRepository> repository,
                                      Call call) {
  try {
    auto task = call(*repository);
    co_await task;
  } catch (const EngineError& e) {
    if (self) Q_EMIT self->toast(albumToastText(chatsTable(), e));
  }
  // With the owner gone there is no count to lower and nobody to tell.
  if (!self) co_return;
  --self->running_;
  if (self->running_ == 0) Q_EMIT self->busyChanged();
  // Emitted after an EngineError too, following its toast, so finished means the call is over and
  // not that it succeeded.
  Q_EMIT self->finished();
}

AlbumPeopleModel::AlbumPeopleModel(QObject* parent) : KeyedRows(parent) {}

QVariant AlbumPeopleModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& e = rows().at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case UsernameRole:
      return e.key;
    case TickedRole:
      return e.ticked;
    case OwnerRole:
      return e.owner;
    default:
      return {};
  }
}

QHash<int, QByteArray> AlbumPeopleModel::roleNames() const {
  return {{UsernameRole, "username"}, {TickedRole, "ticked"}, {OwnerRole, "owner"}};
}

void AlbumPeopleModel::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  if (scope_) {
    connect(scope_, &EngineScope::albumsChanged, this, &AlbumPeopleModel::refresh);
    connect(scope_, &EngineScope::contactsChanged, this, &AlbumPeopleModel::refresh);
    connect(scope_, &EngineScope::identityChanged, this, &AlbumPeopleModel::refresh);
  }
  Q_EMIT scopeChanged();
  refresh();
}

void AlbumPeopleModel::setAlbumId(const QString& id) {
  if (albumId_ == id) return;
  albumId_ = id;
  Q_EMIT albumIdChanged();
  refresh();
}

bool AlbumPeopleModel::owner() const { return album_ && isAlbumOwner(*album_, userOf(scope_)); }

// Changes the local ticks, not the album; saving them is a separate setMembers call. It does
// nothing unless the user owns the album, and the owner's own row cannot be unticked.
void AlbumPeopleModel::toggle(const QString& username) {
  if (!album_ || !owner() || username == album_->owner) return;
  ticked_ = toggled(ticked_, username);
  Q_EMIT tickedChanged();
  refresh();
}

void AlbumPeopleModel::refresh() {
  // Both old answers are read before album_ is replaced, for the comparison at the end.
  const bool wasPresent = album_.has_value();
  const bool wasOwner = owner();
  album_ = albumIn(scope_, albumId_);
  // The ticks start from the members the first time the album is found. Later refreshes leave them
  // alone, so an engine update does not undo what the user has ticked. This must precede the rows
  // below, which read ticked_.
  if (album_ && !tickedTaken_) {
    tickedTaken_ = true;
    ticked_ = album_->members;
    Q_EMIT tickedChanged();
  }
  QList<AlbumPersonEntry> next;
  if (album_ && scope_) {
    for (const auto& r : albumPeopleRows(*album_, scope_->contacts())) {
      // The owner's row shows as ticked whatever ticked_ holds: with owner anna and ticks of just
      // bob, both rows are ticked.
      next.append({r.username, r.owner || ticked_.contains(r.username), r.owner});
    }
  }
  setRows(next);
  if (wasPresent != album_.has_value() || wasOwner != owner()) Q_EMIT presentChanged();
}

NewAlbumModel::NewAlbumModel(QObject* parent) : KeyedRows(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &NewAlbumModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &NewAlbumModel::countChanged);
}

QVariant NewAlbumModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& e = rows().at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case UsernameRole:
      return e.key;
    case TickedRole:
      return e.ticked;
    default:
      return {};
  }
}

QHash<int, QByteArray> NewAlbumModel::roleNames() const { return {{UsernameRole, "username"}, {TickedRole, "ticked"}}; }

void NewAlbumModel::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  if (scope_) connect(scope_, &EngineScope::contactsChanged, this, &NewAlbumModel::refresh);
  Q_EMIT scopeChanged();
  refresh();
}

void NewAlbumModel::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  Q_EMIT nameChanged();
}

// The rows carry their own copy of the tick, so they are rebuilt after the selection changes.
void NewAlbumModel::toggle(const QString& username) {
  selected_ = toggled(selected_, username);
  Q_EMIT selectedChanged();
  refresh();
}

// The selection is kept apart from the rows, so ticks survive a rebuild when the contacts change.
// Without a scope the list is empty. The owner flag is false because no album exists yet.
void NewAlbumModel::refresh() {
  QList<AlbumPersonEntry> next;
  if (scope_) {
    for (const auto& name : newAlbumCandidates(scope_->contacts())) next.append({name, selected_.contains(name), false});
  }
  setRows(next);
}

}  // namespace kivo::ui::chats
