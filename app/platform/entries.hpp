#pragma once
// What the shell hands the app from outside: invite links the system opens with it and
// files shared into it. The shell sends each entry as a map; fromMap-style parsers turn
// them into values (anything malformed gives none). Their routing is state/entry_router.

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <variant>

#include "app/platform/picked_file.hpp"

namespace kivo::ui {

struct InviteLinkEntry {
  QString link{};
  bool operator==(const InviteLinkEntry&) const = default;
};

struct SharedFilesEntry {
  QList<PickedFile> files{};
  bool operator==(const SharedFilesEntry&) const = default;
};

using PlatformEntry = std::variant<InviteLinkEntry, SharedFilesEntry>;

// {"type": "invite", "link": non-empty text} or {"type": "files", "files": list of file
// maps, at least one of them good}; none otherwise.
std::optional<PlatformEntry> platformEntryFromMap(const QVariant& value);

// {"path": non-empty text, "name"?: text, "size"?: integer}. A missing or empty name is the
// part of the path after its last "/"; a size that is not an integer is 0. None without a
// path.
std::optional<PickedFile> pickedFileFromMap(const QVariant& value);

// kivo://i/<code> (exactly one non-empty segment), or https://<any host>/i/<code>; the text
// is trimmed first, scheme and host compare without case, query and fragment are ignored.
bool isInviteLink(const QString& text);

}  // namespace kivo::ui
