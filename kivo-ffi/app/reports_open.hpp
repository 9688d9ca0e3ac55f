#pragma once
// Opening the application's report outbox: "outbox.cbor" in the data directory's
// reports folder, with a sink that posts each report through the application's server
// link at the moment of the send. The sink holds the application only weakly, so the
// outbox never keeps it alive; without an application or a link it answers Retry.
// Opening never fails: a folder that cannot be made gives an outbox in memory only, a
// file that does not decode an empty one (both with a warning, see the core's open).
//
// These are overloads of the core's reports::open, so the application calls
// reports::open(folder, weak_from_this(), blocking).

#include <boost/asio/any_io_executor.hpp>

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>

#include "kivo-core/link/link.hpp"
#include "kivo-core/link/reports/link_sink.hpp"
#include "kivo-core/link/reports/report_queue.hpp"
#include "kivo-core/util/clock.hpp"

namespace kivo::reports {

// The application's current link as the sink finds it: App::link() of a living App.
template <class App>
requires requires(App& a) {
  { a.link() } -> std::convertible_to<std::optional<link::ServerLink>>;
}
CurrentLink current_link_of(std::weak_ptr<App> app) {
  return [app = std::move(app)]() -> std::optional<ReportLink> {
    auto strong = app.lock();
    if (!strong) return std::nullopt;
    std::optional<link::ServerLink> current = strong->link();
    if (!current) return std::nullopt;
    return report_link(*current);
  };
}

// The outbox over `dir` with a sink over `current`.
std::shared_ptr<ReportQueue> open(const std::filesystem::path& dir, CurrentLink current,
                                  boost::asio::any_io_executor blocking,
                                  std::shared_ptr<const WallClock> clock = system_wall_clock());

// The same with the sink over the application itself, held weakly.
template <class App>
std::shared_ptr<ReportQueue> open(const std::filesystem::path& dir, std::weak_ptr<App> app,
                                  boost::asio::any_io_executor blocking,
                                  std::shared_ptr<const WallClock> clock = system_wall_clock()) {
  return open(dir, current_link_of(std::move(app)), std::move(blocking), std::move(clock));
}

}  // namespace kivo::reports
