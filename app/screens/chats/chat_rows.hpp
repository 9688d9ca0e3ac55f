#pragma once
// The chats list's rules: the query, each peer's last transfer, the second line of a row
// (chatLine, sendLine, guestChatLine), the short row time, and the list itself as a flat
// sequence of section labels and rows (buildChatList). Plain functions over the engine
// state's values; the list model (chat_list_model.hpp) shows their result.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "app/engine/models.hpp"
#include "app/engine/transfer_list.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/state/shell_state.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui::chats {

// The peer value of the chat of files received from browsers.
inline constexpr QLatin1String kGuestPeer{"#guest"};

// The second line of a row. range: the part of text that names the transfer's state (in
// UTF-16 units); the full form colours only that part in the tone.
struct ChatLine {
  QString text{};
  KivoTone tone = KivoTone::Muted;
  std::optional<Presence> presence{};
  int rangeStart = -1;  // -1: no range
  int rangeLength = 0;

  bool hasRange() const { return rangeStart >= 0; }
  bool operator==(const ChatLine&) const = default;
};

// Trimmed, lower-cased, and one leading "@" dropped.
QString normaliseQuery(const QString& query);
// An empty normalised query matches everything.
bool usernameMatches(const QString& normalised, const QString& username);
bool albumMatches(const QString& normalised, const QString& albumName);
// The word "guest" contains the query.
bool guestMatches(const QString& normalised);

// Each peer's last transfer in list order; album-only transfers and those without a peer
// are passed over.
QHash<QString, Transfer> lastTransfers(const TransferList& transfers);

// The line of a transfer: prefix, what (the one file's shown name or the file count), the state
// word and, while it moves or is paused with a total above zero, the whole percent,
// joined by " · "; the range covers the state word.
ChatLine sendLine(const AppLocalizations& table, const Transfer& transfer, const QString& prefix,
                  std::optional<Presence> presence);
// Key changed: the warning (failed tone). Else with a last transfer holding a file: its
// send line, with the online dot only for an online contact marked as my device. Else
// "Online" or "Offline" with that dot (muted). While the server link is offline nobody's
// presence is known: no online dot, and "No server connection" with the offline dot in
// place of "Online" or "Offline".
ChatLine chatLine(const AppLocalizations& table, const Contact& contact, const Transfer* last,
                  bool serverOffline = false);
// "Not verified · " before the send line of the last guest transfer, or "Not verified"
// alone (muted) when it has no files.
ChatLine guestChatLine(const AppLocalizations& table, const Transfer& last);

// "now" under 60 seconds before now (or later than now); from today's midnight the time
// ("14:05"); 6 days or more before today's midnight month and day ("Dec 3"); else the
// weekday ("Tue").
QString rowTime(const AppLocalizations& table, const QDateTime& time, const QDateTime& now);

enum class ChatRowKind { section, device, person, guest, album, newAlbum };

// One entry of the list: a section label or a row.
struct ChatListEntry {
  ChatRowKind kind = ChatRowKind::section;
  QString key{};    // stable across rebuilds: "section:<label>", "contact:<name>", "album:<id>", "guest", "newAlbum"
  QString title{};  // the label, "@name", the album's name, "Guest", "New album"
  bool tight = false;  // a section label with none above it
  ChatLine line{};
  std::optional<QString> time{};  // a row's time text ("Pinned" for a pinned album)
  bool divider = false;
  bool selected = false;
  // The contact's, the album's.
  QString username{};
  bool myDevice = false;
  ContactStatus status = ContactStatus::connected;
  QString albumId{};
  bool pinned = false;

  bool operator==(const ChatListEntry&) const = default;
};

struct ChatListInput {
  ContactsState contacts{};
  TransferList transfers{};
  QList<Transfer> guestTransfers{};  // guestTransfers() of the list
  QList<Album> albums{};
  // The number of an album's files.
  std::function<qsizetype(const QString& albumId)> albumFileCount{};
  QString query{};
  bool compact = false;
  bool pickMode = false;
  QString selectedPeer{};   // empty: none
  QString selectedAlbum{};  // empty: none
  QDateTime now{};
  bool serverOffline = false;  // the server link is offline
};

// Sections "My devices" (devices by username, then pinned albums), "Albums" (unpinned
// albums, then "New album" while the query is empty and there is a person) and "People"
// (people by activity, newest first, ties by username; then the guest row), each only with
// rows. Pick mode: connected contacts only, no albums, no "New album", no guest row.
QList<ChatListEntry> buildChatList(const AppLocalizations& table, const ChatListInput& input);

}  // namespace kivo::ui::chats
