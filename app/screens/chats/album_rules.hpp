#pragma once
// The album screens' rules: the album error texts, whom "Add files" sends to, the menu's
// rows, the rows of the people sheet and the new-album sheet, the albums shared with a
// person, and the status line of an album file. Who may do what is the core's to decide;
// these only choose what is offered.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/platform/picked_file.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui::chats {

// The fixed text of albumPinLimit, albumNotAllowed, invalidAlbumName and unknownAlbum;
// none for any other code.
std::optional<QString> albumErrorText(const AppLocalizations& table, const EngineError& error);
// What a failed album call toasts: the fixed text, else the core's message unchanged.
QString albumToastText(const AppLocalizations& table, const EngineError& error);

// The album's owner is the user.
bool isAlbumOwner(const Album& album, const std::optional<QString>& user);
// The first member who is not the user; the owner when there is none.
QString addFilesPeer(const Album& album, const std::optional<QString>& user);
// Per file: none when it keeps its own name, else the name to send it under.
QList<std::optional<QString>> sendAsNames(const QList<PickedFile>& files);

enum class AlbumMenuAction { togglePin, rename, people, leave };

struct AlbumMenuRow {
  AlbumMenuAction action = AlbumMenuAction::togglePin;
  QString title{};
  KivoTone tone = KivoTone::High;
  bool operator==(const AlbumMenuRow&) const = default;
};

// "Pin"/"Unpin", "Rename" (owner only), "People", then "Delete for everyone" (owner) or
// "Leave album".
QList<AlbumMenuRow> albumMenuRows(const AppLocalizations& table, const Album& album, const std::optional<QString>& user);

struct AlbumPersonRow {
  QString username{};
  bool owner = false;  // the owner's row: always ticked, a tap does nothing
  bool operator==(const AlbumPersonRow&) const = default;
};

// The owner first, then the connected people together with the members, less the owner,
// without duplicates, in plain text order. Contacts marked as my device are offered only
// when they are members already.
QList<AlbumPersonRow> albumPeopleRows(const Album& album, const ContactsState& contacts);

// The new album's candidates: the connected people (not my devices), in list order.
QStringList newAlbumCandidates(const ContactsState& contacts);
// "Create" is enabled: the name trimmed is not empty.
bool canCreateAlbum(const QString& name);
// The set with name removed when present, else added at the end.
QStringList toggled(QStringList set, const QString& name);

// The albums, in list order, whose members hold both the user and username; none without
// a user.
QList<Album> sharedAlbums(const QList<Album>& albums, const std::optional<QString>& user, const QString& username);

// An album file's status line: the origin ("from you", "from @name"), " · ", then the
// state word in its tone (the range).
struct AlbumFileLine {
  QString text{};
  int rangeStart = 0;
  int rangeLength = 0;
  KivoTone tone = KivoTone::Muted;
  bool operator==(const AlbumFileLine&) const = default;
};
AlbumFileLine albumFileLine(const AppLocalizations& table, const AlbumFile& file);

}  // namespace kivo::ui::chats
