/*
 * Runs one loop that waits on five sources at once, applies whatever fired to the view model, then
 * flushes. Inputs go through handle, which dispatches on the message kind; link events go on to
 * handle_link, which updates the model directly or, for engine work, spawns restart_engine or
 * apply_account. Those tasks run beside the loop and take the account lock, so they never overlap
 * each other. The flush result is the loop's only timer for held-back updates: it becomes the
 * deadline of the next wait.
 */
#include "kivo-ffi/app/pump.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::app {
namespace {

using boost::asio::awaitable;

// The refresh ticker: the first tick is due at once; each later one a period after the
// previous tick fired, so a late tick is not made up.
class Ticker {
 public:
  Ticker(async::Clock::duration period, Instant now) : period_(period), next_(now) {}
  Instant next() const { return next_; }
  // Counting from the moment of firing spaces the ticks: with a 60 s period, a tick due at 60 that
  // fires at 75 puts the next at 135, not 120.
  void fired(Instant now) { next_ = now + period_; }

 private:
  async::Clock::duration period_;
  Instant next_;
};

// Takes the host by value because the task outlives the handle call that spawned it; the coroutine
// frame keeps the host alive until the end.
awaitable<void> restart_engine(std::shared_ptr<PumpHost> host) {
  auto guard = co_await host->account_lock().lock();
  // Checked after the lock is held, since the application may have shut down while this task
  // queued for it.
  if (host->is_shut_down()) co_return;
  co_await host->stop_engine();
  auto started = co_await host->start_engine();
  (void)started;  // a failure records itself and schedules the retry
}

// Brings the engine in line with the account as it is when the lock is obtained, not as it was
// when the event arrived. When several account events queue up, a later task that finds the engine
// already as wanted does nothing.
awaitable<void> apply_account(std::shared_ptr<PumpHost> host) {
  auto guard = co_await host->account_lock().lock();
  if (host->is_shut_down() || !host->is_registered()) co_return;
  const bool running = co_await host->engine_running();
  const bool allowed = host->account_allows_engine();
  if (allowed && !running) {
    auto started = co_await host->start_engine();
    (void)started;
  } else if (!allowed && running) {
    co_await host->stop_engine();
  }
}

void set_link_state(ModelCell& model, link::LinkState state) {
  // Depends on LinkStateKind listing the states in the order of link::LinkState, one value higher:
  // state 0 becomes kind 1. A state added or moved in one enum needs the same change in the other.
  const auto kind = static_cast<LinkStateKind>(static_cast<std::uint8_t>(state) + 1);
  model.with([&](Model& m) {
    // An unchanged state returns before set_link, so a repeated event does not touch the model.
    if (m.link().state == kind) return;
    LinkStatus next = m.link();
    next.state = kind;
    m.set_link(std::move(next));
  });
}

void set_relay(ModelCell& model, const net::RelayState& relay) {
  auto [kind, text] = relay_fields(relay);
  model.with([&](Model& m) {
    // Both fields must match to skip the update: a second refusal with a different text is still a
    // change.
    if (m.link().relay == kind && m.link().relay_detail == text) return;
    LinkStatus next = m.link();
    next.relay = kind;
    next.relay_detail = std::move(text);
    m.set_link(std::move(next));
  });
}

template <class N>
void contact_notice(PumpHost& host, std::string username) {
  // The contact list is refreshed first, so the model already holds the link's current contacts
  // when the notice is added.
  host.refresh_contacts_model();
  host.model().with([&](Model& m) { m.notice(N{std::move(username)}); });
}

void handle_link(const std::shared_ptr<PumpHost>& host, link::LinkEvent event) {
  using E = link::LinkEvent;
  std::visit(
      [&]<class V>(V& v) {
        if constexpr (std::is_same_v<V, E::State>) {
          if (v.state == link::LinkState::Online) host->retry_reports_now();
          set_link_state(host->model(), v.state);
          host->refresh_identity();
        } else if constexpr (std::is_same_v<V, E::Relay>) {
          set_relay(host->model(), v.relay);
        } else if constexpr (std::is_same_v<V, E::ContactsChanged>) {
          host->refresh_contacts_model();
        } else if constexpr (std::is_same_v<V, E::ContactOnline>) {
          contact_notice<ContactOnline>(*host, std::move(v.username));
        } else if constexpr (std::is_same_v<V, E::ContactOffline>) {
          contact_notice<ContactOffline>(*host, std::move(v.username));
        } else if constexpr (std::is_same_v<V, E::KeyChanged>) {
          contact_notice<KeyChanged>(*host, std::move(v.username));
        } else if constexpr (std::is_same_v<V, E::KeysRotated>) {
          // Spawned, not awaited: stopping and starting the engine can take a while, and handle
          // has to return so that the pump goes on applying inputs.
          async::spawn(host->executor(), restart_engine(host));
        } else if constexpr (std::is_same_v<V, E::Account>) {
          host->refresh_identity();
          async::spawn(host->executor(), apply_account(host));
        } else {
          // Makes a new kind of link event fail to compile until it gets a branch, instead of
          // falling in with this one.
          static_assert(std::is_same_v<V, E::RecoveryChanged>);
          host->refresh_identity();
        }
      },
      event.value);
}

// Waits for nothing, until cancelled: the deadline when there is none, the input once
// its channel has closed.
awaitable<void> never(async::Notify& n) { co_await n.wait(); }

awaitable<void> sleep_to(std::optional<Instant> due, const PumpClocks& clocks, async::Notify& idle) {
  if (!due) {
    co_await never(idle);
    co_return;
  }
  co_await clocks.sleep_until(*due);
}

// An empty result means that the channel has closed; the pump then passes closed as true on each
// later cycle.
awaitable<std::optional<Input>> next_input(InputReceiver& inputs, bool closed, async::Notify& idle) {
  if (closed) {
    co_await never(idle);
    co_return std::nullopt;
  }
  co_return co_await inputs.recv();
}

}  // namespace

std::pair<RelayStateKind, std::optional<std::string>> relay_fields(const net::RelayState& relay) {
  using K = net::RelayState::Kind;
  switch (relay.kind) {
    case K::Disabled:
      return {RelayStateKind::Disabled, std::nullopt};
    case K::Connecting:
      return {RelayStateKind::Connecting, std::nullopt};
    case K::Connected:
      return {RelayStateKind::Connected, std::nullopt};
    case K::Refused:
      return {RelayStateKind::Refused, relay.text};
  }
  // Reached only by a kind outside the cases above. With no default label, the compiler can warn
  // when an enumerator is missing.
  return {RelayStateKind::Unknown, std::nullopt};
}

std::vector<api::TransferReportRequest> take_reports(ModelCell& model) {
  return model.with([](Model& m) { return m.take_reports(); });
}

void handle(const std::shared_ptr<PumpHost>& host, Input input, const PumpClocks& clocks) {
  std::visit(
      [&]<class V>(V& v) {
        if constexpr (std::is_same_v<V, Input::Transfer>) {
          // The event is applied under the model lock, and the history records it yields are
          // handed over after the lock is released.
          auto records =
              host->model().with([&](Model& m) { return m.apply(v.event, clocks.mono->now(), now_ms(*clocks.wall)); });
          if (!records.empty()) host->put_history(std::move(records));
          // Called for each transfer event, even one without history records, because the two are
          // collected separately.
          host->queue_reports();
        } else if constexpr (std::is_same_v<V, Input::Link>) {
          handle_link(host, std::move(v.event));
        } else {
          host->refresh_albums();
        }
      },
      input.value);
}

awaitable<void> pump(std::shared_ptr<PumpHost> host, InputReceiver inputs, PumpClocks clocks) {
  auto shutdown = host->watch_shutdown();
  Ticker ticker(clocks.period, clocks.mono->now());
  // Empty until the first flush, so the first cycle is ended by another source, at the latest by
  // the tick that is due at once.
  std::optional<Instant> deadline;
  bool inputs_closed = false;
  async::Notify idle;  // never notified

  for (;;) {
    // The five sources in their order; first_of starts them from a random one.
    auto down = shutdown.wait_for([](bool v) { return v; });
    // These awaitables hold references to inputs, clocks and idle, which live in this coroutine's
    // frame and so outlast each wait.
    auto input = next_input(inputs, inputs_closed, idle);
    auto woken = host->wake().wait();
    auto due = sleep_to(deadline, clocks, idle);
    auto tick = clocks.sleep_until(ticker.next());
    auto fired =
        co_await async::first_of(std::move(down), std::move(input), std::move(woken), std::move(due), std::move(tick));
    // A shutdown that came while another source won ends the pump just the same: nothing
    // is applied or flushed after it.
    if (fired.index() == 0 || shutdown.borrow() || shutdown.is_closed()) co_return;
    // The index follows the argument order of first_of: 1 input, 2 wake, 3 flush deadline, 4 tick.
    // Reordering the arguments means renumbering these cases and the shutdown test above.
    switch (fired.index()) {
      case 1: {
        auto& first = std::get<1>(fired);
        if (!first) {
          // Without this flag the closed channel would answer at once in every cycle and the loop
          // would spin. Wakes, deadlines and ticks still work afterwards.
          inputs_closed = true;
          break;
        }
        handle(host, std::move(*first), clocks);
        // The bound keeps a steady stream of inputs from putting off the flush: a cycle applies at
        // most 1 + 1024 = 1025 of them.
        for (std::size_t n = 0; n < kMoreInputs; ++n) {
          auto more = inputs.try_recv();
          if (!more) break;
          handle(host, std::move(*more), clocks);
        }
        break;
      }
      case 4: {
        // Moved on only when the tick itself won. If another source wins, next() stays as it was
        // and an overdue tick is still due in the next cycle.
        ticker.fired(clocks.mono->now());
        const std::int64_t secs = now_ms(*clocks.wall) / 1000;
        host->model().with([&](Model& m) { m.refresh_held(secs); });
        break;
      }
      default:
        break;  // a wake or the flush deadline: only the flush
    }
    // Replaces the old deadline each time; an empty result leaves the next cycle without a flush
    // timer.
    deadline = host->flush();
  }
}

}  // namespace kivo::app
