/*
 * Works out the conversation's plain values from contacts, link state, transfers and drafts, and
 * keeps no state of its own. A transfer list feeds the header through liveRouteOf and
 * reachabilityOf, and the timeline through entriesOf. Transfer lists are read as oldest first, so
 * the newest sits at the back. The current day and the send time come in as arguments, so nothing
 * here reads the clock.
 */
#include "app/screens/conversation/conversation_rules.hpp"

#include <QLocale>

#include "app/engine/ui_mapping.hpp"

namespace kivo::ui::conversation {

TransferRoute liveRouteOf(const QList<Transfer>& transfers) {
  // Searching from the back makes the first match the newest.
  for (auto it = transfers.crbegin(); it != transfers.crend(); ++it) {
    if (it->live && !isFinished(it->status.phase)) return it->route;
  }
  return TransferRoute::unknown;
}

Reachability reachabilityOf(const std::optional<Contact>& contact, const LinkInfo& link,
                            const QList<Transfer>& transfers) {
  Reachability r;
  r.connected = contact && contact->status == ContactStatus::connected;
  r.keyChanged = contact && contact->status == ContactStatus::keyChanged;
  r.linkOffline = link.connection == LinkConnection::offline;
  // The contact's own flag counts for nothing while the server link is down, so headerOf can test
  // online before linkOffline.
  r.online = !r.linkOffline && contact && contact->online;
  r.liveRoute = liveRouteOf(transfers);
  return r;
}

Header headerOf(const QString& peer, const Reachability& reach, const AppLocalizations& table) {
  if (peer == kGuestPeer) {
    return {table.chatsGuest(), table.chatsNotVerified() + QStringLiteral(" \u00b7 ") + table.transferRouteDirect(),
            HeaderDot::online};
  }
  const QString title = QLatin1Char('@') + peer;
  if (reach.online && reach.liveRoute == TransferRoute::relayed) {
    return {title, table.transferRouteRelayed(), HeaderDot::relayed};
  }
  if (reach.online) return {title, table.transferRouteDirect(), HeaderDot::online};
  if (reach.linkOffline) return {title, table.chatsNoServer(), HeaderDot::offline};
  return {title, table.chatsOffline(), HeaderDot::offline};
}

QList<Transfer> guestTransfersOf(const QList<Transfer>& transfers) {
  QList<Transfer> out;
  for (const auto& t : transfers) {
    if (t.fromGuest && t.live) out.append(t);
  }
  // Cut after filtering: with 12 live guest transfers, mid(2) drops the first two and keeps ten.
  if (out.size() > kGuestTransfers) out = out.mid(out.size() - kGuestTransfers);
  return out;
}

QString Entry::key() const {
  if (isDay()) return QStringLiteral("day:") + day.toString(Qt::ISODate);
  return transferId + QLatin1Char('/') + QString::number(fileIndex);
}

QList<Entry> entriesOf(const QList<Transfer>& transfers) {
  QList<Entry> out;
  QDate current;
  for (const auto& t : transfers) {
    // Days are local: at UTC+2, a transfer created at 23:30 UTC belongs to the next day.
    const QDate day = t.created.toLocalTime().date();
    // current starts out invalid, so the first transfer gets a pill whatever its day.
    if (!current.isValid() || day != current) {
      out.append(Entry{day});
      current = day;
    }
    for (int i = 0; i < t.files.size(); ++i) out.append(Entry{QDate(), t.id, i});
  }
  return out;
}

QString dayLabel(QDate day, QDate today, const AppLocalizations& table) {
  if (day == today) return table.conversationToday();
  if (day == today.addDays(-1)) return table.conversationYesterday();
  // The fixed locale keeps day and month names English on a system set to another language.
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(day, day.year() == today.year() ? QStringLiteral("ddd d MMM") : QStringLiteral("ddd d MMM yyyy"));
}

TileActions tileActionsOf(const Transfer& t, int fileIndex) {
  TileActions a;
  const TransferPhase phase = t.status.phase;
  const bool guest = t.fromGuest;
  a.moving = phase == TransferPhase::sending || phase == TransferPhase::receiving;
  // Actions on the transfer as a whole need this flag, so a transfer of three files offers them
  // once, at index 2.
  a.last = fileIndex == t.files.size() - 1;
  a.pause = a.moving && !guest;
  // A transfer waiting for Wi-Fi gets downloadNow on its last bubble in place of resume.
  a.resume = !guest && phase == TransferPhase::paused && !waitsForWifi(t);
  a.sendAgain = a.last && offersSendAgain(t);
  a.retry = a.last && !guest && t.direction == TransferDirection::incoming && phase == TransferPhase::failed;
  a.downloadNow = a.last && waitsForWifi(t);
  return a;
}

// Exactly 100,000,000 bytes goes without asking.
bool asksBeforeSending(bool metered, qint64 totalBytes) { return metered && totalBytes > kMeteredAskAbove; }

PendingSend pendingSendOf(const QString& peer, const Draft& draft, const QDateTime& at) {
  PendingSend s;
  s.peer = peer;
  s.paths = draft.paths();
  for (const auto& f : draft.files) s.names.append(sendName(f));
  s.sendAs = draft.sendNames();
  s.total = draft.totalBytes();
  s.note = draft.sendNote();
  s.album = draft.album;
  s.at = at;
  return s;
}

}  // namespace kivo::ui::conversation
