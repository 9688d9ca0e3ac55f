#include "kivo-core/engine/session/dial.hpp"

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::engine::session {

namespace {

using boost::asio::awaitable;

TransferError cannot_connect(std::string text) {
  return TransferError::from_net(net::NetError::connect(std::move(text)));
}

// One connection attempt under the attempt limit.
awaitable<net::NetResult<net::Conn>> attempt(std::shared_ptr<Inner> engine, PeerAddr addr) {
  auto connect = engine->node.dial(dial_target(addr));
  auto r = co_await async::with_timeout(engine->config.test.timing.dial_attempt, std::move(connect));
  if (!r) co_return std::unexpected(net::NetError::connect("timed out"));
  co_return std::move(*r);
}

// Follows the peer's nudges until one brings an address worth dialling instead of
// `current`. Between nudges it waits on one notification only, so losing costs nothing.
awaitable<PeerAddr> newer_address(std::shared_ptr<Inner> engine, DeviceKey device, PeerAddr current,
                                  std::shared_ptr<async::Notify> nudge, async::Notify::Notified next, bool* nudged) {
  for (;;) {
    co_await next.wait();
    *nudged = true;
    next = nudge->prepare();
    auto newer = engine->config.seams.addresses->lookup(device);
    if (newer && *newer != current && !distrusted(*engine, device, *newer)) co_return std::move(*newer);
  }
}

}  // namespace

awaitable<TransferResult<Dialled>> dial(std::shared_ptr<Inner> engine, DeviceKey device) {
  switch (engine->config.seams.contacts->peer_status(device)) {
    case PeerStatus::Connected: break;
    case PeerStatus::NotConnected: co_return std::unexpected(TransferError::refused(ErrorCode::NotContact));
    case PeerStatus::KeyPending: co_return std::unexpected(TransferError::refused(ErrorCode::BadCertificate));
  }
  // Registered before the first wait, so a nudge during the rest of the dial is seen.
  auto nudge = engine->sessions.nudge(device);
  auto next = nudge->prepare();

  auto resolved = co_await engine->config.seams.addresses->resolve(device);
  if (!resolved) co_return std::unexpected(cannot_connect("no address for contact"));
  if (distrusted(*engine, device, *resolved)) {
    co_return std::unexpected(cannot_connect("the contact's address refused without proving its identity"));
  }

  PeerAddr current = std::move(*resolved);
  bool nudged = false;
  for (;;) {
    auto connecting = attempt(engine, current);
    auto moving = newer_address(engine, device, current, nudge, std::move(next), &nudged);
    auto r = co_await async::first_of(std::move(connecting), std::move(moving));
    if (r.index() == 1) {
      log::debug("the peer has a newer address; dialling that instead");
      current = std::move(std::get<1>(r));
      next = nudge->prepare();
      continue;
    }
    auto conn = std::move(std::get<0>(r));
    if (conn) co_return Dialled{std::move(*conn), std::move(current)};
    // Whoever waits to retry the peer should not sleep through the nudge seen here.
    if (nudged) nudge->notify_one();
    co_return std::unexpected(screen_refusal(*engine, device, current, current.transport_key,
                                             TransferError::from_net(std::move(conn.error()))));
  }
}

bool distrusted(Inner& engine, const DeviceKey& device, const PeerAddr& addr) {
  return engine.sessions.distrusted(device, addr);
}

TransferError screen_refusal(Inner& engine, const DeviceKey& device, const PeerAddr& dialled, const TransportKey& key,
                             TransferError failure) {
  if (failure.state().kind != StateKind::Failed) return failure;
  if (engine.config.seams.contacts->certifies(device, key)) return failure;
  log::warn(
      "a contact's address refused the connection without proving to be that contact; not dialling it again "
      "until the contact's address changes (code {})",
      peer::wire_name(failure.code().value_or(ErrorCode::Internal)));
  engine.sessions.distrust(device, dialled);
  return TransferError::from_net(net::NetError::lost("refused by an endpoint not proven to be the contact"));
}

}  // namespace kivo::engine::session
