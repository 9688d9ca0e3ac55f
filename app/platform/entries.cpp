/*
 * Turns the loosely typed maps the shell sends into PickedFile and PlatformEntry values, and tells
 * whether a text is an invite link. The parsers check a field's type before using its value and
 * give nullopt when a required field is unfit. platformEntryFromMap hands each file map to
 * pickedFileFromMap, so shared files and picked files obey the same rules.
 */
#include "app/platform/entries.hpp"

#include <QDebug>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

#include "app/platform/variant_types.hpp"

namespace kivo::ui {

using namespace variants;

std::optional<PickedFile> pickedFileFromMap(const QVariant& value) {
  if (!isMap(value)) return std::nullopt;
  const QVariantMap map = value.toMap();
  const QVariant path = map.value(QStringLiteral("path"));
  if (!isText(path) || path.toString().isEmpty()) return std::nullopt;
  PickedFile file;
  file.path = path.toString();
  const QVariant name = map.value(QStringLiteral("name"));
  // A path "/a/b.txt" without a name gives "b.txt"; a path that ends in "/" gives an empty name.
  if (isText(name) && !name.toString().isEmpty()) {
    file.name = name.toString();
  } else {
    // Without a "/" the whole path: lastIndexOf gives -1.
    file.name = file.path.mid(file.path.lastIndexOf(QLatin1Char('/')) + 1);
  }
  const QVariant size = map.value(QStringLiteral("size"));
  file.size = isInteger(size) ? integerOf(size) : 0;
  return file;
}

std::optional<PlatformEntry> platformEntryFromMap(const QVariant& value) {
  if (!isMap(value)) return std::nullopt;
  const QVariantMap map = value.toMap();
  const QVariant type = map.value(QStringLiteral("type"));
  if (!isText(type)) return std::nullopt;
  if (type.toString() == QLatin1String("invite")) {
    const QVariant link = map.value(QStringLiteral("link"));
    if (!isText(link) || link.toString().isEmpty()) return std::nullopt;
    return InviteLinkEntry{link.toString()};
  }
  if (type.toString() == QLatin1String("files")) {
    const QVariant files = map.value(QStringLiteral("files"));
    if (!isList(files)) return std::nullopt;
    SharedFilesEntry entry;
    // A bad file map is skipped and does not fail the entry: three maps, one of them without a
    // path, give an entry of two files.
    for (const QVariant& f : files.toList())
      if (auto file = pickedFileFromMap(f)) entry.files.append(std::move(*file));
    if (entry.files.isEmpty()) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

namespace {

// The path's segments as a URI parser splits them: one leading "/" dropped, an empty rest
// has none, else the parts between "/" (so a trailing "/" makes an empty last segment).
QStringList uriPathSegments(const QUrl& url) {
  // In the encoded form a slash written as "%2F" stays as it is and cannot split a segment.
  QString path = url.path(QUrl::FullyEncoded);
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (path.isEmpty()) return {};
  return path.split(QLatin1Char('/'));
}

}  // namespace

bool isInviteLink(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QStringList segments = uriPathSegments(url);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  if (scheme == QLatin1String("kivo"))
    return host == QLatin1String("i") && segments.size() == 1 && !segments[0].isEmpty();
  if (scheme == QLatin1String("https"))
    return !host.isEmpty() && segments.size() == 2 && segments[0] == QLatin1String("i") && !segments[1].isEmpty();
  return false;
}

}  // namespace kivo::ui
