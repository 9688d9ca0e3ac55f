/*
 * Reads machine facts from small system files and packs them into the deviceInfo answer. Each call
 * reads its file afresh, and a file that can't be opened counts as empty, so the methods fall back
 * to an empty text or "Linux" and never report an error.
 */
#include "kivo-platform-keys/device_facts.hpp"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include "kivo-platform-keys/answers.hpp"

namespace kivo::platform_keys {

namespace {

// The path must have no leading slash: QDir::filePath returns an absolute path unchanged, which
// would bypass root. At most 64 KiB is read.
QByteArray readSmall(const QString& root, const char* path) {
  QFile f(QDir(root).filePath(QLatin1String(path)));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(64 * 1024);
}

// Bytes without a line break are taken whole; "abc\ndef" gives "abc".
QString firstLine(const QByteArray& bytes) {
  const qsizetype end = bytes.indexOf('\n');
  return QString::fromUtf8(end < 0 ? bytes : bytes.left(end)).trimmed();
}

// A value of os-release: the text after "KEY=", without its quotes and backslash escapes.
QString osReleaseValue(const QByteArray& text, const QByteArray& key) {
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    // The '=' belongs to the match, so asking for VERSION doesn't stop at a VERSION_ID line. The
    // first matching line decides.
    if (!line.startsWith(key + '=')) continue;
    QByteArray v = line.mid(key.size() + 1);
    // The size test keeps a lone quote from counting as both its opening and its closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.mid(1, v.size() - 2);
    QByteArray out;
    for (qsizetype i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept, so \" becomes a plain quote; a
      // backslash at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.append(v[i]);
    }
    return QString::fromUtf8(out).trimmed();
  }
  return {};
}

}  // namespace

QString DeviceFacts::stableId() const { return firstLine(readSmall(root, "etc/machine-id")); }

QString DeviceFacts::model() const { return firstLine(readSmall(root, "sys/class/dmi/id/product_name")); }

QString DeviceFacts::osVersion() const {
  QByteArray text = readSmall(root, "etc/os-release");
  // The second file is a substitute for an empty or unreadable first one, not for single keys
  // missing in it.
  if (text.isEmpty()) text = readSmall(root, "usr/lib/os-release");
  const QString name = osReleaseValue(text, "NAME");
  const QString version = osReleaseValue(text, "VERSION_ID");
  if (!name.isEmpty()) return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
  const QString pretty = osReleaseValue(text, "PRETTY_NAME");
  return pretty.isEmpty() ? QStringLiteral("Linux") : pretty;
}

QString DeviceFacts::name() const {
  const QString host = (hostName ? hostName() : QSysInfo::machineHostName()).trimmed();
  return host.isEmpty() ? QStringLiteral("Linux") : host;
}

QVariantMap deviceInfoAnswer(const DeviceFacts& facts, bool biometrics) {
  QVariantMap out = status(QStringLiteral("ok"));
  out.insert(QStringLiteral("name"), facts.name());
  out.insert(QStringLiteral("biometrics"), biometrics);
  out.insert(QStringLiteral("platform"), QStringLiteral("linux"));
  out.insert(QStringLiteral("stableId"), facts.stableId());
  out.insert(QStringLiteral("model"), facts.model());
  out.insert(QStringLiteral("osVersion"), facts.osVersion());
  return out;
}

}  // namespace kivo::platform_keys
