#pragma once
// The platform-keys plug-in served on the shell's end of its channel: each call goes to the
// plug-in's handler and its reply (an answer map or "not implemented") comes back later on
// the UI thread.

#include "app/platform/method_channel.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"

namespace kivo::shell {

class KeysChannel {
 public:
  // The channel and the plug-in outlive this object.
  KeysChannel(ui::MethodChannel& channel, platform_keys::PlatformKeysPlugin& plugin);
  ~KeysChannel();
  KeysChannel(const KeysChannel&) = delete;
  KeysChannel& operator=(const KeysChannel&) = delete;

 private:
  ui::MethodChannel& channel_;
};

}  // namespace kivo::shell
