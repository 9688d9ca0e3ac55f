/*
 * Carries messages both ways between the shell and the UI. Calls from the UI arrive in handle(),
 * which answers at once except for the folder dialog. Towards the UI, entries wait in pending_
 * until the first takeEntries, while commands are sent straight away. The UI's background status
 * drives the tray menu and the sleep inhibitor together.
 */
#include "app/linux/platform_channel.hpp"

#include <QStandardPaths>

#include <utility>

#include "app/linux/bookmarks.hpp"
#include "app/linux/channel_calls.hpp"
#include "app/platform/variant_types.hpp"

namespace kivo::shell {

using namespace ui::variants;

namespace {

QCoro::Task<ui::ChannelReply> now(ui::ChannelReply reply) { co_return reply; }

// None becomes a null QVariant, the UI's null, rather than an empty text.
QVariant nullable(const std::optional<QString>& text) { return text ? QVariant(*text) : QVariant(); }

// The entry under key when it is a text, else empty.
QString textOf(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  return isText(v) ? v.toString() : QString();
}

}  // namespace

std::optional<QString> xdgDownloadsDir() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

PlatformChannel::PlatformChannel(ui::MethodChannel& channel, StatusMenu& menu, PlatformServices services,
                                 QObject* parent)
    : QObject(parent), channel_(channel), menu_(menu), services_(std::move(services)) {
  // The handler holds this, so the destructor has to take it off the channel.
  channel_.setMethodCallHandler([this](QString method, QVariant arguments) { return handle(method, arguments); });
  connect(&services_.sleep, &SleepWatcher::woke, this, [this] { sendCommand(QStringLiteral("wake")); });
}

PlatformChannel::~PlatformChannel() { channel_.setMethodCallHandler({}); }

void PlatformChannel::deliver(QVariantMap entry) {
  if (uiReady_) {
    sendToUi(channel_, QStringLiteral("entry"), entry);
  } else {
    pending_.append(std::move(entry));
  }
}

void PlatformChannel::sendCommand(const QString& command) { sendToUi(channel_, QStringLiteral("command"), command); }

QCoro::Task<ui::ChannelReply> PlatformChannel::handle(QString method, QVariant arguments) {
  const QVariantMap args = isMap(arguments) ? arguments.toMap() : QVariantMap{};
  if (method == QLatin1String("takeEntries")) {
    // From here on deliver() sends directly. Entries that came earlier leave in this answer, in
    // order, and the exchange empties the queue so that a second takeEntries does not repeat them.
    uiReady_ = true;
    QVariantList out;
    for (const QVariantMap& e : std::exchange(pending_, {})) out.append(e);
    return now(QVariant(out));
  }
  if (method == QLatin1String("setBackground")) {
    applyBackground(args);
    return now(QVariant());
  }
  if (method == QLatin1String("downloadsDir")) {
    return now(nullable(services_.downloads ? services_.downloads() : std::nullopt));
  }
  // A missing or non-text path reads as empty, for which bookmarkOf gives none, so the answer is
  // null and not an error.
  if (method == QLatin1String("bookmark")) return now(nullable(bookmarkOf(textOf(args, "path"))));
  if (method == QLatin1String("resolveBookmark")) return now(nullable(resolveBookmark(textOf(args, "bookmark"))));
  if (method == QLatin1String("chooseFolder")) {
    LaterReply reply;
    auto answer = reply.callback();
    // A hidden or destroyed window is no parent for the dialog, which then opens on its own.
    QWidget* over = window_ && window_->isVisible() ? window_.data() : nullptr;
    services_.folders.choose(over, [answer](std::optional<QString> path) {
      // A folder that yields no bookmark, such as one removed since it was chosen, is answered
      // like a cancelled dialog: null.
      const auto bookmark = path ? bookmarkOf(*path) : std::nullopt;
      if (!bookmark) {
        answer(QVariant());
        return;
      }
      answer(QVariant(QVariantMap{{QStringLiteral("path"), *path}, {QStringLiteral("bookmark"), *bookmark}}));
    });
    // The reply is a parameter, not a capture: parameters live in the coroutine's frame, whereas
    // this temporary lambda is gone before the answer comes.
    return [](LaterReply r) -> QCoro::Task<ui::ChannelReply> { co_return co_await r; }(std::move(reply));
  }
  return now(ui::ChannelNotImplemented{});
}

void PlatformChannel::applyBackground(const QVariantMap& status) {
  const QVariant activeValue = status.value(QStringLiteral("active"));
  // Missing or not a bool counts as inactive, so a malformed status releases the inhibitor rather
  // than holding it.
  const bool active = isBool(activeValue) && activeValue.toBool();
  menu_.setTitle(StatusMenu::Item::open, textOf(status, "openLabel"));
  menu_.setTitle(StatusMenu::Item::pauseAll, textOf(status, "pauseAllLabel"));
  menu_.setTitle(StatusMenu::Item::quit, textOf(status, "quitLabel"));
  menu_.setPauseEnabled(active);
  menu_.setStatusTitle(active ? textOf(status, "menuTitle") : QString());
  // Acts only on a change: repeated active statuses send no new request, and the first inactive
  // one releases.
  if (active && !services_.inhibitor.held()) {
    services_.inhibitor.hold(kKeepAwakeReason);
  } else if (!active && services_.inhibitor.held()) {
    services_.inhibitor.release();
  }
}

}  // namespace kivo::shell
