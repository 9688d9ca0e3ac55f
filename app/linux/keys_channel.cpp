/*
 * Bridges the plug-in's callback to the channel's coroutine reply through a LaterReply.
 */
#include "app/linux/keys_channel.hpp"

#include <utility>
#include <variant>

#include "app/linux/channel_calls.hpp"

namespace kivo::shell {

namespace {
// Takes the reply by value, so the coroutine's frame keeps the shared state. If the plug-in
// answered before this starts, the value is already there and nothing suspends.
QCoro::Task<ui::ChannelReply> await(LaterReply reply) { co_return co_await reply; }
}  // namespace

KeysChannel::KeysChannel(ui::MethodChannel& channel, platform_keys::PlatformKeysPlugin& plugin) : channel_(channel) {
  channel_.setMethodCallHandler([&plugin](QString method, QVariant arguments) {
    LaterReply reply;
    plugin.handle(method, arguments, [answer = reply.callback()](platform_keys::PluginReply r) {
      if (const auto* map = std::get_if<QVariantMap>(&r)) {
        answer(QVariant(*map));
      } else {
        answer(ui::ChannelNotImplemented{});
      }
    });
    return await(std::move(reply));
  });
}

KeysChannel::~KeysChannel() { channel_.setMethodCallHandler({}); }

}  // namespace kivo::shell
