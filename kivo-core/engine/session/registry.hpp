#pragma once
// The registry of live sessions, one per peer device: installing a session that passed
// the hello (with the rule that keeps one of two connections between the same devices),
// the look-ups of the transfer tasks, and the redial that replaces a session.
//
// Close codes and reasons of the engine (code 1, 2 and 3 refuse the peer; 0 is an
// ordinary close):
//   0 "hello timed out", "duplicate connection", "replaced", "replaced after restart",
//     "control queue full", "control frame too large", "peer keys rotated", "shutdown"
//   1 "not a contact"
//   2 "no common version"
//   3 "unexpected device", "expected hello", or the certificate check's text

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/net/stream.hpp"
#include "kivo-core/util/channel.hpp"

namespace kivo::engine::session {

// Installs a session that passed the hello, with its control stream and the receiving
// end of its control queue, and gives the session registered for the peer afterwards.
// Against an open session of the same peer: a new instance (the peer restarted) or a
// "replaces" naming the old session displaces it; otherwise the connection dialled by the
// device with the lower TransportKey stays, on both ends alike. A losing new connection
// is closed with "duplicate connection" and nothing else happens. A winner displaces the
// old one, is sent the cancels of the peer's tombstones and the album messages owed to
// it, is announced to the peer's transfers (SessionUp) and gets its five loops; it is
// closed with code 1 "not a contact" when the peer is no longer a connected contact once
// it is registered (removed during the hello, after the check at its start).
std::shared_ptr<Session> register_session(const std::shared_ptr<Inner>& engine, std::shared_ptr<Session> fresh,
                                          net::StreamPair control, async::Receiver<peer::ControlMessage> queue);

// The peer's registered session while it is open.
std::shared_ptr<Session> live(const Inner& engine, const DeviceKey& peer);
inline std::shared_ptr<Session> live_session(const Inner& engine, const DeviceKey& peer) { return live(engine, peer); }

// Puts the session into a transfer's slot and reports the session's route for the
// transfer when it is known; whether the session is open.
bool bind(Inner& engine, const TransferId& id, SessionSlot& slot, std::shared_ptr<Session> s);

// The transfers whose slot holds this very session: sends first, then receives.
std::vector<TransferId> transfers_on(const Inner& engine, const Session& s);

// Redials the peer in a task so that a new connection replaces `old` ("replaces" names
// it); nothing happens when `old` is no longer the peer's live session.
void replace_session(const std::shared_ptr<Inner>& engine, std::shared_ptr<Session> old);
boost::asio::awaitable<void> replacement(std::shared_ptr<Inner> engine, std::shared_ptr<Session> old);

}  // namespace kivo::engine::session
