#pragma once
// Bookmarks of files and folders: the standard base64 of "KVB1" followed by the path's
// UTF-8 bytes. A bookmark resolves to its path while that path exists. (Nothing is
// granted: an unconfined process reads whatever its user may.)

#include <QString>

#include <optional>

namespace kivo::shell {

// None for an empty path or one that does not exist.
std::optional<QString> bookmarkOf(const QString& path);

// None for text that is not base64, not a bookmark, or names a path that is gone.
std::optional<QString> resolveBookmark(const QString& bookmark);

}  // namespace kivo::shell
