#include "kivo-core/engine/session/loops.hpp"

#include "kivo-core/engine/send/lane.hpp"
#include "kivo-core/engine/session/dispatch.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/wire/frame.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::engine::session {

using boost::asio::awaitable;
using peer::ErrorCode;

awaitable<void> write_loop(std::unique_ptr<net::SendHalf> send, async::Receiver<peer::ControlMessage> queue) {
  for (;;) {
    auto m = co_await queue.recv();
    if (!m) break;
    auto w = co_await wire::write_frame(*send, *m);
    if (!w) break;
  }
  (void)send->finish();
}

awaitable<void> read_loop(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s,
                          std::unique_ptr<net::RecvHalf> recv) {
  for (;;) {
    auto in = co_await wire::read_control(*recv);
    if (!in) {
      const auto& e = in.error();
      if (e.net_error()) co_return;
      if (const auto* d = e.decode_error(); d && d->kind == wire::DecodeError::Kind::TooLarge) {
        s->conn.close(0, kFrameTooLarge);
        co_return;
      }
      s->send_error(std::nullopt, ErrorCode::BadMessage, "malformed message");
      continue;
    }
    if (in->is_end()) co_return;
    if (const auto* u = in->unknown_type()) {
      s->send_error(std::nullopt, ErrorCode::Unsupported,
                    "unknown message type " + std::string(first_chars(u->type, kUnknownTypeShown)));
      continue;
    }
    dispatch(engine, s, std::move(std::get<peer::ControlMessage>(in->value)));
  }
}

awaitable<void> lane_loop(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s) {
  for (;;) {
    auto lane = co_await s->conn.accept();
    if (!lane) co_return;
    engine->spawn(send::serve_lane(engine, s, std::move(*lane)));
  }
}

awaitable<void> route_loop(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s) {
  auto changes = s->conn.path_changes();
  for (;;) {
    const auto r = route_of(s->conn.route());
    if (s->set_route(r) && r) {
      for (const auto& id : transfers_on(*engine, *s)) engine->emit(TransferEvent{TransferEvent::Route{id, *r}});
    }
    if (!co_await changes.next()) co_return;
  }
}

awaitable<void> close_watch(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s) {
  (void)co_await s->conn.closed();
  s->mark_closed();
  (void)engine->sessions.remove(s);
  for (auto& t : engine->outgoing_with(s->peer)) t->send(OutMsg{OutMsg::SessionClosed{s}});
  for (auto& t : engine->incoming_with(s->peer)) t->send(InMsg{InMsg::SessionClosed{s}});
  if (wanted(*engine, s->peer)) want_session(engine, s->peer);
}

}  // namespace kivo::engine::session
