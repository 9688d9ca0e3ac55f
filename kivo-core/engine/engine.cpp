#include "kivo-core/engine/engine.hpp"

#include <algorithm>
#include <filesystem>

#include "kivo-core/engine/hold/hold_manager.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/ids.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/entry.hpp"
#include "kivo-core/engine/send/entry.hpp"
#include "kivo-core/engine/session/accept.hpp"
#include "kivo-core/engine/session/dispatch.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/net/relay/url.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine {

using boost::asio::awaitable;

std::string_view engine_version() { return peer::kAppVersion; }

std::shared_ptr<Inner> inner_of(const Engine& engine) { return engine.inner_; }

Engine engine_over(std::shared_ptr<Inner> inner) { return Engine(std::move(inner)); }

EngineControl Engine::control() const { return EngineControl(inner_); }

EventSubscriber Engine::subscribe(std::size_t capacity) const { return inner_->subscribe(capacity); }

Engine& Engine::operator=(Engine&& o) noexcept {
  if (this != &o) {
    release();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

void Engine::release() {
  if (!inner_) return;
  if (inner_->shutdown.receiver_count() > 0) inner_->shutdown.set(true);
  inner_.reset();
}

namespace {

// How long a shutdown waits for the event senders' tasks to hand on what is queued.
constexpr std::chrono::milliseconds kForwardWait{200};

// The command to the send of the id, else to the receive; UnknownTransfer for neither.
EngineResult<void> post(Inner& inner, const TransferId& id, OutMsg out, InMsg in) {
  if (inner.post_outgoing(id, std::move(out))) return {};
  if (inner.post_incoming(id, std::move(in))) return {};
  return std::unexpected(EngineError::unknown_transfer());
}

}  // namespace

EngineResult<void> Engine::pause(const TransferId& id) {
  return post(*inner_, id, OutMsg{OutMsg::Pause{}}, InMsg{InMsg::Pause{}});
}

EngineResult<void> Engine::resume(const TransferId& id) {
  return post(*inner_, id, OutMsg{OutMsg::Resume{}}, InMsg{InMsg::Resume{}});
}

EngineResult<void> Engine::cancel(const TransferId& id) {
  return post(*inner_, id, OutMsg{OutMsg::Cancel{}}, InMsg{InMsg::Cancel{}});
}

EngineResult<void> Engine::accept(const TransferId& id) {
  if (!inner_->post_incoming(id, InMsg{InMsg::Accept{}})) return std::unexpected(EngineError::unknown_transfer());
  return {};
}

void Engine::pause_all() {
  for (auto& t : inner_->all_outgoing()) t->send(OutMsg{OutMsg::Pause{}});
  for (auto& t : inner_->all_incoming()) t->send(InMsg{InMsg::Pause{}});
}

void Engine::resume_all() {
  for (auto& t : inner_->all_outgoing()) t->send(OutMsg{OutMsg::Resume{}});
  for (auto& t : inner_->all_incoming()) t->send(InMsg{InMsg::Resume{}});
}

PeerAddr Engine::addr() const { return peer_addr(inner_->node.addr()); }

void Engine::retry_now() { inner_->retry.notify_waiters(); }

void Engine::send_album_messages(const AlbumDelivery& messages) { session::deliver_album(inner_, messages); }

namespace {

// The refusal of a configuration without one of the seams the engine cannot run without:
// the store is the Store error's, the others the endpoint's (the net layer refuses its
// endpoint without contact hooks the same way).
std::optional<EngineError> missing_seam(const EngineSeams& s) {
  if (!s.store) return EngineError::from_store(store::StoreError::other("none given"));
  if (!s.contacts) return EngineError::from_net(net::NetError::bind("no contact policy"));
  if (!s.addresses) return EngineError::from_net(net::NetError::bind("no address book"));
  if (!s.accept) return EngineError::from_net(net::NetError::bind("no accept policy"));
  return std::nullopt;
}

EngineResult<net::NodeSettings> node_settings(const EngineConfig& config) {
  net::NodeSettings s;
  const auto secret = config.device.identity.transport().bytes();
  std::copy(secret.begin(), secret.end(), s.secret_key.begin());
  auto transport = config.tuning.transport.quic_config();
  if (!transport) return std::unexpected(EngineError::from_net(std::move(transport.error())));
  s.transport = *transport;
  s.contacts = std::make_shared<PolicyHooks>(config.seams.contacts);
  s.bind_addrs = config.test.binding.addrs;
  s.relay_url = config.device.relay_url;
  s.relay_roots_pem = config.test.binding.relay_roots_pem;
  s.relay_only = config.device.relay_only;
  // Only a relay is waited for.
  if (config.device.relay_url) s.home_relay_wait = config.limits.home_relay_wait;
  return s;
}

void restore_all(const std::shared_ptr<Inner>& engine, std::vector<store::StoredTransfer> stored) {
  for (auto& t : stored) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, store::StoredTransfer::Outgoing>) {
            send::restore(engine, v.id, std::move(v.record), std::move(v.state));
          } else if constexpr (std::is_same_v<V, store::StoredTransfer::Incoming>) {
            receive::restore(engine, v.id, std::move(v.record), std::move(v.state));
          } else {
            send::restore_intent(engine, v.id, std::move(v.intent));
          }
        },
        t.value);
  }
}

// The delete queue (empty when it cannot be read) and the ended map (the last record of
// a transfer wins), before any stored send or receive is restored.
awaitable<void> load_hold_state(Inner& inner, hold::Runtime& rt) {
  auto deletes = co_await inner.store_op([](store::TransferStore& s) { return s.hold_deletes(); });
  if (deletes) {
    co_await rt.load_deletes(*deletes);
  }
  auto ended = co_await inner.store_op([](store::TransferStore& s) { return s.ended(); });
  if (ended) {
    for (const auto& e : *ended) rt.set_ended(e.id, e.flag);
  }
}

}  // namespace

awaitable<EngineResult<Started>> Engine::start(Executors executors, EngineConfig config) {
  if (auto missing = missing_seam(config.seams)) co_return std::unexpected(std::move(*missing));
  const auto save_dir = config.device.save_dir;
  auto create = [save_dir] { return files::make_folder(save_dir); };
  auto job = co_await async::blocking(executors.blocking, std::move(create));
  const IoResult<void> made = job ? std::move(*job) : IoResult<void>(std::unexpected(std::move(job.error())));
  if (!made) co_return std::unexpected(EngineError::save_dir(save_dir, made.error()));

  if (config.device.relay_url) {
    auto parsed = net::relay::parse_relay_url(*config.device.relay_url);
    if (!parsed) co_return std::unexpected(EngineError::from_net(std::move(parsed.error())));
  }
  auto settings = node_settings(config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto binding = net::Node::bind_and_wait(std::move(*settings));
  auto node = co_await std::move(binding);
  if (!node) {
    auto e = std::move(node.error());
    if (e.kind != net::NetError::Kind::Bind) e = net::NetError::bind(e.text());
    co_return std::unexpected(EngineError::from_net(std::move(e)));
  }

  const auto instance = draw_id();
  if (!instance) {
    co_await node->close();
    co_return std::unexpected(EngineError::from_identity(IdentityError::random_failed()));
  }
  std::shared_ptr<hold::Runtime> held;
  std::optional<hold::Inbox> inbox;
  if (config.seams.hold_service) {
    auto [rt, in] = hold::Runtime::make(config.seams.hold_service, config.limits.hold_limits);
    held = std::move(rt);
    inbox.emplace(std::move(in));
  }
  auto [inner, events] = Inner::create(Inner::Parts{
      .executors = std::move(executors),
      .config = std::move(config),
      .node = *node,
      .instance = *instance,
      .hold = held,
  });

  auto load = [](store::TransferStore& s) { return s.load(); };
  auto loaded = co_await inner->store_op(std::move(load));
  if (!loaded) {
    co_await inner->node.close();
    co_return std::unexpected(EngineError::from_store(std::move(loaded.error())));
  }
  if (held) co_await load_hold_state(*inner, *held);
  restore_all(inner, std::move(*loaded));

  if (held) {
    inner->spawn(manager(inner, held, std::move(*inbox)));
    inner->spawn(janitor(inner, held));
    held->wake_janitor();
  }
  inner->spawn(session::accept_loop(inner));
  inner->spawn(session::address_watch(inner));
  co_return Started{Engine(std::move(inner)), std::move(events)};
}

awaitable<void> Engine::shutdown(Engine engine) {
  auto inner = engine.inner_;
  if (!inner) co_return;
  const auto& timing = inner->config.test.timing;

  auto incoming = inner->all_incoming();
  if (!incoming.empty()) {
    std::vector<async::Receiver<std::monostate>> answers;
    for (const auto& t : incoming) {
      auto [reply, answer] = async::bounded_channel<std::monostate>(1);
      t->send(InMsg{InMsg::Request{std::move(reply)}});
      answers.push_back(std::move(answer));
    }
    incoming.clear();
    const auto deadline = async::Clock::now() + timing.stop_answers;
    for (auto& a : answers) {
      auto answered = a.recv();
      if (!co_await async::with_deadline(deadline, std::move(answered))) {
        log::warn("shutdown: a receive did not stop in time");
        break;
      }
    }
  }

  // Set even with nobody following the watch, so that no task starts from here on and
  // the control handle sees the engine gone.
  inner->shutdown.set(true);

  auto sessions = inner->sessions.all();
  for (const auto& s : sessions) s->close_normal(session::kShutdown);
  sessions.clear();

  co_await inner->node.close(session::kShutdown);
  if (!co_await inner->active->wait_drained(timing.drain)) {
    log::warn("shutdown: {} engine tasks still running", inner->active->count());
  }
  // What event senders queued before now reaches the subscribers before their end (at
  // most kForwardWait: a sender that never stops does not hold the shutdown up).
  for (auto waited = std::chrono::milliseconds(0); waited < kForwardWait && !inner->forwards_idle();
       waited += std::chrono::milliseconds(1)) {
    co_await async::sleep_for(std::chrono::milliseconds(1));
  }
  inner->close_events();
  inner.reset();
  engine.release();
}

}  // namespace kivo::engine
