#include "kivo-core/engine/session/want.hpp"

#include "kivo-core/engine/session/dial.hpp"
#include "kivo-core/engine/session/hello.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::session {

using boost::asio::awaitable;

bool wanted(const Inner& engine, const DeviceKey& peer) {
  for (const auto& t : engine.outgoing_with(peer)) {
    if (t->wants_session.load()) return true;
  }
  for (const auto& t : engine.incoming_with(peer)) {
    if (t->wants_session.load()) return true;
  }
  if (engine.has_tombstone_for(peer)) return true;
  return engine.sessions.owes_albums(peer);
}

void want_session(const std::shared_ptr<Inner>& engine, const DeviceKey& peer) {
  if (engine->stopping() || live(*engine, peer)) return;
  if (engine->sessions.begin_redial(peer)) engine->spawn(reconnect(engine, peer));
}

namespace {

template <class Out, class In>
void tell_transfers(const Inner& engine, const DeviceKey& peer, const Out& out, const In& in) {
  for (auto& t : engine.outgoing_with(peer)) t->send(OutMsg{out});
  for (auto& t : engine.incoming_with(peer)) t->send(InMsg{in});
}

}  // namespace

awaitable<TransferResult<std::shared_ptr<Session>>> obtain(std::shared_ptr<Inner> engine, DeviceKey peer) {
  if (auto s = live(*engine, peer)) co_return s;
  auto lock = co_await engine->sessions.lock_dial(peer);
  if (auto s = live(*engine, peer)) co_return s;
  auto dialled = co_await dial(engine, peer);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  auto now = engine->sessions.live_or_last_id(peer);
  if (now.first) {
    dialled->conn.close(0, kDuplicate);
    co_return std::move(now.first);
  }
  auto r = co_await establish(engine, dialled->conn, peer, now.second);
  if (!r) {
    co_return std::unexpected(
        screen_refusal(*engine, peer, dialled->addr, dialled->addr.transport_key, std::move(r.error())));
  }
  co_return std::move(*r);
}

awaitable<void> reconnect(std::shared_ptr<Inner> engine, DeviceKey peer) {
  Backoff backoff(engine->config.limits.dial_retry_min, engine->config.limits.dial_retry_max);
  auto nudge = engine->sessions.nudge(peer);
  bool gave_up = false;
  for (;;) {
    if (live(*engine, peer) || !wanted(*engine, peer)) break;
    auto r = co_await obtain(engine, peer);
    if (r) break;
    const TransferError& e = r.error();
    if (e.state().kind == StateKind::Failed) {
      const ErrorCode code = e.code().value_or(ErrorCode::Internal);
      log::info("giving up on {}: {}", peer, e.text());
      tell_transfers(*engine, peer, command::PeerUnreachable{code}, command::PeerUnreachable{code});
      engine->drop_tombstones_for(peer);
      gave_up = true;
      break;
    }
    log::debug("no session with {} yet: {}", peer, e.text());
    tell_transfers(*engine, peer, command::PeerAway{}, command::PeerAway{});

    auto retried = engine->retry.prepare();
    auto timer = async::sleep_for(backoff.jittered());
    auto woken = retried.wait();
    auto nudged = nudge->wait();
    const auto ended = co_await async::first_of(std::move(timer), std::move(woken), std::move(nudged));
    if (ended.index() == 0) {
      backoff.grow();
    } else {
      backoff.reset();
    }
  }
  engine->sessions.end_redial(peer);
  // A peer given up on is not dialled again from here: it may still look wanted (owed
  // album messages, transfers that have not yet taken PeerUnreachable in), and a fresh
  // task would only give up again at once, over and over.
  if (!gave_up && !live(*engine, peer) && wanted(*engine, peer)) want_session(engine, peer);
}

void on_address_lost(const std::shared_ptr<Inner>& engine) {
  for (auto& s : engine->sessions.all()) {
    if (!s->is_open() || !s->accepted) continue;
    if (wanted(*engine, s->peer) || !transfers_on(*engine, *s).empty()) {
      log::info("a local address was lost; replacing the session with {}", s->peer);
      replace_session(engine, std::move(s));
    }
  }
}

awaitable<void> address_watch(std::shared_ptr<Inner> engine) {
  auto losses = engine->node.address_losses();
  for (;;) {
    const auto lost = co_await losses.next();
    if (!lost) co_return;
    if (*lost) on_address_lost(engine);
  }
}

}  // namespace kivo::engine::session
