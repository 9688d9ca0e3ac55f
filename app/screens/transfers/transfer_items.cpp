/*
 * Turns the state held by TransferServices into view values for a list of transfers, for a single
 * transfer and for a label of active speeds. Service signals lead to a rebuild or update, which
 * computes a fresh result, compares it with the stored one and signals only when they differ. The
 * getters then translate that stored result into enums, texts and QVariant maps. Live figures are
 * borrowed by id, so an acquire has to be matched by a release on the same services object, which
 * is why the setters let go before they swap the pointer.
 */
#include "app/screens/transfers/transfer_items.hpp"

#include <QVariantMap>

#include "app/engine/selections.hpp"
#include "app/engine/ui_mapping.hpp"

namespace kivo::ui {

namespace transfer_items {

// Maps a negative index to "no particular file": -1 gives nullopt, while 0 gives 0, the first
// file. There is no upper bound check here, so an index past the last file is passed on as it is.
std::optional<qsizetype> indexOf(int fileIndex) {
  if (fileIndex < 0) return std::nullopt;
  return fileIndex;
}

// The switches in these overloads have no default label, so a compiler with switch warnings can
// point out an enumerator that was added but not mapped. A value that matches no case ends up as
// None.
TransferAction transferActionOf(TitleAction action) {
  switch (action) {
    case TitleAction::pauseAll: return TransferAction::PauseAll;
    case TitleAction::resumeAll: return TransferAction::ResumeAll;
    case TitleAction::none: break;
  }
  return TransferAction::None;
}

TransferAction transferActionOf(MenuRow row) {
  switch (row) {
    case MenuRow::open: return TransferAction::Open;
    case MenuRow::showInFolder: return TransferAction::ShowInFolder;
    case MenuRow::share: return TransferAction::Share;
    case MenuRow::downloadNow: return TransferAction::DownloadNow;
    case MenuRow::pause: return TransferAction::Pause;
    case MenuRow::resume: return TransferAction::Resume;
    case MenuRow::cancel: return TransferAction::Cancel;
    case MenuRow::sendAgain: return TransferAction::SendAgain;
    case MenuRow::deleteFromHistory: return TransferAction::DeleteFromHistory;
  }
  return TransferAction::None;
}

TransferAction transferActionOf(const std::optional<DetailsAction>& action) {
  // An absent button becomes None, so callers can pass the optional straight from the view without
  // testing it.
  if (!action) return TransferAction::None;
  switch (*action) {
    case DetailsAction::open: return TransferAction::Open;
    case DetailsAction::showInFolder: return TransferAction::ShowInFolder;
    case DetailsAction::sendAgain: return TransferAction::SendAgain;
    case DetailsAction::retry: return TransferAction::Retry;
    case DetailsAction::downloadNow: return TransferAction::DownloadNow;
    case DetailsAction::resume: return TransferAction::Resume;
    case DetailsAction::pause: return TransferAction::Pause;
    case DetailsAction::cancel: return TransferAction::Cancel;
  }
  return TransferAction::None;
}

}  // namespace transfer_items

// ---- the screen

TransfersScreenState::TransfersScreenState(QObject* parent)
    : QObject(parent), rows_(new TransferListModel(this)) {}

void TransfersScreenState::setServices(TransferServices* services) {
  if (services_ == services) return;
  // The stored handles let exactly these connections be cut, so the previous services object can
  // no longer trigger a rebuild.
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  services_ = services;
  if (services) {
    connections_.append(connect(services->scope(), &EngineScope::transfersChanged, this, &TransfersScreenState::rebuild));
    connections_.append(
        connect(services, &TransferServices::pendingSendsChanged, this, &TransfersScreenState::rebuild));
  }
  Q_EMIT servicesChanged();
  rebuild();
}

void TransfersScreenState::rebuild() {
  if (!services_) return;
  // The snapshot is built in locals first, because the stored groups, pending rows and sections
  // are needed for the comparison below.
  TransferGroups groups = TransferGroups::of(services_->scope()->transfers(), services_->now());
  QList<TransferRowView> pending;
  for (const auto& send : services_->pendingSends()) pending.append(pendingRowOf(services_->table(), send));
  const TransferSections sections = TransferSections::of(groups, pending.size());
  // Drops a selection whose transfer no longer exists. This comes before the equality exit so that
  // it happens even when the lists are unchanged, and its signal goes out while groups_ still
  // holds the previous data.
  if (!selectedId_.isEmpty() && !services_->transfer(selectedId_)) setSelectedId(QString());
  // Without this exit every service signal would refill the model and notify listeners, even if
  // nothing visible had changed.
  if (groups == groups_ && pending == pending_ && sections == sections_) return;
  groups_ = std::move(groups);
  pending_ = std::move(pending);
  sections_ = sections;
  // The entries are derived from the members, so the three assignments above have to come first.
  rows_->setEntries(transferListEntries(groups_, sections_, pending_));
  Q_EMIT groupsChanged();
}

// Computed from groups_ on demand, as is the text below, so both follow the last rebuild and agree
// with each other.
TransferAction TransfersScreenState::titleAction() const { return transfer_items::transferActionOf(titleActionOf(groups_)); }

QString TransfersScreenState::titleActionText() const {
  if (!services_) return {};
  switch (titleActionOf(groups_)) {
    case TitleAction::pauseAll: return services_->table().transfersPauseAll();
    case TitleAction::resumeAll: return services_->table().transfersResumeAll();
    case TitleAction::none: break;
  }
  return {};
}

QVariantList TransfersScreenState::pendingRows() const {
  QVariantList out;
  for (const auto& row : pending_) {
    out.append(QVariantMap{{QStringLiteral("title"), row.title}, {QStringLiteral("subtitle"), row.subtitle}});
  }
  return out;
}

void TransfersScreenState::setSelectedId(const QString& id) {
  if (id == selectedId_) return;
  selectedId_ = id;
  Q_EMIT selectedIdChanged();
}

// ---- one transfer

TransferItem::TransferItem(QObject* parent) : QObject(parent) {}

// Gives back figures still held, which would otherwise stay acquired after this object is gone.
TransferItem::~TransferItem() { holdFigures(false); }

void TransferItem::setServices(TransferServices* services) {
  if (services_ == services) return;
  // Must run before services_ changes, since the release has to reach the object that handed out
  // the figures.
  holdFigures(false);
  services_ = services;
  follow();
  Q_EMIT inputsChanged();
}

void TransferItem::setTransferId(const QString& id) {
  if (transferId_ == id) return;
  // holdFigures does nothing while a hold already exists, so without this release the item would
  // keep watching the figures of the previous id.
  holdFigures(false);
  transferId_ = id;
  follow();
  Q_EMIT inputsChanged();
}

void TransferItem::setFileIndex(int index) {
  if (fileIndex_ == index) return;
  // A different file index reads from the same transfer, so the view is recomputed without
  // reconnecting through follow().
  fileIndex_ = index;
  update();
  Q_EMIT inputsChanged();
}

void TransferItem::setDetails(bool details) {
  if (details_ == details) return;
  details_ = details;
  update();
  Q_EMIT inputsChanged();
}

// Rebinds the item to the current services and id. With either missing, selection_ stays null and
// update() falls back to an empty view.
void TransferItem::follow() {
  disconnect(selectionConnection_);
  disconnect(networkConnection_);
  selection_ = nullptr;
  if (services_ && !transferId_.isEmpty()) {
    selection_ = services_->scope()->transfer(transferId_);
    selectionConnection_ = connect(selection_, &TransferSelection::transferChanged, this, &TransferItem::update);
    networkConnection_ = connect(services_, &TransferServices::networkKindChanged, this, &TransferItem::update);
  }
  update();
}

void TransferItem::holdFigures(bool hold) {
  // Repeated calls with the same wish are no-ops, which keeps acquires and releases paired
  // although update() calls this on every run.
  if (hold == watchesFigures()) return;
  if (hold) {
    // Remembers the id used for the acquire, so the release names the same one whatever
    // transferId_ holds by then.
    figuresId_ = transferId_;
    figures_ = services_->acquireFigures(figuresId_);
    figuresConnection_ = connect(figures_, &LiveFigures::changed, this, &TransferItem::update);
    return;
  }
  disconnect(figuresConnection_);
  if (services_) services_->releaseFigures(figuresId_);
  figuresId_.clear();
  figures_ = nullptr;
}

// Builds a complete new View and swaps it in only if it differs. Outside details mode the header,
// buttons and menu keep their defaults, so the getters report no action and no menu rows.
void TransferItem::update() {
  View next;
  const std::optional<Transfer> t = selection_ ? selection_->transfer() : std::nullopt;
  // Rows watch the figures only while the transfer moves; the details always.
  const TransferPhase phase = t ? t->status.phase : TransferPhase::delivered;
  // Runs before figures_ is read below, so a transfer that has just started moving gets its time
  // left in the same pass. For example, a row going from sending to delivered gives its figures
  // back here, while a details view keeps them.
  holdFigures(t && (details_ || phase == TransferPhase::sending || phase == TransferPhase::receiving));
  if (t) {
    // services_ is set whenever t has a value, because follow() assigns selection_ only when there
    // are services.
    const AppLocalizations& table = services_->table();
    const auto index = transfer_items::indexOf(fileIndex_);
    const std::optional<TransferDetails> live = figures_ ? figures_->figures() : std::nullopt;
    next.present = true;
    next.guest = t->fromGuest;
    next.incoming = t->direction == TransferDirection::incoming;
    next.finished = isFinished(phase);
    next.row = transferRowOf(table, *t, live ? live->timeLeft : std::nullopt);
    if (details_) {
      next.headerTitle = transferMenuTitle(table, *t, index);
      next.peer = peerLabel(table, *t);
      next.state = detailsStateOf(table, *t, live, services_->now(), index);
      next.figures = detailsFigureRows(table, *t, live, services_->onWifi());
      next.outcome = detailsOutcomeOf(table, *t, index);
      next.buttons = detailsButtonsOf(*t, index, services_->desktop());
      next.menuTitle = next.headerTitle;
      next.menu = transferMenuRows(*t, index, services_->desktop());
    }
  }
  if (next == view_) return;
  view_ = std::move(next);
  Q_EMIT changed();
}

TransferTile TransferItem::tile() const {
  switch (view_.row.tile) {
    case RowTile::movingRing: return TransferTile::MovingRing;
    case RowTile::pausedRing: return TransferTile::PausedRing;
    case RowTile::check: return TransferTile::Check;
    case RowTile::label: return TransferTile::Label;
    case RowTile::clock: return TransferTile::Clock;
  }
  return TransferTile::Label;
}

TransferStateKind TransferItem::stateKind() const {
  switch (view_.state.kind) {
    case DetailsState::Kind::finished: return TransferStateKind::Finished;
    case DetailsState::Kind::held: return TransferStateKind::Held;
    case DetailsState::Kind::progress: return TransferStateKind::Progress;
  }
  return TransferStateKind::Progress;
}

QVariantList TransferItem::figures() const {
  QVariantList out;
  for (const auto& [label, value] : view_.figures) {
    out.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
  }
  return out;
}

TransferAction TransferItem::primary() const { return transfer_items::transferActionOf(view_.buttons.primary); }
TransferAction TransferItem::secondary() const { return transfer_items::transferActionOf(view_.buttons.secondary); }

QString TransferItem::primaryText() const {
  if (!services_ || !view_.buttons.primary) return {};
  return detailsActionText(services_->table(), *view_.buttons.primary);
}

QString TransferItem::secondaryText() const {
  if (!services_ || !view_.buttons.secondary) return {};
  return detailsActionText(services_->table(), *view_.buttons.secondary);
}

QVariantList TransferItem::menuRows() const {
  QVariantList out;
  if (!services_) return out;
  for (const MenuRow row : view_.menu) {
    out.append(QVariantMap{{QStringLiteral("row"), menuRowName(row)},
                           {QStringLiteral("action"), static_cast<int>(transfer_items::transferActionOf(row))},
                           {QStringLiteral("text"), menuRowText(services_->table(), row)},
                           {QStringLiteral("danger"), row == MenuRow::deleteFromHistory}});
  }
  return out;
}

// ---- the active label

ActiveSpeed::ActiveSpeed(QObject* parent) : QObject(parent) {}

ActiveSpeed::~ActiveSpeed() { releaseAll(); }

void ActiveSpeed::setServices(TransferServices* services) {
  if (services_ == services) return;
  // Releases to the old services while services_ still points to them. The release inside hold()
  // then finds nothing left to give back.
  releaseAll();
  services_ = services;
  hold();
  Q_EMIT inputsChanged();
}

void ActiveSpeed::setIds(const QStringList& ids) {
  if (ids_ == ids) return;
  ids_ = ids;
  hold();
  Q_EMIT inputsChanged();
}

void ActiveSpeed::releaseAll() {
  for (const auto& f : figures_) {
    // The figures are kept as QPointer, so an object destroyed in the meantime reads as null and
    // is skipped.
    if (f) disconnect(f, nullptr, this, nullptr);
  }
  if (services_) {
    for (const auto& id : held_) services_->releaseFigures(id);
  }
  held_.clear();
  figures_.clear();
}

// Going from ids a, b to b, c acquires b a second time before its first hold is released, so b is
// never without a holder. An id listed twice is acquired twice and later released twice.
void ActiveSpeed::hold() {
  // Acquire the new ones before releasing the old, so a figure kept on both sides stays.
  QStringList held;
  QList<QPointer<LiveFigures>> figures;
  if (services_) {
    for (const auto& id : ids_) {
      LiveFigures* f = services_->acquireFigures(id);
      held.append(id);
      figures.append(f);
    }
  }
  releaseAll();
  held_ = held;
  figures_ = figures;
  // Connecting has to wait until releaseAll() is done, because that cuts every connection from the
  // old figures to this object, including those of a figure kept on both sides.
  for (const auto& f : figures_) connect(f, &LiveFigures::changed, this, &ActiveSpeed::update);
  update();
}

QString ActiveSpeed::speedPart() const {
  if (!services_) return {};
  // Cuts the label off the front by length: with a label of 6 characters, the result starts at
  // position 6 of the text. A text no longer than the label gives an empty string.
  return text_.mid(services_->table().transfersActiveLabel().size());
}

void ActiveSpeed::update() {
  if (!services_) return;
  QList<std::optional<double>> speeds;
  for (const auto& f : figures_) {
    // Figures that are gone or have no data yet still add an empty entry, so the list keeps one
    // slot per held id.
    speeds.append(f && f->figures() ? f->figures()->speed : std::nullopt);
  }
  QString next = activeSpeedText(services_->table(), speeds);
  if (next == text_) return;
  text_ = std::move(next);
  Q_EMIT textChanged();
}

}  // namespace kivo::ui
