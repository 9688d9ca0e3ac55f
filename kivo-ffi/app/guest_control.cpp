// Guest receive control: starting a link on the best local interface, its notices to the
// view model, its end when its interface goes away, and its stop.

#include "kivo-ffi/app/guest_control.hpp"

#include <utility>
#include <variant>

#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/utf8.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/types/units.hpp"

namespace kivo::app {

using Code = KivoErrorCode;
using Receiver = guest::GuestReceiver;

// The cast drops the fraction, so 1.9 s gives 1 and 0.9 s gives 0. The sign is tested before the
// conversion to unsigned, where a negative count would wrap to a huge number and be capped to the
// maximum instead of zero.
std::uint32_t lifetime_of(std::chrono::steady_clock::duration left) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return secs <= 0 ? 0 : cap_u32(static_cast<std::uint64_t>(secs));
}

GuestLinkView guest_link_view(const Receiver& receiver) {
  return GuestLinkView{receiver.link(), lifetime_of(receiver.window_left())};
}

// The total comes from the offer itself and is not summed again from the capped file sizes.
GuestOfferView guest_offer_view(const guest::GuestOffer& offer) {
  GuestOfferView v;
  v.id = offer.id.to_base64();
  v.name = offer.label;
  v.address = offer.address.to_string();
  for (const auto& f : offer.files) v.files.push_back(GuestFileView{f.name, clamp_i64(f.size)});
  v.total_bytes = clamp_i64(offer.total);
  return v;
}

// Both parameters are taken by value because the task runs on after guest_start has returned.
boost::asio::awaitable<void> forward_guest_notices(async::Receiver<guest::GuestNotice> notices,
                                                   std::weak_ptr<App> weak) {
  for (;;) {
    auto n = co_await notices.recv();
    if (!n) co_return;
    // Locked only once a notice has arrived, and let go at the end of each round, so waiting for
    // the next notice does not keep the App alive.
    auto app = weak.lock();
    if (!app) co_return;
    // The explicit Notice return type is needed: the branches build different types, and visit
    // wants one result type for all alternatives.
    Notice out = std::visit(
        [](auto& v) -> Notice {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, guest::GuestNotice::Offer>) {
            return GuestWaiting{guest_offer_view(v.offer)};
          } else {
            return GuestGone{v.id.to_base64()};
          }
        },
        n->value);
    // The notice enters the model before changed() is called, so whoever that wakes finds it
    // there.
    app->model().with([&](Model& m) { m.notice(std::move(out)); });
    app->changed();
  }
}

// A link that closed by itself can stay in the slot until watch_guest clears it, hence the
// is_closed test. The returned copy keeps the receiver alive even if guest_stop empties the slot
// meanwhile.
std::shared_ptr<Receiver> App::guest_running() const {
  auto g = guest_.with([](const std::shared_ptr<Receiver>& r) { return r; });
  if (!g || g->is_closed()) return nullptr;
  return g;
}

// Text that does not parse gets UnknownTransfer, the same code guest_code gives for NoSuchBatch,
// so callers handle one case.
AppResult<GuestBatchId> App::guest_batch(std::string_view text) {
  auto id = GuestBatchId::from_base64(trim_white_space(text));
  if (!id) return std::unexpected(KivoError::make(Code::UnknownTransfer, "unknown batch"));
  return *id;
}

// Checks come first and the link is started last, so a failure on the way leaves no link behind.
// The slot, the weak list and the two tasks are set up only after Receiver::start succeeds.
boost::asio::awaitable<AppResult<GuestLinkView>> App::guest_start() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto owner = model_.with([](Model& m) { return m.identity().username; });
  if (!owner) co_return std::unexpected(KivoError::make(Code::NotRegistered, "this device is not registered"));

  // One start at a time from here to the filled slot: two at once would otherwise both
  // find the slot empty and leave one link listening out of every stop's reach.
  auto serial = co_await guest_starts_.lock();
  // A repeated start is not an error: it returns the link already running, with the time it has
  // left now.
  if (auto running = guest_running()) co_return guest_link_view(*running);

  guest::CandidateSource source = options_.candidates ? options_.candidates : guest::CandidateSource(guest::local_candidates);
  // The job gets its own copy of source, because the original is moved into the watcher further
  // down.
  auto list = [source] { return source(); };
  auto listed = co_await async::blocking(runtime_->blocking_executor(), std::move(list));
  // Two failures can hide here, that of the blocking job and that of the listing it ran; both
  // become Internal.
  if (!listed || !*listed) co_return std::unexpected(KivoError::make(Code::Internal, "could not list the network"));
  auto chosen = guest::choose(**listed);
  if (!chosen) co_return std::unexpected(KivoError::make(Code::NoLocalNetwork, "no local network"));

  // The sender is taken out in its own scope so that the engine's read lock is released before the
  // link is started.
  std::optional<async::Sender<engine::TransferEvent>> events;
  {
    auto slot = co_await engine_.read();
    if (slot->has_value()) events.emplace((*slot)->event_sender());
  }
  if (!events) co_return std::unexpected(KivoError::make(Code::EngineNotRunning, "the engine is not running"));

  const GuestTiming& t = options_.guest_timing;
  guest::GuestConfig config(std::move(*owner), paths_.save, *chosen);
  config.window = t.window;
  config.waiting_limit = t.waiting_limit;
  config.stall_limit = t.stall_limit;
  config.quiet_after = t.quiet_after;
  config.linger = t.linger;
  config.sweep_period = t.sweep_period;
  // The 64-bit operand matters: 2 << 30 is 2,147,483,648, one more than a 32-bit int can hold.
  config.max_file_bytes = std::uint64_t{2} << 30;
  config.max_link_bytes = std::uint64_t{5} << 30;
  config.max_files = 100;
  config.quarantine = true;
  config.chunk_log2 = 22;
  auto env = guest::LinkEnv::of(*runtime_);
  env.hooks = options_.guest_hooks;
  auto started = co_await Receiver::start(std::move(config), std::move(*events), std::move(env));
  if (!started) co_return std::unexpected(guest_err(started.error()));

  auto receiver = std::make_shared<Receiver>(std::move(started->receiver));
  guest_links_.with([&](std::vector<Receiver::Weak>& links) {
    // Dropping expired entries at each start keeps the list from growing with every link ever
    // made.
    std::erase_if(links, [](const Receiver::Weak& l) { return l.expired(); });
    links.push_back(receiver->weak());
  });
  // The slot may still hold a closed link. It is swapped out inside the call but released after
  // it, so its destructor does not run while the slot is being accessed.
  auto dropped = guest_.with([&](std::shared_ptr<Receiver>& g) { return std::exchange(g, receiver); });
  dropped.reset();
  std::weak_ptr<App> me = weak_from_this();
  spawn_task(forward_guest_notices(std::move(started->notices), me));
  spawn_task(watch_guest(receiver, me, std::move(source), runtime_->blocking_executor(), t.watch_tick));
  co_return guest_link_view(*receiver);
}

boost::asio::awaitable<void> App::guest_stop() {
  // A start in progress finishes first, so its link is the one stopped.
  auto serial = co_await guest_starts_.lock();
  // Emptying the slot before stopping makes guest_running report no link at once, and a second
  // stop finds nothing to do.
  auto running = guest_.with([](std::shared_ptr<Receiver>& g) { return std::exchange(g, nullptr); });
  // Unlocked before the stop is awaited, so a new start need not wait for the old link to wind
  // down.
  serial.unlock();
  if (running) co_await running->stop();
}

// No running link is a normal answer: a status with no link set and no offers.
boost::asio::awaitable<AppResult<GuestStatusView>> App::guest_status() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  GuestStatusView status;
  auto running = guest_running();
  if (!running) co_return status;
  status.link = guest_link_view(*running);
  for (const auto& batch : running->batches()) {
    // The offer is copied under the batch lock and turned into a view after it is released.
    // Batches already decided are left out.
    std::optional<guest::GuestOffer> offer;
    {
      auto inner = co_await batch->lock();
      if (inner->state == guest::GuestBatchState::Waiting) offer = batch->offer();
    }
    if (offer) status.offers.push_back(guest_offer_view(*offer));
  }
  co_return status;
}

namespace {

KivoError guest_kind(guest::GuestError::Kind kind) { return guest_err(guest::GuestError::of(kind)); }

}  // namespace

// The id is parsed before the link is looked up, so malformed text gives UnknownTransfer even when
// no link runs.
boost::asio::awaitable<AppResult<>> App::guest_allow(std::string text) {
  using Kind = guest::GuestError::Kind;
  auto id = guest_batch(text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto running = guest_running();
  if (!running) co_return std::unexpected(guest_kind(Kind::Ended));
  auto allowed = co_await running->allow(*id);
  if (!allowed) co_return std::unexpected(guest_err(allowed.error()));
  co_return AppResult<>{};
}

// Unlike guest_allow, this changes the batch itself. The batch lock is held from the state check
// to the end, so two declines cannot both pass; the second gets NotWaiting.
boost::asio::awaitable<AppResult<>> App::guest_decline(std::string text) {
  using Kind = guest::GuestError::Kind;
  auto id = guest_batch(text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto running = guest_running();
  if (!running) co_return std::unexpected(guest_kind(Kind::Ended));
  auto batch = running->find(*id);
  if (!batch) co_return std::unexpected(guest_kind(Kind::NoSuchBatch));
  auto inner = co_await batch->lock();
  if (inner->state != guest::GuestBatchState::Waiting) co_return std::unexpected(guest_kind(Kind::NotWaiting));
  inner->state = guest::GuestBatchState::Declined;
  // Goes with the state change above: both happen once for a batch, under the same lock.
  running->leave_waiting();
  co_return AppResult<>{};
}

// Holds the receiver strongly until it closes but the App only weakly. The executor and source are
// passed in so that the checks need no App.
boost::asio::awaitable<void> App::watch_guest(std::shared_ptr<Receiver> receiver, std::weak_ptr<App> weak,
                                              guest::CandidateSource source, boost::asio::any_io_executor blocking,
                                              std::chrono::milliseconds tick) {
  // The first round does not wait, which catches an interface lost while the link was starting;
  // later rounds come one tick apart.
  std::chrono::milliseconds next{0};
  for (;;) {
    auto closed = receiver->closed();
    auto wait = async::sleep_for(next);
    auto woke = co_await async::first_of(std::move(closed), std::move(wait));
    // Index 0 is closed(), the first argument of first_of.
    if (woke.index() == 0) break;
    next = tick;
    // Is the link's address still one a link may serve? A job that fails says yes.
    const auto at = receiver->addr().address();
    // Stays false for an address that is not IPv4, so such a link is stopped in the first round.
    bool usable = false;
    if (at.is_v4()) {
      // Capturing source by reference works because this coroutine awaits the job before going on.
      // A listing that fails counts as usable, so one bad look does not end a link.
      auto ask = [&source, ip = at.to_v4()] {
        auto now = source();
        return !now || guest::still_usable(*now, ip);
      };
      auto asked = co_await async::blocking(blocking, std::move(ask));
      usable = !asked || *asked;
    }
    // No break here: the next round sees the receiver closed and leaves by the one exit.
    if (!usable) co_await receiver->stop();
  }
  auto app = weak.lock();
  if (!app) co_return;
  app->guest_.with([&](std::shared_ptr<Receiver>& g) {
    // After guest_stop the slot may be empty or already hold a newer link, which must not be
    // cleared.
    if (g == receiver) g.reset();
  });
  // Sent however the link ended, by guest_stop as well as by a lost interface.
  app->model_.with([](Model& m) { m.notice(GuestEnded{}); });
  app->changed();
}

}  // namespace kivo::app
