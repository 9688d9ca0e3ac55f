/*
 * Routes links and files that arrive from the platform to a place that can use them now or hold
 * them for later. An entry reaches route either through the platform's entries signal or from the
 * queue that takeQueued fetches once, and both ways end in routeEntry. Links go on to the open
 * callback, while files gather in the PendingShare until take empties it.
 */
#include "app/state/entry_router.hpp"

#include <QDebug>

#include <utility>

#include "app/platform/kivo_platform.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/state/invites.hpp"

namespace kivo::ui {

void PendingShare::open(const QList<PickedFile>& files) {
  if (files.isEmpty()) return;
  if (files_) {
    files_->append(files);
  } else {
    files_ = files;
  }
  Q_EMIT changed();
}

std::optional<QList<PickedFile>> PendingShare::take() {
  // The files leave the member before the signal goes out, so a listener that calls take again
  // gets none.
  auto out = std::exchange(files_, std::nullopt);
  if (out) Q_EMIT changed();
  return out;
}

void openInvite(const QString& link, PendingInvite& pending, const std::function<bool()>& canShow,
                const std::function<void(const QString&)>& show) {
  const QString trimmed = link.trimmed();
  if (trimmed.isEmpty()) return;
  // An unset canShow or show counts as not ready, because calling an empty std::function would
  // throw.
  if (canShow && canShow() && show) {
    show(trimmed);
  } else {
    pending.open(trimmed);
  }
}

void routeEntry(const PlatformEntry& entry, const OpenInvite& open, PendingShare& share) {
  if (const auto* invite = std::get_if<InviteLinkEntry>(&entry)) {
    if (isInviteLink(invite->link) && open) open(invite->link);
  } else if (const auto* shared = std::get_if<SharedFilesEntry>(&entry)) {
    share.open(shared->files);
  }
}

EntryRouter::EntryRouter(KivoPlatform& platform, OpenInvite open, PendingShare& share, QObject* parent)
    : QObject(parent), open_(std::move(open)), share_(share) {
  // Listen first: the shell sends every entry after its "takeEntries" answer as a call.
  connect(&platform, &KivoPlatform::entries, this, &EntryRouter::route);
  takeQueued(QPointer<EntryRouter>(this), platform);
}

QCoro::Task<void> EntryRouter::takeQueued(QPointer<EntryRouter> self, KivoPlatform& platform) {
  QList<PlatformEntry> queued;
  try {
    queued = co_await platform.takeEntries();
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: takeEntries failed (" << currentExceptionTypeName() << ")";
    co_return;
  }
  for (const auto& entry : queued) {
    // Checked before each entry: the router may go while the answer is awaited or while an earlier
    // entry is being routed.
    if (!self) co_return;
    self->route(entry);
  }
}

void EntryRouter::route(const PlatformEntry& entry) { routeEntry(entry, open_, share_); }

}  // namespace kivo::ui
