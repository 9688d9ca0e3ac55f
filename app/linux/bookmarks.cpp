/*
 * Turns a path into a text token, the base64 of a marker followed by the path in UTF-8, and back
 * again. Both directions give nullopt when nothing exists at the path, so a token stops resolving
 * once its file is moved or deleted.
 */
#include "app/linux/bookmarks.hpp"

#include <QByteArray>
#include <QFileInfo>

namespace kivo::shell {

namespace {
const QByteArray kMagic = QByteArrayLiteral("KVB1");
}  // namespace

std::optional<QString> bookmarkOf(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  return QString::fromLatin1((kMagic + path.toUtf8()).toBase64());
}

std::optional<QString> resolveBookmark(const QString& bookmark) {
  if (bookmark.isEmpty()) return std::nullopt;
  const auto result = QByteArray::fromBase64Encoding(bookmark.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  const QByteArray& decoded = result.decoded;
  // A marker with no path behind it is refused too.
  if (!decoded.startsWith(kMagic) || decoded.size() == kMagic.size()) return std::nullopt;
  const QString path = QString::fromUtf8(decoded.mid(kMagic.size()));
  if (!QFileInfo::exists(path)) return std::nullopt;
  return path;
}

}  // namespace kivo::shell
