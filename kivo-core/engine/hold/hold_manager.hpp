#pragma once
// The hold manager and the examine of held files, and the hold sync. The manager is the
// engine's one long-lived task for held transfers: it owns the runtime's Inbox, starts an
// examine per hold_ready event, hands final states to the sends, tells the transfers of
// the link's connect and of presence changes, and starts a sync on its tick and on every
// connect. Examine checks one held file (sender, certificate, header) and attaches it to
// an incoming transfer, keeps it for the rest of its send, or refuses it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-proto/api/holds.hpp"

namespace kivo::engine {

// The line of every refused held file.
inline constexpr std::string_view kHeldFileRefused = "held file refused";

// The manager task body, started once by the engine's start with the runtime's inbox.
boost::asio::awaitable<void> manager(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                                     hold::Inbox inbox);

// Examines the hold when it is ready and addressed to this device; nothing otherwise.
boost::asio::awaitable<void> inspect(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                                     api::HoldStatus status);
// Decides about one held file, once per engine run unless it ended without a decision.
boost::asio::awaitable<void> examine(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                                     api::HoldStatus status);

// Starts a sync unless one runs (a request meanwhile is dropped, not queued).
void spawn_sync(const std::shared_ptr<Inner>& engine, const std::shared_ptr<hold::Runtime>& runtime);
// The receiver pass (every listed hold to inspect, one at a time), then the sender pass
// (final states to the sends, uploads nothing owns to the delete queue).
boost::asio::awaitable<void> sync(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime);

// The sync tick's period: the interval, but at least one second.
std::chrono::milliseconds sync_period(const HoldLimits& limits);

}  // namespace kivo::engine
