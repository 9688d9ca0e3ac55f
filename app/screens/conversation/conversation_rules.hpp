#pragma once
// The conversation's rules: whom the screen can send to and what its header says, the
// timeline's entries (a day pill where a transfer's local day differs from the one before,
// then one entry per file), the day pill's text, which actions a file bubble offers, and
// when a send asks before it uses mobile data.

#include <QDate>
#include <QList>
#include <QString>

#include <optional>

#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/state/drafts.hpp"
#include "app/state/pending_sends.hpp"

namespace kivo::ui::conversation {

// The peer value of the files received from browsers.
inline constexpr QLatin1String kGuestPeer{"#guest"};
// The guest conversation shows at most this many of the live transfers from guests.
inline constexpr int kGuestTransfers = 10;
// A metered send of more than this many bytes asks first.
inline constexpr qint64 kMeteredAskAbove = 100'000'000;

struct Reachability {
  bool connected = false;    // a contact with status connected
  bool keyChanged = false;   // a contact whose key changed
  bool linkOffline = false;  // the server link is offline
  bool online = false;       // not offline and the contact is online
  TransferRoute liveRoute = TransferRoute::unknown;

  bool operator==(const Reachability&) const = default;
};

// The route of the newest transfer that is live and not finished; unknown when none is.
TransferRoute liveRouteOf(const QList<Transfer>& transfers);
Reachability reachabilityOf(const std::optional<Contact>& contact, const LinkInfo& link,
                            const QList<Transfer>& transfers);

enum class HeaderDot { online, relayed, offline };

struct Header {
  QString title;   // "Guest" or "@" and the username
  QString status;  // "Not verified · Direct", "Relayed", "Direct", "No server connection" or "Offline"
  HeaderDot dot = HeaderDot::offline;

  bool operator==(const Header&) const = default;
};
Header headerOf(const QString& peer, const Reachability& reach, const AppLocalizations& table);

// The live transfers from guests, the last kGuestTransfers of them, in list order.
QList<Transfer> guestTransfersOf(const QList<Transfer>& transfers);

// A day pill (a local calendar day) or one file of a transfer.
struct Entry {
  QDate day{};  // set for a day pill only
  QString transferId{};
  int fileIndex = -1;

  bool isDay() const { return day.isValid(); }
  // "day:<ISO date>" or "<id>/<index>".
  QString key() const;
  bool operator==(const Entry&) const = default;
};

QList<Entry> entriesOf(const QList<Transfer>& transfers);

// "Today", "Yesterday" (today's date one day back, across months and years), else
// "EEE d MMM" in today's year and "EEE d MMM y" otherwise, in English.
QString dayLabel(QDate day, QDate today, const AppLocalizations& table);

// What a file bubble is given, for file index of a transfer.
struct TileActions {
  bool moving = false;  // sending or receiving
  bool last = false;
  bool pause = false;
  bool resume = false;
  bool sendAgain = false;
  bool retry = false;
  bool downloadNow = false;

  bool operator==(const TileActions&) const = default;
};
TileActions tileActionsOf(const Transfer& t, int fileIndex);

// The metered send asks first when its total is above kMeteredAskAbove.
bool asksBeforeSending(bool metered, qint64 totalBytes);

// The waiting send of a draft queued for Wi-Fi.
PendingSend pendingSendOf(const QString& peer, const Draft& draft, const QDateTime& at);

}  // namespace kivo::ui::conversation
