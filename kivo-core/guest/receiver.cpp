/*
 * Opens a guest link and hands out handles that pass each call on to one shared state object.
 * `start` checks the settings, draws the secrets, binds the listener and launches the sweep, and
 * it returns a receiver only once all of that has worked. The handles share a `Core`, while the
 * server and the sweep are given the `Shared` behind it, so the end of the last handle is noticed
 * even with those tasks running. Calls that suspend first copy the pointer to `Shared`, then work
 * under the lock of the batch concerned.
 */
#include "kivo-core/guest/receiver.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kivo-core/guest/files.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/task.hpp"

namespace kivo::guest {

using boost::asio::awaitable;

namespace {

// Bounds for the chunk size as a power of two: 16 gives 65,536 bytes, 24 gives 16,777,216.
constexpr std::uint8_t kMinChunkLog2 = 16;
constexpr std::uint8_t kMaxChunkLog2 = 24;

// The drop's half of stop: ends the batches with the shared state held, then lets go.
awaitable<void> shut_down_dropped(std::shared_ptr<Shared> shared) { co_await shared->shut_down(); }

}  // namespace

// Exists only for its destructor, which runs when the last handle goes. `Shared` must not hold a
// `Core`, or that moment would never come.
struct GuestReceiver::Core {
  net::guest_http::Endpoint addr;
  std::shared_ptr<Shared> shared;

  Core(net::guest_http::Endpoint a, std::shared_ptr<Shared> s) : addr(a), shared(std::move(s)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    // Set before either branch, so the link counts as over even while the spawned shutdown has not
    // yet run.
    shared->over.store(true);
    if (async::Runtime::current() == nullptr) {
      shared->close_listener();
      return;
    }
    // The coroutine takes the pointer by value: its frame keeps the state alive after this object
    // is gone.
    async::spawn(shared->executor(), shut_down_dropped(shared));
  }
};

awaitable<std::expected<GuestReceiver::Started, GuestError>> GuestReceiver::start(
    GuestConfig config, async::Sender<engine::TransferEvent> events, LinkEnv env) {
  // An out-of-range value is moved to the nearest bound and not refused: 12 becomes 16, 30 becomes
  // 24. The route code later shifts by this number to get the chunk size.
  config.chunk_log2 = std::clamp(config.chunk_log2, kMinChunkLog2, kMaxChunkLog2);
  const auto interface = GuestInterface::make(config.interface.ip(), config.interface.prefix());
  if (!interface) co_return std::unexpected(interface.error());

  // Whatever an earlier run left: its outcome does not stop the start.
  auto tidy = [dir = config.save_dir] { return files::remove_leftovers(dir); };
  const auto tidied = co_await async::blocking(env.blocking, std::move(tidy));
  // Two layers to unwrap: whether the blocking call itself came through, then whether the removal
  // worked. Only then is there a count to log.
  if (tidied && *tidied && **tidied > 0) log::debug("guest leftovers removed: {}", **tidied);

  GuestToken link_id;
  GuestKey link_key;
  // Drawn before the bind, so a failed draw returns with no listener to take down.
  if (!env.hooks.random(link_id.bytes) || !env.hooks.random(link_key.bytes)) {
    co_return std::unexpected(GuestError::listen(IoError::make(IoKind::Other, "no randomness")));
  }

  auto [notice_tx, notice_rx] = async::channel<GuestNotice>();
  // Copied out now because `config` is moved into the shared state below.
  const auto sweep_period = config.sweep_period;
  // The window runs from here, before the bind.
  auto shared = std::make_shared<Shared>(SharedInit{std::move(config), link_id, link_key, std::move(events),
                                                    std::move(notice_tx), env.executor, env.blocking,
                                                    std::move(env.hooks)});
  auto bound = net::guest_http::GuestListener::bind(env.executor, interface->ip(), shared,
                                                     {shared->config.chunk_log2, env.timing});
  // On this return the local `shared` is released with everything moved into it, and the sweep has
  // not been spawned yet.
  if (!bound) co_return std::unexpected(GuestError::listen(bound.error()));
  // Read before `bound` is moved from on the next line.
  const auto addr = bound->local_address();
  shared->set_listener(std::move(*bound));
  async::spawn(env.executor, Shared::sweep_loop(shared, sweep_period));
  log::debug("guest link open on {}:{}", addr.address().to_string(), addr.port());
  co_return Started{GuestReceiver(std::make_shared<Core>(addr, std::move(shared))), std::move(notice_rx)};
}

std::string GuestReceiver::link() const {
  const Shared& s = *core_->shared;
  return fmt::format("http://{}:{}/g/{}#k={}", core_->addr.address().to_string(), core_->addr.port(),
                     encode_base64(s.link_id.bytes), encode_base64(s.link_key.bytes));
}

const net::guest_http::Endpoint& GuestReceiver::addr() const { return core_->addr; }

std::chrono::steady_clock::duration GuestReceiver::window_left() const { return core_->shared->window_left(); }

std::shared_ptr<Batch> GuestReceiver::find(const GuestBatchId& id) const { return core_->shared->find(id); }

std::vector<std::shared_ptr<Batch>> GuestReceiver::batches() const { return core_->shared->batches(); }

bool GuestReceiver::is_over() const { return core_->shared->is_over(); }

bool GuestReceiver::is_closed() const { return core_->shared->is_closed(); }

awaitable<void> GuestReceiver::closed() const {
  auto signal = core_->shared->closed_signal();
  co_await signal.wait_for([](bool v) { return v; });
}

// The batch's lock is held from the state check to `allow_batch`, across the wait for the file
// system, so a cancel arriving meanwhile has to queue and cannot change the state in between.
awaitable<std::expected<void, GuestError>> GuestReceiver::allow(const GuestBatchId& id) const {
  const std::shared_ptr<Shared> shared = core_->shared;
  if (shared->is_over()) co_return std::unexpected(GuestError::of(GuestError::Kind::Ended));
  const auto batch = shared->find(id);
  if (!batch) co_return std::unexpected(GuestError::of(GuestError::Kind::NoSuchBatch));
  auto guard = co_await batch->lock();
  if (guard->state != GuestBatchState::Waiting) co_return std::unexpected(GuestError::of(GuestError::Kind::NotWaiting));
  // Captures a plain pointer; the local `shared` keeps the object alive until the awaited call
  // returns, even if the receiver is dropped.
  auto ask = [s = shared.get(), total = batch->total] { return s->has_space(total); };
  const auto room = co_await async::blocking(shared->blocking_executor(), std::move(ask));
  // A space check that could not run counts as no space.
  if (!room || !*room) co_return std::unexpected(GuestError::of(GuestError::Kind::NoSpace));
  shared->allow_batch(*batch, *guard);
  co_return std::expected<void, GuestError>{};
}

// Locks one batch after another, so the list is not a picture of a single moment: an early entry
// may have been decided before the last one is read.
awaitable<std::vector<GuestOffer>> GuestReceiver::waiting() const {
  std::vector<GuestOffer> out;
  for (const auto& batch : core_->shared->batches()) {
    auto guard = co_await batch->lock();
    if (guard->state == GuestBatchState::Waiting) out.push_back(batch->offer());
  }
  co_return out;
}

awaitable<void> GuestReceiver::stop() const {
  const std::shared_ptr<Shared> shared = core_->shared;
  // Set before the first suspension, so admission is already closed while the batches are being
  // ended.
  shared->over.store(true);
  co_await shared->shut_down();
}

void GuestReceiver::leave_waiting() const { core_->shared->leave_waiting(); }

// Points at `Shared`, not at `Core`, so a weak handle can still reach a link whose receivers are
// all gone.
GuestReceiver::Weak GuestReceiver::weak() const { return Weak(core_->shared); }

void GuestReceiver::Weak::close_now() const {
  if (const auto shared = shared_.lock()) shared->close_listener();
}

const std::shared_ptr<Shared>& ReceiverInternals::shared(const GuestReceiver& receiver) {
  return receiver.core_->shared;
}

}  // namespace kivo::guest
