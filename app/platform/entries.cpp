#include "app/platform/entries.hpp"

#include <QDebug>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/platform/variant_types.hpp"
#include "app/state/invites.hpp"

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

void PendingShare::open(const QList<PickedFile>& files) {
  if (files.isEmpty()) return;
  if (files_) {
    files_->append(files);
  } else {
    files_ = files;
  }
  Q_EMIT changed();
}

std::optional<QList<PickedFile>> PendingShare::take() {
  auto out = std::exchange(files_, std::nullopt);
  if (out) Q_EMIT changed();
  return out;
}

void openInvite(const QString& link, PendingInvite& pending, const std::function<bool()>& canShow,
                const std::function<void(const QString&)>& show) {
  const QString trimmed = link.trimmed();
  if (trimmed.isEmpty()) return;
  if (canShow && canShow() && show) {
    show(trimmed);
  } else {
    pending.open(trimmed);
  }
}

void routeEntry(const PlatformEntry& entry, const OpenInvite& open, PendingShare& share) {
  if (const auto* invite = std::get_if<InviteLinkEntry>(&entry)) {
    if (isInviteLink(invite->link) && open) open(invite->link);
  } else if (const auto* shared = std::get_if<SharedFilesEntry>(&entry)) {
    share.open(shared->files);
  }
}

EntryRouter::EntryRouter(KivoPlatform& platform, OpenInvite open, PendingShare& share, QObject* parent)
    : QObject(parent), open_(std::move(open)), share_(share) {
  // Listen first: the shell sends every entry after its "takeEntries" answer as a call.
  connect(&platform, &KivoPlatform::entries, this, &EntryRouter::route);
  takeQueued(QPointer<EntryRouter>(this), platform);
}

QCoro::Task<void> EntryRouter::takeQueued(QPointer<EntryRouter> self, KivoPlatform& platform) {
  QList<PlatformEntry> queued;
  try {
    queued = co_await platform.takeEntries();
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: takeEntries failed (" << currentExceptionTypeName() << ")";
    co_return;
  }
  for (const auto& entry : queued) {
    if (!self) co_return;
    self->route(entry);
  }
}

void EntryRouter::route(const PlatformEntry& entry) { routeEntry(entry, open_, share_); }

}  // namespace kivo::ui
