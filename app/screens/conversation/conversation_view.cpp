/*
 * Connects the engine's state to the conversation's QML: a list model for the timeline, a view
 * object for header, tray and sending, and a bubble object for one file. Setting services or peer
 * runs follow, which drops the old connections, subscribes to the new sources and recomputes
 * everything. Engine signals then lead to updateHeader and updateTimeline, which signal or change
 * rows where values differ. Sending is a coroutine that may stop for the mobile data question, and
 * after each wait it must check that the view still exists. Bubbles follow their own transfer and
 * hold live figures just while it moves.
 */
#include "app/screens/conversation/conversation_view.hpp"

#include <QDebug>
#include <QUrl>

#include <QCoroSignal>

#include "app/engine/engine_error.hpp"
#include "app/engine/error_text.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/selections.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/l10n/formatters.hpp"
#include "app/screens/chats/album_rules.hpp"
#include "app/screens/conversation/composer/composer_rules.hpp"

namespace kivo::ui::conversation {

// ---- TimelineModel

TimelineModel::TimelineModel(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat, so a valid parent has no children.
int TimelineModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Entry& e = atRow(index.row());
  switch (role) {
    case KindRole: return static_cast<int>(e.isDay() ? TimelineKind::Day : TimelineKind::File);
    case KeyRole: return e.key();
    case TransferIdRole: return e.transferId;
    case FileIndexRole: return e.fileIndex;
    // Without a table, which setToday supplies, a day row has an empty text.
    case DayTextRole: return e.isDay() && table_ ? dayLabel(e.day, today_, *table_) : QString();
    default: return {};
  }
}

QHash<int, QByteArray> TimelineModel::roleNames() const {
  return {{KindRole, "kind"}, {KeyRole, "key"}, {TransferIdRole, "transferId"}, {FileIndexRole, "fileIndex"},
          {DayTextRole, "dayText"}};
}

// Changes the rows by the smallest single block, so delegates of unchanged entries survive.
// Appending D to [A, B, C] gives head 3, tail 0 and one insert at row 0, the newest end.
void TimelineModel::setEntries(QList<Entry> next) {
  if (next == entries_) return;
  const qsizetype oldCount = entries_.size();
  const qsizetype newCount = next.size();
  // The common head and tail (in timeline order) stay; the middle is replaced.
  qsizetype head = 0;
  while (head < oldCount && head < newCount && entries_[head] == next[head]) ++head;
  qsizetype tail = 0;
  // Bounded by what the head left over, so no entry is counted twice: [X, X] to [X] gives head 1,
  // tail 0 and one removal.
  while (tail < oldCount - head && tail < newCount - head &&
         entries_[oldCount - 1 - tail] == next[newCount - 1 - tail]) {
    ++tail;
  }
  // Rows run newest first: timeline index i is row count - 1 - i.
  const qsizetype removed = oldCount - head - tail;
  const qsizetype inserted = newCount - head - tail;
  if (removed > 0) {
    // The tail holds the newest entries, which fill rows 0 to tail - 1, so the changed block
    // starts at row tail. From [A, B, C] to [A, D, C], head and tail are 1, and row 1 is removed,
    // then inserted.
    const int first = static_cast<int>(tail);
    beginRemoveRows({}, first, first + static_cast<int>(removed) - 1);
    entries_.remove(head, removed);
    endRemoveRows();
  }
  if (inserted > 0) {
    const int first = static_cast<int>(tail);
    beginInsertRows({}, first, first + static_cast<int>(inserted) - 1);
    // Blank entries make the room in one step and are filled before endInsertRows lets views read
    // them.
    entries_.insert(head, inserted, Entry{});
    for (qsizetype i = 0; i < inserted; ++i) entries_[head + i] = next[head + i];
    endInsertRows();
  }
  // Swapping as many rows as were removed leaves the count alone, so no signal is due.
  if (oldCount != newCount) Q_EMIT countChanged();
}

// Past midnight a pill reading "Today" has to become "Yesterday" though its entry is unchanged;
// setEntries would see no difference, so the day rows are announced here.
void TimelineModel::setToday(QDate today, const AppLocalizations* table) {
  if (today == today_ && table == table_) return;
  today_ = today;
  table_ = table;
  for (int row = 0; row < count(); ++row) {
    if (atRow(row).isDay()) Q_EMIT dataChanged(index(row), index(row), {DayTextRole});
  }
}

// ---- ConversationView

namespace {

std::optional<QString> userOf(const EngineScope& scope) { return scope.identity().username; }

}  // namespace

ConversationView::ConversationView(QObject* parent)
    : QObject(parent), table_(std::make_unique<AppLocalizationsEn>()), timeline_(new TimelineModel(this)) {}

ConversationView::~ConversationView() {
  // A metered question still open ends as dismissed, so that its send ends with the view.
  if (asking_) Q_EMIT mobileDataAnswered(-1);
}

void ConversationView::setServices(TransferServices* services) {
  if (services_ == services) return;
  services_ = services;
  // Runs before the signal, so that whoever reacts to inputsChanged reads the new conversation.
  follow();
  Q_EMIT inputsChanged();
}

void ConversationView::setPeer(const QString& peer) {
  if (peer_ == peer) return;
  peer_ = peer;
  follow();
  Q_EMIT inputsChanged();
}

// Until setContext is called the parent stands in. Afterwards the given object counts even when it
// is null, and contextSet_ tells these two cases apart.
QObject* ConversationView::context() const { return contextSet_ ? context_.data() : parent(); }

void ConversationView::setContext(QObject* context) {
  contextSet_ = true;
  if (context_ == context) return;
  context_ = context;
  Q_EMIT inputsChanged();
}

bool ConversationView::shown() const { return isShown(QPointer<QObject>(context())); }

// Rebuilds all subscriptions from nothing, so signals of the former peer or scope can't reach this
// view. With no services, scope or peer it leaves the pointers null, and the updates at the end
// empty the timeline.
void ConversationView::follow() {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  conversation_ = nullptr;
  draft_ = nullptr;
  if (services_ && services_->scope() && !peer_.isEmpty()) {
    EngineScope* scope = services_->scope();
    const auto header = [this] { updateHeader(); };
    connections_.append(connect(scope, &EngineScope::contactsChanged, this, header));
    connections_.append(connect(scope, &EngineScope::linkInfoChanged, this, header));
    connections_.append(connect(scope, &EngineScope::albumsChanged, this, &ConversationView::trayChanged));
    connections_.append(connect(scope, &EngineScope::identityChanged, this, &ConversationView::trayChanged));
    const auto timeline = [this] {
      updateHeader();
      updateTimeline();
    };
    // Guests have neither a conversation selection nor a draft. The null draft_ is what makes the
    // tray empty, canSend false and the editing methods do nothing for them.
    if (guest()) {
      connections_.append(connect(scope, &EngineScope::transfersChanged, this, timeline));
    } else {
      conversation_ = scope->conversation(peer_);
      connections_.append(connect(conversation_, &ConversationSelection::transfersChanged, this, timeline));
      if (services_->drafts()) {
        draft_ = services_->drafts()->of(peer_);
        connections_.append(connect(draft_, &DraftNotifier::changed, this, &ConversationView::trayChanged));
      }
    }
  }
  // These run even when nothing was connected, since values of the former peer would otherwise
  // stay on screen.
  updateHeader();
  updateTimeline();
  Q_EMIT trayChanged();
}

QList<Transfer> ConversationView::transfers() const {
  if (!services_ || !services_->scope()) return {};
  if (guest()) return guestTransfersOf(services_->scope()->transfers().toList());
  return conversation_ ? conversation_->transfers() : QList<Transfer>{};
}

void ConversationView::updateHeader() {
  Reachability reach;
  if (services_ && services_->scope() && !guest()) {
    const EngineScope* scope = services_->scope();
    reach = reachabilityOf(scope->contacts().byUsername(peer_), scope->linkInfo(), transfers());
  } else if (services_ && services_->scope()) {
    // For guests just the link state is filled in. connected stays false, and headerOf gives its
    // fixed guest header.
    reach.linkOffline = services_->scope()->linkInfo().connection == LinkConnection::offline;
  }
  Header header = headerOf(peer_, reach, *table_);
  // Both are compared because reach can change under an equal header: an offline contact going
  // from connected to keyChanged still reads "Offline".
  if (reach == reach_ && header == header_) return;
  reach_ = reach;
  header_ = std::move(header);
  Q_EMIT headerChanged();
}

void ConversationView::updateTimeline() {
  // The day goes in first, so that pills inserted next are labelled against the current date.
  if (services_) timeline_->setToday(services_->now().toLocalTime().date(), table_.get());
  timeline_->setEntries(entriesOf(transfers()));
}

PeerRoute ConversationView::dot() const {
  switch (header_.dot) {
    case HeaderDot::online: return PeerRoute::Online;
    case HeaderDot::relayed: return PeerRoute::Relayed;
    case HeaderDot::offline: break;
  }
  return PeerRoute::Offline;
}

QString ConversationView::keyChangedText() const { return table_->keyChanged(peer_); }
QString ConversationView::dropText() const { return table_->dropToSend(peer_); }

bool ConversationView::canSend() const {
  return draft_ && draft_->fileCount() > 0 && !sending_ && !draft_->hasInvalidName();
}

QVariantList ConversationView::trayFiles() const {
  return draft_ ? trayFileValues(draft_->draft()) : QVariantList{};
}

QString ConversationView::note() const { return draft_ ? draft_->note() : QString(); }

// Each map carries the id that setAlbum takes, the name, and the people count already worded for
// display.
QVariantList ConversationView::sharedAlbums() const {
  QVariantList out;
  if (!services_ || !services_->scope() || guest()) return out;
  const EngineScope& scope = *services_->scope();
  for (const auto& a : chats::sharedAlbums(scope.albums(), userOf(scope), peer_)) {
    out.append(QVariantMap{{QStringLiteral("id"), a.id},
                           {QStringLiteral("name"), a.name},
                           {QStringLiteral("people"), table_->albumPeople(a.members.size())}});
  }
  return out;
}

// The draft stores just an id, so the name is looked up among the albums currently shared with the
// peer. No match gives an empty name, and hasAlbum goes by that.
QString ConversationView::albumName() const {
  if (!draft_ || !draft_->draft().album || !services_ || !services_->scope()) return {};
  const EngineScope& scope = *services_->scope();
  for (const auto& a : chats::sharedAlbums(scope.albums(), userOf(scope), peer_)) {
    if (a.id == *draft_->draft().album) return a.name;
  }
  return {};
}

bool ConversationView::hasAlbum() const { return !albumName().isEmpty(); }

void ConversationView::rename(int index, const QString& stem) {
  if (draft_) draft_->rename(index, stem);
}
void ConversationView::removeAt(int index) {
  if (draft_) draft_->removeAt(index);
}
void ConversationView::setNote(const QString& text) {
  // Writing back an equal text is skipped, which ends the circle from input to draft to
  // trayChanged to input.
  if (draft_ && draft_->note() != text) draft_->setNote(text);
}
void ConversationView::setAlbum(const QString& albumId) {
  // An empty id is ignored; clearing the album goes through removeAlbum.
  if (draft_ && !albumId.isEmpty()) draft_->setAlbum(albumId);
}
void ConversationView::removeAlbum() {
  if (draft_) draft_->setAlbum(std::nullopt);
}

void ConversationView::addDropped(const QStringList& urls) {
  if (!draft_) return;
  QList<DroppedItem> items;
  for (const auto& u : urls) {
    const QUrl url(u);
    items.append(DroppedItem{url.isLocalFile() ? url.toLocalFile() : u});
  }
  LocalFileAccess files;
  const QList<PickedFile> picked = droppedFiles(items, files);
  if (!picked.isEmpty()) draft_->addFiles(picked);
}

void ConversationView::pick() {
  if (!services_ || guest() || !reach_.connected) return;
  // The lambda takes arguments instead of captures: parameters are copied into the coroutine's
  // frame, while captures would go with the temporary lambda at the first suspension.
  [](QPointer<TransferServices> services, QString peer) -> QCoro::Task<void> {
    try {
      auto task = services->pickFilesInto(peer);
      co_await task;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Kivo: picking files failed (%1)").arg(QLatin1String(typeid(e).name()));
    }
  }(services_, peer_);
}

void ConversationView::setSending(bool sending) {
  if (sending_ == sending) return;
  sending_ = sending;
  Q_EMIT sendingChanged();
  // canSend depends on sending_ and is read with the tray, so the tray has to be signalled too.
  Q_EMIT trayChanged();
}

// Starts sendTask without waiting for it. Nobody awaits the outer task, so exceptions end here as
// a warning that names their type.
void ConversationView::send() {
  [](QPointer<ConversationView> self) -> QCoro::Task<void> {
    try {
      auto task = self->sendTask();
      co_await task;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Kivo: sending failed (%1)").arg(QLatin1String(typeid(e).name()));
    }
  }(QPointer<ConversationView>(this));
}

// Wakes the sendTask waiting on this signal: 0 waits for Wi-Fi, 1 sends now, any other value
// dismisses.
void ConversationView::answerMobileData(int choice) { Q_EMIT mobileDataAnswered(choice); }

void ConversationView::answerWith(QObject* route) {
  // The route is known here just as a QObject, so its finished signal is connected by name at run
  // time, which needs routeFinished to be a slot.
  if (route) connect(route, SIGNAL(finished(QVariant)), this, SLOT(routeFinished(QVariant)));
}

void ConversationView::routeFinished(const QVariant& value) {
  const QString answer = value.toString();
  // A route closed without an answer gives an empty string and so -1.
  answerMobileData(answer == QLatin1String("wait") ? 0 : answer == QLatin1String("sendNow") ? 1 : -1);
}

// Sends the draft in up to three steps: check it, ask when the connection is metered and the total
// is large, then either queue it for Wi-Fi or hand it to the repository. The draft is cleared just
// after the queue or repository has finished without throwing, so a failure keeps the user's files
// and note.
QCoro::Task<void> ConversationView::sendTask() {
  QPointer<ConversationView> self(this);
  // A question still open or a send under way blocks a second one, so pressing the button twice
  // doesn't send twice.
  if (!services_ || !draft_ || asking_ || sending_) co_return;
  // A copy, as are the peer and the guarded pointers below: the question can stay open while the
  // user edits the draft or moves to another peer.
  const Draft draft = draft_->draft();
  if (draft.files.isEmpty() || draft.hasInvalidName()) co_return;
  QPointer<TransferServices> services = services_;
  QPointer<DraftNotifier> notifier = draft_;
  const QString peer = peer_;

  if (asksBeforeSending(services->scope()->metered(), draft.totalBytes())) {
    asking_ = true;
    const AppLocalizations& table = *table_;
    // The answer has to arrive after this emit returns, because the wait for it starts in the next
    // statement.
    Q_EMIT askMobileData(table.mobileDataTitle(formatBytes(table, draft.totalBytes())), table.mobileDataBody(),
                         table.mobileDataWait(), table.conversationSendNow());
    const int choice = co_await qCoro(this, &ConversationView::mobileDataAnswered);
    // The destructor also answers, with -1, so this check comes before any member is touched.
    if (!self) co_return;
    // Reset ahead of the early returns, or a dismissed question would block every later send.
    asking_ = false;
    if (choice != 0 && choice != 1) co_return;
    if (!shown()) co_return;
    if (choice == 0) {
      PendingSends* pending = services ? services->pending() : nullptr;
      if (!pending) co_return;
      auto add = pending->add(pendingSendOf(peer, draft, services->now()));
      co_await add;
      // Reached once the pending send is stored; if add throws, the draft stays.
      if (notifier) notifier->clear();
      if (self && services && self->shown()) services->showToast(self->table_->conversationSendsOnWifi());
      co_return;
    }
  }

  setSending(true);
  // This shared pointer keeps the repository alive through the wait, even if the services go away.
  std::shared_ptr<TransfersRepository> repository = services->repository();
  std::exception_ptr other;
  try {
    auto call = runTransferCall(
        QPointer<QObject>(context()),
        [repository, peer, draft, notifier]() -> QCoro::Task<void> {
          auto send = repository->send(peer, draft.paths(), draft.album, draft.sendNames(), draft.sendNote());
          co_await send;
          if (notifier) notifier->clear();
        },
        services->toastSink());
    co_await call;
  } catch (...) {
    // Held back so that the sending flag is reset first; the rethrow below then reaches the
    // handler in send.
    other = std::current_exception();
  }
  if (self && self->shown()) self->setSending(false);
  else if (self) self->sending_ = false;
  if (other) std::rethrow_exception(other);
}

// One file is selected at a time, by transfer and index; an empty id with -1 means none.
void ConversationView::select(const QString& transferId, int fileIndex) {
  if (selectedId_ == transferId && selectedFile_ == fileIndex) return;
  selectedId_ = transferId;
  selectedFile_ = fileIndex;
  Q_EMIT selectionChanged();
}

void ConversationView::clearSelection() { select(QString(), -1); }

// ---- ConversationBubble

ConversationBubble::ConversationBubble(QObject* parent) : QObject(parent) {}

// Each acquireFigures needs its releaseFigures, so a bubble destroyed in mid-transfer gives its
// hold back here.
ConversationBubble::~ConversationBubble() { holdFigures(false); }

void ConversationBubble::setServices(TransferServices* services) {
  if (services_ == services) return;
  // Released before the pointer changes, because the figures must go back to the services they
  // came from.
  holdFigures(false);
  services_ = services;
  follow();
  Q_EMIT inputsChanged();
}

void ConversationBubble::setTransferId(const QString& id) {
  if (transferId_ == id) return;
  // Lets go of the old transfer's figures; follow then reaches update, which acquires the new
  // one's if it is moving.
  holdFigures(false);
  transferId_ = id;
  follow();
  Q_EMIT inputsChanged();
}

void ConversationBubble::setFileIndex(int index) {
  if (fileIndex_ == index) return;
  fileIndex_ = index;
  update();
  Q_EMIT inputsChanged();
}

// Ends in update even without a transfer, so that the former file's values are cleared.
void ConversationBubble::follow() {
  disconnect(selectionConnection_);
  selection_ = nullptr;
  if (services_ && services_->scope() && !transferId_.isEmpty()) {
    selection_ = services_->scope()->transfer(transferId_);
    selectionConnection_ = connect(selection_, &TransferSelection::transferChanged, this, &ConversationBubble::update);
  }
  update();
}

// Safe to repeat: asking for the state already held returns at once, which lets update call it on
// every change and keeps acquire and release in pairs.
void ConversationBubble::holdFigures(bool hold) {
  if (hold == watchesFigures()) return;
  if (hold) {
    // The id is kept apart from transferId_, so that the release names the same transfer as the
    // acquire.
    figuresId_ = transferId_;
    figures_ = services_->acquireFigures(figuresId_);
    figuresConnection_ = connect(figures_, &LiveFigures::changed, this, &ConversationBubble::update);
    return;
  }
  disconnect(figuresConnection_);
  if (services_) services_->releaseFigures(figuresId_);
  figuresId_.clear();
  figures_ = nullptr;
}

QString ConversationBubble::stateWord() const {
  return item_ && services_ ? fileStateWord(services_->table(), item_->state) : QString();
}

// Recomputes the bubble from the transfer and its figures. An unknown transfer or an index outside
// its files, such as 2 of two files, leaves no item and default actions.
void ConversationBubble::update() {
  const std::optional<Transfer> t = selection_ ? selection_->transfer() : std::nullopt;
  const bool has = t && fileIndex_ >= 0 && fileIndex_ < t->files.size();
  std::optional<FileItem> item;
  TileActions actions;
  bool guest = false;
  if (has) {
    actions = tileActionsOf(*t, fileIndex_);
    // Comes before figures_ is read, since this call may be what sets or clears it.
    holdFigures(actions.moving);
    const std::optional<TransferDetails> live = figures_ ? figures_->figures() : std::nullopt;
    // The time left is passed on just while the file moves and figures have arrived.
    item = fileItem(*t, fileIndex_, actions.moving && live ? live->timeLeft : std::nullopt);
    guest = t->fromGuest;
  } else {
    holdFigures(false);
  }
  // Figures can change without altering what is shown, and then no signal goes out.
  if (item == item_ && actions == actions_ && guest == guest_) return;
  item_ = std::move(item);
  actions_ = actions;
  guest_ = guest;
  Q_EMIT changed();
}

}  // namespace kivo::ui::conversation
