#pragma once
// A whole shell over the stand-in desktop services, with the UI's client of its platform
// channel recording the entries and commands the shell sends; exits counts the ends of
// the event loop the shell asks for.

#include <QList>
#include <QObject>

#include <optional>

#include "app/linux/shell.hpp"
#include "app/platform/entries.hpp"
#include "app/platform/kivo_platform.hpp"
#include "fakes.hpp"
#include "kivo-platform-keys/key_store.hpp"

namespace kivo::shell::testing {

struct ShellRig {
  FakeInhibitor inhibitor;
  FakeSleep sleep;
  FakeFiles files;
  FakeFolders folders;
  NoPrompt prompt;
  platform_keys::NoKeyStore store;
  platform_keys::PlatformKeysPlugin keys{store, prompt};
  ShellChannels channels;
  int exits = 0;
  Shell shell{channels, ShellServices{inhibitor, sleep, files, folders, [] { return std::nullopt; }, [this] { ++exits; }},
              keys};
  ui::ChannelKivoPlatform ui{channels.platform.ui()};
  QList<ui::PlatformEntry> entries;
  QList<ui::PlatformCommand> commands;

  ShellRig() {
    QObject::connect(&ui, &ui::KivoPlatform::entries, [this](const ui::PlatformEntry& e) { entries.append(e); });
    QObject::connect(&ui, &ui::KivoPlatform::commands, [this](ui::PlatformCommand c) { commands.append(c); });
  }
};

}  // namespace kivo::shell::testing
