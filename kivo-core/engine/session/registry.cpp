#include "kivo-core/engine/session/registry.hpp"

#include "kivo-core/engine/session/dial.hpp"
#include "kivo-core/engine/session/hello.hpp"
#include "kivo-core/engine/session/loops.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine::session {

using boost::asio::awaitable;

std::shared_ptr<Session> register_session(const std::shared_ptr<Inner>& engine, std::shared_ptr<Session> fresh,
                                          net::StreamPair control, async::Receiver<peer::ControlMessage> queue) {
  const DeviceKey peer = fresh->peer;
  auto installed = engine->sessions.install(fresh, engine->node.key());
  if (installed.kept) {
    fresh->close_normal(kDuplicate);
    return installed.kept;
  }
  if (!installed.close_reason.empty()) installed.displaced->close_normal(installed.close_reason);
  installed.displaced.reset();
  // A session whose hello ended after the shutdown took its list of sessions is closed
  // here as the others were, not later by the endpoint.
  if (engine->stopping()) {
    fresh->close_normal(kShutdown);
  } else if (engine->config.seams.contacts->peer_status(peer) != PeerStatus::Connected) {
    // The peer stopped being a contact during the hello: its cut-off found no session to
    // close, as this one was not registered yet. Checked once it is, so that either this
    // check or the cut-off sees the other's change.
    fresh->conn.close(1, kNotContact);
  }

  for (auto& [id, cancel] : engine->tombstones_of(peer)) fresh->send(peer::Cancel{id, cancel.reason, cancel.code});

  if (fresh->albums && engine->config.seams.albums) {
    engine->sessions.settle_albums(peer);
    for (const auto& m : engine->config.seams.albums->session_up(peer)) fresh->send(m.to_control());
  }

  for (auto& t : engine->outgoing_with(peer)) t->send(OutMsg{OutMsg::SessionUp{fresh}});
  for (auto& t : engine->incoming_with(peer)) t->send(InMsg{InMsg::SessionUp{fresh}});

  engine->spawn(write_loop(std::move(control.send), std::move(queue)));
  engine->spawn(read_loop(engine, fresh, std::move(control.recv)));
  engine->spawn(lane_loop(engine, fresh));
  engine->spawn(route_loop(engine, fresh));
  engine->spawn(close_watch(engine, fresh));
  return fresh;
}

std::shared_ptr<Session> live(const Inner& engine, const DeviceKey& peer) { return engine.sessions.live(peer); }

bool bind(Inner& engine, const TransferId& id, SessionSlot& slot, std::shared_ptr<Session> s) {
  slot.set(s);
  if (auto r = s->route()) engine.emit(TransferEvent{TransferEvent::Route{id, *r}});
  return s->is_open();
}

std::vector<TransferId> transfers_on(const Inner& engine, const Session& s) {
  std::vector<TransferId> ids;
  for (const auto& t : engine.all_outgoing()) {
    if (t->session.holds(s)) ids.push_back(t->id);
  }
  for (const auto& t : engine.all_incoming()) {
    if (t->session.holds(s)) ids.push_back(t->id);
  }
  return ids;
}

void replace_session(const std::shared_ptr<Inner>& engine, std::shared_ptr<Session> old) {
  engine->spawn(replacement(engine, std::move(old)));
}

awaitable<void> replacement(std::shared_ptr<Inner> engine, std::shared_ptr<Session> old) {
  const DeviceKey peer = old->peer;
  auto lock = co_await engine->sessions.lock_dial(peer);
  if (live(*engine, peer) != old) co_return;
  auto dialled = co_await dial(engine, peer);
  if (!dialled) {
    log::debug("replacement dial failed: {}", dialled.error().text());
    co_return;
  }
  if (live(*engine, peer) != old) {
    dialled->conn.close(0, kDuplicate);
    co_return;
  }
  auto r = co_await establish(engine, dialled->conn, peer, old->id);
  if (!r) (void)screen_refusal(*engine, peer, dialled->addr, dialled->addr.transport_key, std::move(r.error()));
}

}  // namespace kivo::engine::session
