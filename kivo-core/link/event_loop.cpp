// The event stream task, its waits and the handling of server events.

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kivo-core/link/internal/events.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::link {

namespace {

// A device that is not registered asks again this often.
constexpr auto kNotRegisteredWait = std::chrono::seconds(1);
// A refused device asks again after at least this.
constexpr auto kRefusedWait = std::chrono::seconds(60);

constexpr std::uint16_t kCloseSessionEnded = 4001;
constexpr std::uint16_t kCloseTooSlow = 4008;
constexpr std::uint16_t kCloseReplaced = 4009;

End end_of_close(std::uint16_t code) {
  switch (code) {
    case kCloseSessionEnded: return End::SessionEnded;
    case kCloseTooSlow: return End::TooSlow;
    case kCloseReplaced: return End::Replaced;
    default: return End::Lost;
  }
}

}  // namespace

std::string_view debug_name(End e) {
  switch (e) {
    case End::Stopped: return "Stopped";
    case End::Kicked: return "Kicked";
    case End::SessionEnded: return "SessionEnded";
    case End::TooSlow: return "TooSlow";
    case End::Replaced: return "Replaced";
    case End::Lost: return "Lost";
  }
  return {};
}

Duration Shared::jitter(Duration delay) const {
  if (config_.jitter_byte) return kivo::jittered(delay, config_.jitter_byte());
  return kivo::jittered(delay);
}

void Shared::contact_online(const DeviceKey& device) {
  const auto name = with_directory([&](const DirState& d) { return d.username_of(device); });
  if (name) emit(LinkEvent::ContactOnline{name->text(), device});
  if (auto e = engine()) {
    e->retry_peer(device);
    e->peer_presence(device, true);
  }
}

boost::asio::awaitable<void> stopped(async::WatchReceiver<bool> stop) {
  auto until = [](bool v) { return v; };
  (void)co_await stop.wait_for(until);
}

boost::asio::awaitable<bool> pause(Shared& shared, Duration delay) {
  auto won = co_await async::first_of(stopped(shared.watch_stop()), shared.config().sleep_for(delay),
                                      shared.reconnect_signal().wait());
  if (won.index() == 0) co_return true;
  co_return shared.stopping();
}

namespace {

// Until the link stops or the reconnect signal: true when it stops.
boost::asio::awaitable<bool> until_kicked(Shared& shared) {
  auto won = co_await async::first_of(stopped(shared.watch_stop()), shared.reconnect_signal().wait());
  if (won.index() == 0) co_return true;
  co_return shared.stopping();
}

// After the first event of a connection.
boost::asio::awaitable<void> online_steps(Shared& shared) {
  if (auto status = co_await shared.fetch_account(); !status) {
    log::debug("account status look-up failed error={}", status.error().text());
  }
  const auto status = shared.account();
  if (status && *status != api::AccountStatus::Approved) {
    shared.set_state(LinkState::Online);
    co_return;
  }
  if (auto refreshed = co_await shared.refresh_contacts(); !refreshed) {
    log::debug("contact list refresh failed error={}", refreshed.error().text());
  }
  shared.set_state(LinkState::Online);
  if (auto hooks = shared.hooks()) hooks->online();
  if (auto e = shared.engine()) e->link_connected();
  shared.presence_wake().notify_one();
}

// The next item of the stream, none when the deadline passed.
boost::asio::awaitable<std::optional<ApiResult<std::optional<EventFrame>>>> next_before(
    EventStream& stream, std::optional<async::Clock::time_point> deadline) {
  if (!deadline) co_return co_await stream.next();
  auto r = co_await async::first_of(stream.next(), async::sleep_until(*deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::pair<End, bool>> run_stream(Shared& shared, EventStream stream) {
  bool online = false;
  const Duration silence = shared.config().stream_silence;
  for (;;) {
    std::optional<async::Clock::time_point> deadline;
    const auto now = async::Clock::now();
    if (silence < async::Clock::time_point::max() - now) deadline = now + silence;

    auto item = co_await async::first_of(stopped(shared.watch_stop()), shared.reconnect_signal().wait(),
                                         next_before(stream, deadline));
    if (item.index() == 0) {
      co_await stream.close();
      co_return std::pair{End::Stopped, online};
    }
    if (item.index() == 1) {
      co_await stream.close();
      co_return std::pair{End::Kicked, online};
    }
    auto& read = std::get<2>(item);
    if (!read || !*read || !**read) co_return std::pair{End::Lost, online};
    EventFrame& frame = ***read;
    if (std::holds_alternative<EventFrame::Alive>(frame.value)) continue;
    if (const auto* closed = std::get_if<EventFrame::Closed>(&frame.value)) {
      co_return std::pair{end_of_close(closed->code), online};
    }
    auto& event = std::get<EventFrame::Event>(frame.value).event;
    if (!online && !event.get<api::ServerEvent::PresenceSnapshot>()) co_return std::pair{End::Lost, false};
    co_await on_event(shared, std::move(event));
    if (!online) {
      online = true;
      co_await online_steps(shared);
    }
  }
}

boost::asio::awaitable<void> events_loop(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  const LinkConfig& config = s.config();
  BasicBackoff<Duration> retry(config.stream_backoff, config.stream_backoff_max);
  // Unauthorized upgrades in a row, each after a fresh login.
  int refused_upgrades = 0;
  const auto backoff = [&]() -> boost::asio::awaitable<bool> {
    const Duration wait = s.jitter(retry.current());
    retry.grow();
    co_return co_await pause(s, wait);
  };

  while (!s.stopping()) {
    auto token = co_await s.session();
    if (!token) {
      const auto kind = token.error().kind;
      if (kind == LinkError::Kind::NotRegistered) {
        if (co_await pause(s, kNotRegisteredWait)) break;
      } else if (kind == LinkError::Kind::DeviceRefused) {
        s.set_state(LinkState::Unauthorised);
        const Duration wait = std::max<Duration>(config.stream_backoff_max, kRefusedWait);
        if (co_await pause(s, wait)) break;
      } else {
        log::debug("event stream: login failed error={}", token.error().text());
        s.set_state(LinkState::Offline);
        if (co_await backoff()) break;
      }
      continue;
    }

    // A connection the server leaves unanswered ends at its own time-out, or at the stop.
    auto connected = co_await async::first_of(stopped(s.watch_stop()), s.client().events(*token));
    if (connected.index() == 0) break;
    auto& stream = std::get<1>(connected);
    if (!stream) {
      if (stream.error().is_status(api::ApiErrorCode::Unauthorized)) {
        (void)s.key_store().clear_session(*token);
        // A server that refuses every fresh session is not asked again at once.
        if (++refused_upgrades == 1) {
          if (co_await pause(s, s.jitter(config.stream_backoff))) break;
        } else if (co_await backoff()) {
          break;
        }
        continue;
      }
      log::debug("event stream: connect failed error={}", stream.error().text());
      s.set_state(LinkState::Offline);
      if (co_await backoff()) break;
      continue;
    }
    refused_upgrades = 0;

    auto [end, online] = co_await run_stream(s, std::move(*stream));
    s.with_directory([](DirState& dir) { dir.end_presence_live(); });
    if (online) retry.reset();
    log::debug("event stream ended end={}", debug_name(end));

    bool stop = false;
    switch (end) {
      case End::Stopped: stop = true; break;
      case End::Kicked: s.set_state(LinkState::Connecting); break;
      case End::SessionEnded:
      case End::TooSlow:
        s.set_state(LinkState::Connecting);
        if (end == End::SessionEnded) (void)s.key_store().clear_session(*token);
        // Closed before its first event: the server is not asked again at once.
        if (!online) stop = co_await backoff();
        break;
      case End::Replaced:
        s.set_state(LinkState::Replaced);
        stop = co_await until_kicked(s);
        break;
      case End::Lost:
        s.set_state(LinkState::Offline);
        stop = co_await backoff();
        break;
    }
    if (stop) break;
  }
  s.with_directory([](DirState& dir) { dir.end_presence_live(); });
}

boost::asio::awaitable<void> on_event(Shared& shared, api::ServerEvent event) {
  using E = api::ServerEvent;
  if (const auto* on = event.get<E::ContactOnline>()) {
    const bool came = shared.with_directory([&](DirState& d) { return d.set_presence(on->device_key, {true, on->addr}); });
    if (came) {
      shared.contact_online(on->device_key);
    } else if (auto engine = shared.engine()) {
      engine->retry_peer(on->device_key);
    }
  } else if (const auto* off = event.get<E::ContactOffline>()) {
    const auto name = shared.with_directory([&](DirState& d) -> std::optional<Username> {
      const bool was = d.is_online(off->device_key);
      d.set_presence(off->device_key, {false, std::nullopt});
      if (!was) return std::nullopt;
      return d.username_of(off->device_key);
    });
    if (name) shared.emit(LinkEvent::ContactOffline{name->text(), off->device_key});
    if (auto engine = shared.engine()) engine->peer_presence(off->device_key, false);
  } else if (auto* conn = std::get_if<E::ContactConnected>(&event.value)) {
    (void)co_await shared.take_contact(std::move(conn->contact));
  } else if (const auto* gone = event.get<E::ContactRemoved>()) {
    const DeviceKey key = gone->device_key;
    auto remove = [&key](DirState& d) { return d.remove_device(key); };
    auto removed = co_await shared.update_pins(std::move(remove));
    // Not saved: the removal still holds in memory.
    const bool changed =
        removed ? *removed : shared.with_directory([&](DirState& d) { return d.remove_device(key); });
    if (changed) {
      shared.cut_off(key);
      shared.emit(LinkEvent::ContactsChanged{});
    }
  } else if (const auto* rot = event.get<E::ContactCertRotated>()) {
    const DeviceCert cert = rot->cert;
    auto rotate = [&cert](DirState& d) { return d.update_cert(cert); };
    auto replaced = co_await shared.update_pins(std::move(rotate));
    if (replaced && *replaced) {
      shared.emit(LinkEvent::ContactsChanged{});
      if (auto engine = shared.engine()) {
        engine->peer_cert_rotated(cert);
        engine->retry_peer(cert.device_key);
      }
    }
  } else if (event.get<E::HoldReady>() || event.get<E::HoldDelivered>() || event.get<E::HoldExpired>()) {
    if (auto hooks = shared.hooks()) hooks->hold_event(event);
    if (auto engine = shared.engine()) engine->hold_event(event);
  } else if (const auto* snap = event.get<E::PresenceSnapshot>()) {
    const auto came = shared.with_directory([&](DirState& d) { return d.apply_snapshot(snap->contacts); });
    for (const auto& key : came) shared.contact_online(key);
  } else if (const auto* acct = event.get<E::AccountStatus>()) {
    const auto before = shared.account();
    co_await shared.set_account(acct->status);
    if (acct->status == api::AccountStatus::Approved && before != api::AccountStatus::Approved) {
      shared.reconnect_signal().notify_one();
    }
  }
}

}  // namespace kivo::link
