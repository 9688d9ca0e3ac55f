#pragma once
// One guest link: a time-limited HTTP listener on a private local IPv4 address through
// which a browser sends files to this device. `start` removes the temporary files an
// earlier run left in the save folder, draws the link's id and key, binds the listener
// (port chosen by the system) and starts the sweep; the link text carries the id in its
// path and the key only in its fragment. A link never reopens: it closes on the sweep
// once its window is over and no batch is active or just finished, on `stop`, or when its
// last handle is dropped.
//
// Handles are copies of one receiver. Dropping the last one sets `over` (no request is
// admitted any more) and, on a thread of the runtime, ends every batch with `Stopped` in
// a task of its own; on any other thread it only closes the listener.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/guest/error.hpp"
#include "kivo-core/guest/hooks.hpp"
#include "kivo-core/guest/notices.hpp"
#include "kivo-core/guest/settings.hpp"
#include "kivo-core/net/guest_http/listener.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::guest {

class Batch;   // one upload batch (shared.hpp)
class Shared;  // the link's state (shared.hpp)

// Where a link runs and what it takes from the system; tests change the hooks and the
// server's waits.
struct LinkEnv {
  boost::asio::any_io_executor executor;  // the runtime's: the server, the sweep, verifications
  boost::asio::any_io_executor blocking;  // its blocking pool: all file work
  Hooks hooks;
  net::guest_http::ServerTiming timing;

  static LinkEnv of(async::Runtime& rt) { return {rt.executor(), rt.blocking_executor(), {}, {}}; }
};

class GuestReceiver {
 public:
  struct Started;
  class Weak;

  // Listen (the system's error, or "no randomness") or InvalidInterface when it cannot
  // start; nothing of the link remains then.
  static boost::asio::awaitable<std::expected<Started, GuestError>> start(GuestConfig config,
                                                                           async::Sender<engine::TransferEvent> events,
                                                                           LinkEnv env);

  // "http://<ip>:<port>/g/<token>#k=<key>", token and key in unpadded base64url.
  std::string link() const;
  // The listener's address.
  const net::guest_http::Endpoint& addr() const;
  // The window minus the time since the start; zero once passed.
  std::chrono::steady_clock::duration window_left() const;
  std::shared_ptr<Batch> find(const GuestBatchId& id) const;
  // A snapshot of every batch, in id order.
  std::vector<std::shared_ptr<Batch>> batches() const;
  // Set once the link ends: nothing is admitted any more.
  bool is_over() const;
  bool is_closed() const;
  // Returns once the link has closed.
  boost::asio::awaitable<void> closed() const;

  // The user allows a waiting batch: Ended once the link is over, NoSuchBatch, NotWaiting,
  // or NoSpace when the save folder's volume cannot hold the batch.
  boost::asio::awaitable<std::expected<void, GuestError>> allow(const GuestBatchId& id) const;
  // The offers of the batches that wait for the user, in no particular order.
  boost::asio::awaitable<std::vector<GuestOffer>> waiting() const;
  // Ends the link: nothing more is admitted, every batch not declined or ended is ended
  // with `Stopped`, the link is closed, and its listener closes after the ended grace.
  // A second stop changes nothing.
  boost::asio::awaitable<void> stop() const;
  // One less batch waiting for the user, not below zero: the caller, holding the batch's
  // lock, took a waiting batch out of that state.
  void leave_waiting() const;

  // A handle that does not keep the link.
  Weak weak() const;
  std::string debug() const { return "GuestReceiver(<redacted>)"; }

 private:
  struct Core;
  friend struct ReceiverInternals;
  explicit GuestReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
};

// A handle that does not keep its link: the link lives on while a receiver, one of its
// tasks or its listener's ended grace holds it.
class GuestReceiver::Weak {
 public:
  // Nothing holds the link any more.
  bool expired() const { return shared_.expired(); }
  // Closes the link's listener at once when the link is still held; a grace still
  // running ends with it.
  void close_now() const;

 private:
  friend class GuestReceiver;
  explicit Weak(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::weak_ptr<Shared> shared_;
};

struct GuestReceiver::Started {
  GuestReceiver receiver;
  async::Receiver<GuestNotice> notices;
};

// Tests only: the link's state behind a receiver.
struct ReceiverInternals {
  static const std::shared_ptr<Shared>& shared(const GuestReceiver& receiver);
};

}  // namespace kivo::guest
