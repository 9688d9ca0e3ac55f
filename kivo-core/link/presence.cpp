// Presence: publishing this device's address, looking up a contact device's, and the
// contact refresh for an unknown transport key.

#include <utility>

#include "kivo-core/link/internal/shared.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::link {

boost::asio::awaitable<ApiResult<void>> ServerClient::publish_presence(SessionToken token,
                                                                       const api::PeerAddr& addr) const {
  // The final true marks the call as repeatable: putting the same address twice leaves the same
  // result.
  const api::PublishPresenceRequest req{addr};
  return no_content(api::Method::Put, "/v1/presence", token, req, true);
}

boost::asio::awaitable<ApiResult<api::PresenceResponse>> ServerClient::presence_of(SessionToken token,
                                                                                   const DeviceKey& device) const {
  return json<api::PresenceResponse>(api::Method::Get,
                                     link::fill("/v1/presence/{device_key}", "device_key", device.to_base64()), token,
                                     no_body, true);
}

// The address is taken by value so that it lives in this coroutine's frame for as long as authed
// runs; the lambda only refers to it there.
boost::asio::awaitable<LinkResult<void>> Shared::publish(api::PeerAddr addr) {
  const api::PeerAddr& a = addr;
  auto put = [&a](const ServerClient& c, const SessionToken& t) { return c.publish_presence(t, a); };
  co_return co_await authed(put);
}

namespace {

boost::asio::awaitable<LinkResult<api::PresenceResponse>> look_up(Shared& s, DeviceKey device) {
  const DeviceKey& d = device;
  auto get = [&d](const ServerClient& c, const SessionToken& t) { return c.presence_of(t, d); };
  co_return co_await s.authed(get);
}

}  // namespace

boost::asio::awaitable<std::optional<api::PresenceResponse>> Shared::fetch_presence(DeviceKey device) {
  // The answer has two layers: the outer is empty on a timeout, the inner holds the look-up's own
  // error. Both end as nullopt, so a caller can't tell them apart except in the log.
  auto answer = co_await async::with_timeout(config_.presence_timeout, look_up(*this, device));
  if (!answer) {
    log::debug("presence look-up timed out");
    co_return std::nullopt;
  }
  if (!*answer) {
    log::debug("presence look-up failed error={}", answer->error().text());
    co_return std::nullopt;
  }
  co_return std::move(**answer);
}

boost::asio::awaitable<void> Shared::refresh_on_miss() {
  // Callers queue here, so one that waited out another's refresh usually finds a fresh stamp and
  // returns at once.
  auto guard = co_await miss_lock_.lock();
  const auto now = config_.mono_clock->now();
  if (last_miss_refresh_ && now - *last_miss_refresh_ < config_.miss_refresh_interval) co_return;
  // Stamped before the refresh, so a failed or timed-out one also counts. With an interval of 10
  // s, a miss at 0 s refreshes, one at 3 s returns, and one at 10 s refreshes again.
  last_miss_refresh_ = now;
  (void)co_await async::with_timeout(config_.miss_refresh_timeout, refresh_contacts());
}

}  // namespace kivo::link
