#pragma once
// Stand-ins for the desktop services, for the shell's tests without D-Bus or dialogs.

#include <QStringList>

#include <functional>
#include <optional>

#include "app/linux/system_services.hpp"
#include "kivo-platform-keys/authenticator.hpp"

namespace kivo::shell::testing {

struct FakeInhibitor final : SleepInhibitor {
  bool on = false;
  int holds = 0;
  int releases = 0;
  QString reason;
  void hold(const QString& r) override {
    on = true;
    ++holds;
    reason = r;
  }
  void release() override {
    on = false;
    ++releases;
  }
  bool held() const override { return on; }
};

struct FakeSleep final : SleepWatcher {
  void wake() { Q_EMIT woke(); }
};

struct FakeFiles final : FileManager {
  QStringList revealed;
  void reveal(const QString& path) override { revealed.append(path); }
};

// Keeps the chooser's callback for the test to answer, and where it was shown.
struct FakeFolders final : FolderChooser {
  std::function<void(std::optional<QString>)> pending;
  QWidget* parent = nullptr;
  int shown = 0;
  void choose(QWidget* p, std::function<void(std::optional<QString>)> done) override {
    parent = p;
    ++shown;
    pending = std::move(done);
  }
};

struct NoPrompt final : platform_keys::Authenticator {
  std::optional<QVariantMap> unavailable() override { return std::nullopt; }
  void prompt(const platform_keys::PromptRequest&, platform_keys::PromptDone done) override { pending = std::move(done); }
  bool biometrics() const override { return false; }
  platform_keys::PromptDone pending;
};

}  // namespace kivo::shell::testing
