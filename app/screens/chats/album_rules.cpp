/*
 * Decides what the album menus, sheets and file lists offer and say, through free functions that
 * keep no state between calls. They work from the album, contacts or files passed in, and where
 * the user matters it comes as an optional that may be empty. albumToastText builds on
 * albumErrorText, and albumMenuRows on isAlbumOwner.
 */
#include "app/screens/chats/album_rules.hpp"

#include <QSet>

#include <algorithm>

#include "app/engine/ui_mapping.hpp"
#include "app/l10n/formatters.hpp"
#include "app/state/drafts.hpp"

namespace kivo::ui::chats {

std::optional<QString> albumErrorText(const AppLocalizations& table, const EngineError& error) {
  switch (error.code()) {
    case EngineErrorCode::albumPinLimit:
      return table.albumPinLimit();
    case EngineErrorCode::albumNotAllowed:
      return table.albumNotAllowed();
    case EngineErrorCode::invalidAlbumName:
      return table.albumInvalidName();
    case EngineErrorCode::unknownAlbum:
      return table.albumGone();
    default:
      return std::nullopt;
  }
}

QString albumToastText(const AppLocalizations& table, const EngineError& error) {
  return albumErrorText(table, error).value_or(error.message());
}

// Without a user the answer is false, so the menu then shows the rows of a plain member: no
// rename, and leaving instead of deleting.
bool isAlbumOwner(const Album& album, const std::optional<QString>& user) { return user && album.owner == *user; }

// Without a user the first member is returned, whoever it is. An album with no member besides the
// user gives the owner, who can be the user.
QString addFilesPeer(const Album& album, const std::optional<QString>& user) {
  for (const auto& m : album.members) {
    if (!user || m != *user) return m;
  }
  return album.owner;
}

QList<std::optional<QString>> sendAsNames(const QList<PickedFile>& files) {
  QList<std::optional<QString>> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    const QString name = sendName(f);
    // An empty optional is still appended, so entry i of the result belongs to file i.
    out.append(!f.newStem || name == f.name ? std::nullopt : std::optional(name));
  }
  return out;
}

QList<AlbumMenuRow> albumMenuRows(const AppLocalizations& table, const Album& album,
                                  const std::optional<QString>& user) {
  const bool owner = isAlbumOwner(album, user);
  QList<AlbumMenuRow> rows;
  rows.append({AlbumMenuAction::togglePin, album.pinned ? table.albumUnpin() : table.albumPin(), KivoTone::High});
  if (owner) rows.append({AlbumMenuAction::rename, table.albumRename(), KivoTone::High});
  rows.append({AlbumMenuAction::people, table.chatsPeople(), KivoTone::High});
  rows.append({AlbumMenuAction::leave, owner ? table.albumDeleteForEveryone() : table.albumLeave(), KivoTone::Failed});
  return rows;
}

// Names pass through a set, so someone who is both a contact and a member gets one row; a set has
// no order, hence the sort. With owner bo, members bo and cy, and connected contacts cy and al,
// the rows are bo, al, cy.
QList<AlbumPersonRow> albumPeopleRows(const Album& album, const ContactsState& contacts) {
  QSet<QString> names;
  for (const auto& c : contacts.people()) {
    if (c.status == ContactStatus::connected) names.insert(c.username);
  }
  for (const auto& m : album.members) names.insert(m);
  names.remove(album.owner);
  QStringList sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  QList<AlbumPersonRow> rows{{album.owner, true}};
  for (const auto& n : sorted) rows.append({n, false});
  return rows;
}

QStringList newAlbumCandidates(const ContactsState& contacts) {
  QStringList out;
  for (const auto& c : contacts.people()) {
    if (c.status == ContactStatus::connected) out.append(c.username);
  }
  return out;
}

bool canCreateAlbum(const QString& name) { return !name.trimmed().isEmpty(); }

QStringList toggled(QStringList set, const QString& name) {
  if (!set.removeOne(name)) set.append(name);
  return set;
}

QList<Album> sharedAlbums(const QList<Album>& albums, const std::optional<QString>& user, const QString& username) {
  QList<Album> out;
  if (!user) return out;
  for (const auto& a : albums) {
    if (a.members.contains(*user) && a.members.contains(username)) out.append(a);
  }
  return out;
}

AlbumFileLine albumFileLine(const AppLocalizations& table, const AlbumFile& file) {
  const QString origin = file.sender ? table.albumFileFrom(*file.sender) : table.albumFromYou();
  const FileState state = fileStateOf(file.file.phase, file.file.heldHoursLeft);
  const QString word = fileStateWord(table, state);
  const QString separator = QStringLiteral(" · ");
  // The range is measured from the pieces that build the text, so it follows a change of wording.
  // The separator has 3 characters: an origin of 8 puts the state word at 11.
  return AlbumFileLine{origin + separator + word, int(origin.size() + separator.size()), int(word.size()),
                       fileStateTone(state)};
}

}  // namespace kivo::ui::chats
