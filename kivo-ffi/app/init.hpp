#pragma once
// init: the entry of the application. It checks the configuration, keeps one App per
// canonical data directory in the process and either re-attaches the caller to the App
// that runs there (an equal configuration: the new key callbacks take the old ones'
// place) or starts a new one. Whole inits run one at a time.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "kivo-ffi/app/app.hpp"

namespace kivo::app {

struct Attached {
  std::shared_ptr<App> app;
  bool reattached = false;
};

boost::asio::awaitable<AppResult<Attached>> init(KivoConfig config, std::shared_ptr<KeyCallbacks> callbacks,
                                                 AppOptions options = {});

// The server URL and, when one is given and not blank, the relay URL: invalidArgument
// with the URL rule's text.
AppResult<> check_urls(const KivoConfig& config);

// The App running for a canonical data directory, if any.
std::shared_ptr<App> running_app(const std::filesystem::path& canonical);

// Removes every registry entry of the App (its shutdown).
void forget(const App& app);

}  // namespace kivo::app
