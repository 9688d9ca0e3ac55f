// The presence task, and the link's start and engine attachment.

#include "kivo-core/engine/config.hpp"
#include "kivo-core/link/contacts.hpp"
#include "kivo-core/link/hold.hpp"
#include "kivo-core/link/internal/events.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::link {

namespace {

// Time for a burst of network changes to settle before the next pass.
constexpr auto kSettle = std::chrono::milliseconds(250);

// A change of the engine's address or relay: false when the engine is gone.
boost::asio::awaitable<bool> notice(net::NetChanges& changes) {
  // Index 0 is the address stream and 1 the relay stream; an empty item from whichever answers
  // first means that the engine is gone.
  auto r = co_await async::first_of(changes.addrs.next(), changes.relay.next());
  co_return r.index() == 0 ? std::get<0>(r).has_value() : std::get<1>(r).has_value();
}

// Ends when the link stops: the place of a wait that has nothing to wait for.
boost::asio::awaitable<void> never(Shared& s) { co_await stopped(s.watch_stop()); }

boost::asio::awaitable<void> retry_after(Shared& s, std::optional<Duration> d) {
  // With no delay set, this branch of the loop's wait must not finish by itself, or the loop would
  // spin.
  if (!d) co_return co_await never(s);
  co_await s.config().sleep_for(*d);
}

}  // namespace

// Each pass compares the engine's current address and relay state with what was last published and
// emitted, acts on the differences, then sleeps until a stop, a change, a wake-up or a retry.
// Changes serve only as a signal: the values are read afresh from net_status, so several changes
// can collapse into one pass.
boost::asio::awaitable<void> presence_loop(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::shared_ptr<LinkEngine> engine = s.engine();
  std::optional<net::NetChanges> changes = engine ? engine->net_changes() : std::nullopt;
  std::optional<net::RelayState> last_relay;
  std::optional<api::PeerAddr> last_published;  // with every direct address
  BasicBackoff<Duration> retry(s.config().stream_backoff, s.config().stream_backoff_max);

  while (!s.stopping()) {
    // A replaced engine brings its own streams, and nothing remembered about the old one holds for
    // it, so both memories are cleared and the relay state is emitted again.
    if (auto now = s.engine(); now != engine) {
      engine = std::move(now);
      changes = engine ? engine->net_changes() : std::nullopt;
      last_published.reset();
      last_relay.reset();
    }
    std::optional<Duration> retry_timer;
    const auto status = engine ? engine->net_status() : std::nullopt;
    if (status) {
      const auto& [addr, relay] = *status;
      if (!last_relay || *last_relay != relay) {
        // Forgetting the published address makes the next connection publish again, even when the
        // address is the same as before.
        if (relay.kind != net::RelayState::Kind::Connected) last_published.reset();
        if (relay.kind == net::RelayState::Kind::Refused) log::warn("the relay refuses this device reason={}", relay.text);
        s.emit(LinkEvent::Relay{relay});
        last_relay = relay;
      }
      // An unregistered device publishes nothing; since last_published stays unset, a later pass
      // can still do it.
      if (relay.kind == net::RelayState::Kind::Connected && last_published != addr && s.keys().is_registered()) {
        api::PeerAddr sent = addr;
        // Only the copy is cut. last_published keeps the full address, because a shortened one
        // would differ from the engine's on each pass and be published over and over.
        if (sent.direct_addrs.size() > kMaxDirectAddrs) sent.direct_addrs.resize(kMaxDirectAddrs);
        auto published = co_await s.publish(std::move(sent));
        if (published) {
          log::debug("presence published direct={}", addr.direct_addrs.size());
          last_published = addr;
          retry.reset();
        } else {
          log::debug("presence publish failed error={}", published.error().text());
          // The delay is read before it grows, so the first retry uses the base delay. A change or
          // wake-up that comes sooner starts another attempt without waiting for it.
          retry_timer = s.jitter(retry.current());
          retry.grow();
        }
      }
    }

    // The lambda takes the shared state as a parameter, not a capture: the closure is a temporary,
    // and a coroutine that outlives it could not use its captures.
    auto changed = changes ? notice(*changes) : [](Shared& sh) -> boost::asio::awaitable<bool> {
      co_await never(sh);
      co_return true;
    }(s);
    // The order of the waits fixes the cases below: 0 stop, 1 change, 2 wake-up, 3 retry.
    auto woke = co_await async::first_of(stopped(s.watch_stop()), std::move(changed), s.presence_wake().wait(),
                                         retry_after(s, retry_timer));
    switch (woke.index()) {
      case 0: co_return;
      case 1:
        if (!std::get<1>(woke)) {
          // Without this reset the ended streams would answer at once on each pass and the loop
          // would never rest.
          changes.reset();  // the engine is gone: only the wake-up or the stop is left
        } else if ((co_await async::first_of(stopped(s.watch_stop()), s.config().sleep_for(kSettle))).index() == 0) {
          co_return;  // stopped while the changes settle
        }
        break;
      // A wake-up forces a new publish, even of an unchanged address.
      case 2: last_published.reset(); break;
      default: break;
    }
  }
}

// ---- ServerLink ----

void ServerLink::start() const {
  // A second start returns here, so there is one event task at most.
  if (!shared_->mark_started()) return;
  // A failed event task leaves the link as a lost connection does, without the retry.
  auto failed = [weak = std::weak_ptr<Shared>(shared_)] {
    const auto s = weak.lock();
    if (!s || s->stopping()) return;
    s->with_directory([](DirState& dir) { dir.end_presence_live(); });
    s->set_state(LinkState::Offline);
  };
  shared_->spawn_loop("the server event task", events_loop(shared_), std::move(failed));
}

void ServerLink::attach(engine::EngineControl control) const {
  attach_engine(std::make_shared<ControlEngine>(std::move(control)));
}

void ServerLink::attach_engine(std::shared_ptr<LinkEngine> engine) const {
  // The engine is stored before the task starts or is woken, because the loop reads it from the
  // shared state.
  shared_->put_engine(engine);
  // A link that is already online has to tell the newly attached engine so here.
  if (shared_->state() == LinkState::Online) engine->link_connected();
  if (shared_->mark_presence()) {
    // The first attachment starts the task; later ones wake it, and it then notices the other
    // engine.
    shared_->spawn_loop("the presence task", presence_loop(shared_));
  } else {
    shared_->presence_wake().notify_one();
  }
}

LinkResult<engine::EngineConfig> ServerLink::engine_config(std::filesystem::path dir) const {
  auto identity = shared_->keys().identity();
  if (!identity) return std::unexpected(LinkError::key_store(std::move(identity.error())));
  engine::EngineConfig c{std::move(*identity)};
  c.device.save_dir = std::move(dir);
  c.device.relay_url = shared_->config().relay_url;
  // One directory object serves both seams, so contacts and addresses come from the same shared
  // state.
  auto directory = std::make_shared<ServerDirectory>(shared_);
  c.seams.contacts = directory;
  c.seams.addresses = directory;
  c.seams.hold_service = link_hold(*this);
  return c;
}

}  // namespace kivo::link
