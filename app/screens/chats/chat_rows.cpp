/*
 * Builds the chats list as plain data: sections of devices, albums and people, with each row's
 * title, status line and time. buildChatList filters by the normalised query, sorts, makes the
 * rows and then adds headings and dividers. The status lines come from chatLine and guestChatLine,
 * which share sendLine for a row whose last transfer has files. Nothing is kept between calls, and
 * the current time is an input, so the same input gives the same rows.
 */
#include "app/screens/chats/chat_rows.hpp"

#include <QLocale>
#include <QTime>

#include <algorithm>

#include "app/engine/ui_mapping.hpp"

namespace kivo::ui::chats {

namespace {

const QString kSeparator = QStringLiteral(" · ");

struct StateWord {
  QString word;
  KivoTone tone;
};

// The switch has no default, so a compiler can warn when a new phase is not handled; the return
// below it covers a value outside the enum. A held transfer without known hours reads as 0 hours.
StateWord stateWord(const AppLocalizations& table, TransferPhase phase, std::optional<quint32> heldHours) {
  switch (phase) {
    case TransferPhase::sending:
      return {table.stateSending(), KivoTone::Motion};
    case TransferPhase::receiving:
      return {table.stateReceiving(), KivoTone::Motion};
    case TransferPhase::paused:
      return {table.statePaused(), KivoTone::Waiting};
    case TransferPhase::held:
      return {table.fileHeld(heldHours.value_or(0)), KivoTone::Waiting};
    case TransferPhase::delivered:
      return {table.stateDelivered(), KivoTone::Done};
    case TransferPhase::saved:
      return {table.stateSaved(), KivoTone::Muted};
    case TransferPhase::expired:
      return {table.stateExpired(), KivoTone::Muted};
    case TransferPhase::failed:
      return {table.stateFailed(), KivoTone::Failed};
    case TransferPhase::cancelled:
      return {table.stateCancelled(), KivoTone::Muted};
  }
  return {QString(), KivoTone::Muted};
}

bool showsPercent(TransferPhase phase) {
  return phase == TransferPhase::sending || phase == TransferPhase::receiving || phase == TransferPhase::paused;
}

// floor(done × 100 ÷ total) without overflowing the product.
qint64 wholePercent(qint64 done, qint64 total) { return (done / total) * 100 + (done % total) * 100 / total; }

// Someone without a transfer in the map is placed by the contact's since time, so a new contact
// can sort above older chats.
QDateTime activityOf(const Contact& c, const QHash<QString, Transfer>& last) {
  const auto it = last.constFind(c.username);
  return it == last.cend() ? c.since : it->updated;
}

}  // namespace

// Only one leading @ is dropped: " @Ann " becomes "ann", and "@" alone becomes empty, which
// matches every row.
QString normaliseQuery(const QString& query) {
  QString q = query.trimmed().toLower();
  if (q.startsWith(QLatin1Char('@'))) q.remove(0, 1);
  return q;
}

// The username is compared as stored, so its letters must be lower case to match the lowered
// query.
bool usernameMatches(const QString& normalised, const QString& username) { return username.contains(normalised); }

bool albumMatches(const QString& normalised, const QString& albumName) {
  return albumName.toLower().contains(normalised);
}

bool guestMatches(const QString& normalised) { return QStringLiteral("guest").contains(normalised); }

// insert replaces an earlier entry, so the transfer furthest down the list wins for each peer,
// whatever its updated time. Transfers without a peer and those marked albumOnly are passed over.
QHash<QString, Transfer> lastTransfers(const TransferList& transfers) {
  QHash<QString, Transfer> last;
  for (const auto& t : transfers) {
    if (t.peer && !t.albumOnly) last.insert(*t.peer, t);
  }
  return last;
}

ChatLine sendLine(const AppLocalizations& table, const Transfer& transfer, const QString& prefix,
                  std::optional<Presence> presence) {
  const QString what =
      transfer.files.size() == 1 ? shownName(transfer, transfer.files.first()) : table.fileCount(transfer.files.size());
  const auto state = stateWord(table, transfer.status.phase, transfer.status.heldHoursLeft);
  QString text = prefix + what + kSeparator + state.word;
  // The total must be above zero because wholePercent divides by it. Percentages round down: 1999
  // of 2000 bytes shows 99, and 100 appears only when the bytes are complete.
  if (showsPercent(transfer.status.phase) && transfer.bytesTotal > 0) {
    text += kSeparator + table.percent(wholePercent(transfer.bytesDone, transfer.bytesTotal));
  }
  ChatLine line;
  line.text = text;
  line.tone = state.tone;
  line.presence = presence;
  // The percentage comes after the state word, so it does not shift the range. With no prefix and
  // a 9-character file name, the word starts at 0 + 9 + 3 = 12.
  line.rangeStart = int(prefix.size() + what.size() + kSeparator.size());
  line.rangeLength = int(state.word.size());
  return line;
}

// The order of the checks is the priority: a changed key hides everything else, and a last
// transfer with files hides the plain online or offline text. The server check precedes
// contact.online, so nobody is shown online while the server is offline.
ChatLine chatLine(const AppLocalizations& table, const Contact& contact, const Transfer* last, bool serverOffline) {
  if (contact.status == ContactStatus::keyChanged) {
    return ChatLine{table.keyChanged(contact.username), KivoTone::Failed, std::nullopt};
  }
  if (last && !last->files.isEmpty()) {
    const bool dot = contact.myDevice && contact.online && !serverOffline;
    return sendLine(table, *last, QString(), dot ? std::optional(Presence::online) : std::nullopt);
  }
  if (serverOffline) return ChatLine{table.chatsNoServer(), KivoTone::Muted, Presence::offline};
  if (contact.online) return ChatLine{table.chatsOnline(), KivoTone::Muted, Presence::online};
  return ChatLine{table.chatsOffline(), KivoTone::Muted, Presence::offline};
}

ChatLine guestChatLine(const AppLocalizations& table, const Transfer& last) {
  if (last.files.isEmpty()) return ChatLine{table.chatsNotVerified(), KivoTone::Muted, std::nullopt};
  return sendLine(table, last, table.chatsNotVerified() + kSeparator, std::nullopt);
}

QString rowTime(const AppLocalizations& table, const QDateTime& time, const QDateTime& now) {
  // A time later than now gives a negative difference and so also reads as now.
  if (time.secsTo(now) < 60) return table.chatsNow();
  const QDateTime midnight(now.date(), QTime(0, 0), now.timeSpec());
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  if (time >= midnight) return english.toString(time, QStringLiteral("HH:mm"));
  // 518400 seconds are six days, counted back from today's midnight. On a Wednesday, last Thursday
  // at 00:01 still shows its weekday, while last Wednesday shows a date, so a weekday name never
  // means the same day a week ago.
  if (time.secsTo(midnight) >= 518400) return english.toString(time, QStringLiteral("MMM d"));
  return english.toString(time, QStringLiteral("ddd"));
}

QList<ChatListEntry> buildChatList(const AppLocalizations& table, const ChatListInput& in) {
  const QString query = normaliseQuery(in.query);
  const auto last = lastTransfers(in.transfers);
  const bool full = !in.compact;

  auto listed = [&](const Contact& c) {
    return usernameMatches(query, c.username) && (!in.pickMode || c.status == ContactStatus::connected);
  };
  QList<Contact> devices;
  QList<Contact> people;
  for (const auto& c : in.contacts.contacts) {
    if (!listed(c)) continue;
    (c.myDevice ? devices : people).append(c);
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Contact& a, const Contact& b) { return a.username < b.username; });
  // Latest activity first; equal times fall back to the username, so the order does not depend on
  // the order of the contacts.
  std::stable_sort(people.begin(), people.end(), [&](const Contact& a, const Contact& b) {
    const auto ta = activityOf(a, last);
    const auto tb = activityOf(b, last);
    if (ta != tb) return ta > tb;
    return a.username < b.username;
  });

  // Read from the unfiltered contacts; the new-album row below depends on it.
  const bool hasPerson = !in.contacts.people().isEmpty();

  auto contactRow = [&](const Contact& c) {
    ChatListEntry e;
    e.kind = c.myDevice ? ChatRowKind::device : ChatRowKind::person;
    // The prefix keeps keys of different kinds apart: a contact named guest has the key
    // "contact:guest", not the guest row's "guest".
    e.key = QStringLiteral("contact:") + c.username;
    e.title = QStringLiteral("@") + c.username;
    const auto it = last.constFind(c.username);
    const Transfer* lastOne = it == last.cend() ? nullptr : &*it;
    e.line = chatLine(table, c, lastOne, in.serverOffline);
    if (lastOne) e.time = rowTime(table, lastOne->updated, in.now);
    e.selected = in.compact && c.username == in.selectedPeer;
    e.username = c.username;
    e.myDevice = c.myDevice;
    e.status = c.status;
    return e;
  };
  auto albumRow = [&](const Album& a) {
    ChatListEntry e;
    e.kind = ChatRowKind::album;
    e.key = QStringLiteral("album:") + a.id;
    e.title = a.name;
    const qsizetype files = in.albumFileCount ? in.albumFileCount(a.id) : 0;
    e.line = ChatLine{table.albumSubtitle(table.albumPeople(a.members.size()), table.fileCount(files)),
                      KivoTone::Muted, std::nullopt};
    // An album has no time of its own here, so the time field carries the pinned label.
    if (a.pinned) e.time = table.chatsPinned();
    e.selected = in.compact && a.id == in.selectedAlbum;
    e.albumId = a.id;
    e.pinned = a.pinned;
    return e;
  };

  QList<ChatListEntry> devicesSection;
  QList<ChatListEntry> albumsSection;
  QList<ChatListEntry> peopleSection;
  for (const auto& c : devices) devicesSection.append(contactRow(c));
  // Pinned albums follow the devices in the first section, which therefore appears even without a
  // device. Both groups keep the order of in.albums.
  if (!in.pickMode) {
    for (const auto& a : in.albums) {
      if (!albumMatches(query, a.name)) continue;
      (a.pinned ? devicesSection : albumsSection).append(albumRow(a));
    }
  }
  // Added after the albums, so it closes their section and keeps that section present when there
  // are no albums yet.
  if (!in.pickMode && query.isEmpty() && hasPerson) {
    ChatListEntry e;
    e.kind = ChatRowKind::newAlbum;
    e.key = QStringLiteral("newAlbum");
    e.title = table.chatsNewAlbum();
    albumsSection.append(e);
  }
  for (const auto& c : people) peopleSection.append(contactRow(c));
  if (!in.pickMode && !in.guestTransfers.isEmpty() && guestMatches(query)) {
    // All guest transfers share one row, which shows the last in the list. It is added after the
    // sorted people, so it stays at the bottom however recent it is.
    const Transfer& g = in.guestTransfers.last();
    ChatListEntry e;
    e.kind = ChatRowKind::guest;
    e.key = QStringLiteral("guest");
    e.title = table.chatsGuest();
    e.line = guestChatLine(table, g);
    e.time = rowTime(table, g.updated, in.now);
    e.selected = in.compact && in.selectedPeer == kGuestPeer;
    e.username = kGuestPeer;
    peopleSection.append(e);
  }

  QList<ChatListEntry> out;
  auto addSection = [&](const QString& label, QList<ChatListEntry> rows) {
    if (rows.isEmpty()) return;
    ChatListEntry head;
    head.kind = ChatRowKind::section;
    head.key = QStringLiteral("section:") + label;
    head.title = label;
    // Tight marks the first section that has rows, whichever it is, so the addSection calls must
    // run in display order.
    head.tight = out.isEmpty();
    out.append(head);
    for (qsizetype i = 0; i < rows.size(); ++i) {
      auto& r = rows[i];
      const bool neverDivided = r.kind == ChatRowKind::guest || r.kind == ChatRowKind::newAlbum;
      // The last row of a section gets no divider, and compact mode has none. For people a and b
      // followed by the guest, a and b get one and the guest does not.
      r.divider = full && !neverDivided && i + 1 < rows.size();
      out.append(r);
    }
  };
  addSection(table.chatsMyDevices(), devicesSection);
  addSection(table.chatsAlbums(), albumsSection);
  addSection(table.chatsPeople(), peopleSection);
  return out;
}

}  // namespace kivo::ui::chats
