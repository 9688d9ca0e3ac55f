/*
 * Brings up or finds the App for a data directory, using two locks with different jobs. The async
 * init lock is held across the awaits of a whole init, while the registry's plain mutex covers
 * only short map accesses and is never held over a co_await. The configuration is checked before
 * either lock is taken or the disk touched.
 */
#include "kivo-ffi/app/init.hpp"

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "kivo-core/link/url.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::app {

namespace fs = std::filesystem;
using Code = KivoErrorCode;

namespace {

// Keyed by the canonical path's string. The shared_ptr keeps an App alive until forget removes it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<App>> apps;
};

// Allocated once and never deleted, so it stays usable while other static objects are destroyed at
// exit.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

async::Mutex& init_lock() {
  static auto* m = new async::Mutex();
  return *m;
}

KivoError invalid(std::string text) { return KivoError::make(Code::InvalidArgument, std::move(text)); }

}  // namespace

// The server URL is judged first, and the first failure is the one reported. A relay URL of only
// spaces trims to empty and passes as if none were given.
AppResult<> check_urls(const KivoConfig& config) {
  if (auto ok = link::check_url(trim_white_space(config.server_url), false); !ok) {
    return std::unexpected(invalid(ok.error().message));
  }
  if (config.relay_url) {
    const auto relay = trim_white_space(*config.relay_url);
    if (!relay.empty()) {
      if (auto ok = link::check_url(relay, true); !ok) return std::unexpected(invalid(ok.error().message));
    }
  }
  return {};
}

std::shared_ptr<App> running_app(const fs::path& canonical) {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  auto it = r.apps.find(canonical.string());
  return it == r.apps.end() ? nullptr : it->second;
}

void forget(const App& app) {
  auto& r = registry();
  // Declared before the lock guard, so it is destroyed after it: an App whose last reference is
  // here ends with the mutex already free.
  std::vector<std::shared_ptr<App>> gone;  // released outside the lock
  std::lock_guard lk(r.mutex);
  // Matches by object identity, not path, so an App that has since replaced this one stays
  // registered.
  std::erase_if(r.apps, [&](auto& entry) {
    if (entry.second.get() != &app) return false;
    gone.push_back(std::move(entry.second));
    return true;
  });
}

boost::asio::awaitable<AppResult<Attached>> init(KivoConfig config, std::shared_ptr<KeyCallbacks> callbacks,
                                                 AppOptions options) {
  if (trim_white_space(config.server_url).empty() || trim_white_space(config.data_dir).empty()) {
    co_return std::unexpected(invalid("server_url and data_dir are required"));
  }
  if (trim_white_space(config.save_dir).empty()) co_return std::unexpected(invalid("save_dir is required"));
  if (auto urls = check_urls(config); !urls) co_return std::unexpected(std::move(urls.error()));
  if (!callbacks) {
    co_return std::unexpected(
        KivoError::make(Code::InsecureKeysDisabled, "software keys are not available in this build"));
  }

  // Held until the function returns, App::start included. A second init for the same directory
  // therefore waits, then finds the App registered instead of starting another.
  auto guard = co_await init_lock().lock();
  std::error_code ec;
  // A directory made here is private, as the App's own folders are.
  const bool made = fs::create_directories(config.data_dir, ec);
  if (ec) co_return std::unexpected(storage(IoError::os(ec.value())));
  // create_directories returns true only if it made the directory; one that already existed keeps
  // its permissions.
  if (made) {
    fs::permissions(config.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) co_return std::unexpected(storage(IoError::os(ec.value())));
  }
  // Must follow the creation, since canonical fails on a missing path. It resolves links and dots,
  // so different spellings of one directory share a key.
  const fs::path canonical = fs::canonical(config.data_dir, ec);
  if (ec) co_return std::unexpected(storage(IoError::os(ec.value())));

  if (auto running = running_app(canonical)) {
    if (!running->reattach(config, std::move(callbacks))) {
      co_return std::unexpected(KivoError::make(
          Code::ConfigMismatch, "an engine with another configuration runs for this data directory; shut it down first"));
    }
    log::info("re-attached to the running engine");
    co_return Attached{std::move(running), true};
  }

  auto started = co_await App::start(std::move(config), canonical, std::move(callbacks), std::move(options));
  if (!started) co_return std::unexpected(std::move(started.error()));
  {
    auto& r = registry();
    // As in forget, declared ahead of the guard so that a displaced App is released after
    // unlocking.
    std::shared_ptr<App> replaced;
    std::lock_guard lk(r.mutex);
    auto& slot = r.apps[canonical.string()];
    replaced = std::exchange(slot, *started);
  }
  co_return Attached{std::move(*started), false};
}

}  // namespace kivo::app
