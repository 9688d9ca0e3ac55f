#pragma once
// The desktop app as the executable kivo runs it: hands the URLs on the command line to
// the running instance and ends when there is one; otherwise sets up the shell (every
// channel handler before the UI loads), shows the window and the tray icon, runs the UI
// inside the window and returns the event loop's exit code.
//
// Another executable runs the very same app through the hooks: its own build settings, the
// password prompt's check, and a call once the UI is up, before the event loop runs. The
// executable imports the QML plug-ins Kivo.Root, Kivo.Lock and Kivo.Theme
// (Q_IMPORT_QML_PLUGIN) itself.

#include <functional>
#include <optional>

#include "app/boot/engine_start.hpp"
#include "kivo-platform-keys/password_prompt.hpp"

namespace kivo::ui {
class KivoApp;
}

namespace kivo::shell {

class FilesDialog;
class Shell;

// What runs the app, once the UI is up.
struct DesktopApp {
  ui::KivoApp& app;
  Shell& shell;
  FilesDialog& files;
};

struct DesktopHooks {
  // The server the app uses; none: the build's (BuildSettings::ofThisBuild).
  std::optional<ui::BuildSettings> build{};
  // The core library (absolute path); none: libkivo_ffi.so beside the executable.
  std::optional<QString> libraryPath{};
  // The password prompt's check; none: PAM under "kivo".
  platform_keys::PasswordCheck passwordCheck{};
  // Called once with the app, the shell and the files dialog after the window shows the UI.
  std::function<void(DesktopApp)> started{};
};

int runDesktopApp(int argc, char** argv, DesktopHooks hooks = {});

}  // namespace kivo::shell
