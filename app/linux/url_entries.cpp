/*
 * Sorts URL texts by scheme into maps for the UI. openedEntries() offers each text to
 * inviteEntryOf() first and to sharedFileOf() only when that declines; a text both decline leaves
 * no trace.
 */
#include "app/linux/url_entries.hpp"

#include <QFileInfo>
#include <QUrl>
#include <QVariantList>

namespace kivo::shell {

QString schemeOf(const QString& text) {
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  // Covers both a missing colon (-1) and a leading one (0).
  if (colon <= 0) return {};
  for (qsizetype i = 0; i < colon; ++i) {
    const QChar c = text[i];
    const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    const bool other = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
                       c == QLatin1Char('-') || c == QLatin1Char('.');
    // Digits and signs count only after the first letter: "a1:x" gives "a1", "1a:x" gives nothing.
    if (!letter && (i == 0 || !other)) return {};
  }
  return text.left(colon);
}

std::optional<QVariantMap> inviteEntryOf(const QString& url) {
  const QString scheme = schemeOf(url);
  if (scheme != QLatin1String("kivo") && scheme != QLatin1String("https")) return std::nullopt;
  return QVariantMap{{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), url}};
}

std::optional<QVariantMap> sharedFileOf(const QString& url) {
  if (schemeOf(url) != QLatin1String("file")) return std::nullopt;
  const QUrl parsed(url);
  if (!parsed.isLocalFile()) return std::nullopt;
  const QFileInfo info(parsed.toLocalFile());
  if (!info.isFile()) return std::nullopt;
  return QVariantMap{{QStringLiteral("path"), info.absoluteFilePath()},
                     {QStringLiteral("name"), info.fileName()},
                     {QStringLiteral("size"), info.size()}};
}

QList<QVariantMap> openedEntries(const QStringList& urls) {
  QList<QVariantMap> out;
  QVariantList files;
  for (const QString& url : urls) {
    if (auto entry = inviteEntryOf(url)) {
      out.append(std::move(*entry));
    } else if (auto file = sharedFileOf(url)) {
      files.append(std::move(*file));
    }
  }
  // Files are gathered into one entry at the end: file a, an https link, file b give the invite,
  // then one entry holding a and b.
  if (!files.isEmpty()) out.append(QVariantMap{{QStringLiteral("type"), QStringLiteral("files")}, {QStringLiteral("files"), files}});
  return out;
}

}  // namespace kivo::shell
