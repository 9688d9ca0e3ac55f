#pragma once
// Guest receive in the application object: the times a link runs with, the views of the
// link and of a waiting batch, and the task that turns a link's notices into the view
// model's. `App::guest_start`, `guest_stop`, `guest_running` and `guest_batch` are in
// guest_control.cpp with these.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-ffi/app/types/guest.hpp"

namespace kivo::app {

class App;

// The durations of a started link and how often its interface is looked at again; only
// tests change them.
struct GuestTiming {
  std::chrono::milliseconds window{std::chrono::seconds(900)};
  std::chrono::milliseconds waiting_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds stall_limit{std::chrono::seconds(1800)};
  std::chrono::milliseconds quiet_after{std::chrono::seconds(10)};
  std::chrono::milliseconds linger{std::chrono::seconds(15)};
  std::chrono::milliseconds sweep_period{std::chrono::seconds(1)};
  std::chrono::milliseconds watch_tick{std::chrono::seconds(5)};
};

// Whole seconds of a time left, capped at the largest u32; zero when none is left.
std::uint32_t lifetime_of(std::chrono::steady_clock::duration left);
GuestLinkView guest_link_view(const guest::GuestReceiver& receiver);
// Sizes and the total capped at the largest i64.
GuestOfferView guest_offer_view(const guest::GuestOffer& offer);

// One per started link: each offer becomes a guestWaiting notice, each batch gone a
// guestGone one, and the pump is woken. Ends when the link's notices end or the App is
// gone (the notice is dropped then).
boost::asio::awaitable<void> forward_guest_notices(async::Receiver<guest::GuestNotice> notices,
                                                   std::weak_ptr<App> app);

}  // namespace kivo::app
