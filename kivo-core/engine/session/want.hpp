#pragma once
// Sessions on demand: whatever needs a peer asks for a session with it; at most one
// redial task per peer dials and runs the hello until a session is live, nothing needs
// the peer any more, or the peer refuses for good. Between attempts it waits a jittered
// back-off that doubles up to dial_retry_max and falls back to dial_retry_min after a
// retry-now or a nudge of the peer. The address watch has the sessions this device
// accepted redialled when one of its local addresses is lost.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/session.hpp"

namespace kivo::engine::session {

// Whether anything still needs a session with the peer: a live send to it or receive
// from it that wants one, a cancel it has not acknowledged, or album messages owed to it.
bool wanted(const Inner& engine, const DeviceKey& peer);

// Asks for a session with the peer; returns at once. Starts the peer's redial task
// unless shutdown began, a session is live or the task already runs.
void want_session(const std::shared_ptr<Inner>& engine, const DeviceKey& peer);

// The redial task: until a session with the peer is live or nothing wants it, one
// attempt (obtain) after another. A failure that fails transfers gives the peer up: its
// transfers get PeerUnreachable with the code and its tombstones are dropped. Any other
// failure tells them PeerAway and waits the back-off (or a retry-now, or the peer's
// nudge). At its end the peer leaves `wanted`; unless it gave up, a fresh task starts
// when the peer is wanted again with no live session.
boost::asio::awaitable<void> reconnect(std::shared_ptr<Inner> engine, DeviceKey peer);

// A local address was lost: every open session this device accepted whose peer is wanted
// or that carries a transfer is replaced by a fresh dial.
void on_address_lost(const std::shared_ptr<Inner>& engine);
// Follows the endpoint's local addresses until it closes, calling on_address_lost at
// every loss.
boost::asio::awaitable<void> address_watch(std::shared_ptr<Inner> engine);

// One attempt at a live session with the peer, under the peer's dial lock: the live
// session when there is one (before or after waiting for the lock, or once the dial has
// connected: the fresh connection is then closed as a duplicate), else a dial and the
// hello as the dialling side, naming the peer's last session as the one it replaces. A
// failed hello is screened like a failed dial.
boost::asio::awaitable<TransferResult<std::shared_ptr<Session>>> obtain(std::shared_ptr<Inner> engine, DeviceKey peer);

}  // namespace kivo::engine::session
