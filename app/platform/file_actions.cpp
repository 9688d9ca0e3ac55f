/*
 * Carries out open, reveal and share on a saved file, through the desktop's URL opener or the
 * shell. Open (off the desktop) and share go through KivoPlatform, while reveal calls its channel
 * directly, sees the raw ChannelReply and can therefore report why it failed.
 */
#include "app/platform/file_actions.hpp"

#include <QDesktopServices>
#include <QVariantMap>

#include <utility>
#include <variant>

#include "app/platform/kivo_platform.hpp"

namespace kivo::ui {

// The base class is built before the members, so the text is made from code and message before
// they are moved away.
RevealFailed::RevealFailed(QString code, QString message)
    : std::runtime_error(code.isEmpty() ? std::string("reveal is not implemented")
                                        : QStringLiteral("reveal failed (%1): %2").arg(code, message).toStdString()),
      code_(std::move(code)),
      message_(std::move(message)) {}

bool openWithDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

PlatformFileActions::PlatformFileActions(bool desktop, KivoPlatform& platform, MethodChannel& fileActions,
                                         PublishedLookup lookup, UrlOpener opener)
    : desktop_(desktop),
      platform_(platform),
      fileActions_(fileActions),
      lookup_(std::move(lookup)),
      opener_(std::move(opener)) {}

std::optional<QString> PlatformFileActions::publishedUri(const QString& path) const {
  // Calling an empty std::function throws bad_function_call, hence the test first.
  return lookup_ ? lookup_(path) : std::nullopt;
}

QCoro::Task<bool> PlatformFileActions::open(QString path) {
  // Without an opener the result is false and nothing is tried.
  if (desktop_) co_return opener_&& opener_(QUrl::fromLocalFile(path));
  co_return co_await platform_.openFile(path, publishedUri(path));
}

QCoro::Task<void> PlatformFileActions::reveal(QString path) {
  MethodChannel& channel = fileActions_;
  QVariantMap arguments{{QStringLiteral("path"), path}};
  // Nothing after this await touches a member, only the local reply.
  const ChannelReply reply = co_await channel.invokeMethod(QStringLiteral("reveal"), std::move(arguments));
  if (std::holds_alternative<ChannelNotImplemented>(reply)) throw RevealFailed({}, {});
  if (const auto* error = std::get_if<ChannelPlatformError>(&reply)) throw RevealFailed(error->code, error->message);
}

QCoro::Task<void> PlatformFileActions::share(QString path) { co_await platform_.shareFile(path, publishedUri(path)); }

}  // namespace kivo::ui
