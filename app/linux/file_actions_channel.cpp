/*
 * Checks the one supported call and passes its path to the file manager; each answer is ready at
 * once.
 */
#include "app/linux/file_actions_channel.hpp"

#include <QVariantMap>

#include "app/platform/variant_types.hpp"

namespace kivo::shell {

namespace {
QCoro::Task<ui::ChannelReply> answer(ui::ChannelReply reply) { co_return reply; }
}  // namespace

FileActionsChannel::FileActionsChannel(ui::MethodChannel& channel, FileManager& files) : channel_(channel) {
  channel_.setMethodCallHandler([&files](QString method, QVariant arguments) {
    if (method != QLatin1String("reveal")) return answer(ui::ChannelNotImplemented{});
    // Arguments that are not a map give a null value, which fails the text check below just like a
    // missing path.
    const QVariant path = ui::variants::isMap(arguments) ? arguments.toMap().value(QStringLiteral("path")) : QVariant();
    if (!ui::variants::isText(path) || path.toString().isEmpty()) {
      return answer(ui::ChannelPlatformError{QStringLiteral("bad_arguments"), QStringLiteral("path missing"), {}});
    }
    // The null answer means the request was passed on, not that the file is already on screen.
    files.reveal(path.toString());
    return answer(QVariant());
  });
}

FileActionsChannel::~FileActionsChannel() { channel_.setMethodCallHandler({}); }

}  // namespace kivo::shell
