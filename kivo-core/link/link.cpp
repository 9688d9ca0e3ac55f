/*
 * Opens a link from its configuration and files, holds its shared state and ends it again.
 * ServerLink::open checks the URLs, loads the pins and the account status and moves everything
 * into one Shared, to which the facade's methods forward. Readers take copies out of locked cells,
 * while state, stop value and loop count are watches that tasks can wait on. To close, call
 * shutdown first and loops_ended after it: the first tells the loops to stop, the second waits for
 * them.
 */
#include "kivo-core/link/link.hpp"

#include <system_error>

#include "kivo-core/link/account_file.hpp"
#include "kivo-core/link/internal/shared.hpp"
#include "kivo-core/link/url.hpp"
#include "kivo-core/net/loop.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::link {

// ---- Shared ----

Shared::Shared(Parts parts)
    : config_(std::move(parts.config)),
      client_(std::move(parts.client)),
      executors_(std::move(parts.executors)),
      pins_(config_.link_dir / kPinsFileName, executors_.blocking),
      keys_(std::move(parts.keys)),
      events_(std::move(parts.events)),
      directory_(std::move(parts.directory)),
      account_(AccountCell{parts.account, 0}) {}

void Shared::emit(LinkEvent event) { events_.send(std::move(event)); }

void Shared::set_state(LinkState s) {
  {
    // Compare and store share one lock: otherwise two callers bringing the same new state could
    // both pass the check and emit it twice.
    std::lock_guard lk(state_mu_);
    if (state_.get() == s) return;
    state_.set(s);
    // Sent under the lock, so the events keep the order of the changes.
    emit(LinkEvent::State{s});
  }
  log::debug("server link state state={}", debug_name(s));
}

void Shared::stop() {
  // Both shutdown and the last link copy's end come here; the check keeps the later call from
  // waking the watchers again.
  if (!stop_.get()) stop_.set(true);
}

namespace {

// One count of the link's loops, released when it is destroyed.
class LoopCount {
 public:
  explicit LoopCount(std::shared_ptr<async::Watch<int>> loops) : loops_(std::move(loops)) {
    // Counted on construction, which spawn_loop does before it hands the loop over, so a
    // loops_ended call right after it already sees the loop.
    loops_->modify([](int& n) { ++n; });
  }
  // The source is left null and its destructor then skips the decrement, so one loop is counted
  // down once however often the count is moved.
  LoopCount(LoopCount&& o) noexcept : loops_(std::exchange(o.loops_, nullptr)) {}
  LoopCount& operator=(LoopCount&&) = delete;
  ~LoopCount() {
    if (loops_) loops_->modify([](int& n) { --n; });
  }

 private:
  std::shared_ptr<async::Watch<int>> loops_;
};

// The loop's frame, and the link it holds, is gone once its co_await ends, before the count.
boost::asio::awaitable<void> counted_loop(LoopCount count, boost::asio::awaitable<void> loop) {
  (void)count;
  co_await std::move(loop);
}

}  // namespace

void Shared::spawn_loop(std::string what, boost::asio::awaitable<void> loop, std::function<void()> failed) {
  auto counted = counted_loop(LoopCount(loops_), std::move(loop));
  net::spawn_loop(executors_.work, std::move(what), std::move(counted), std::move(failed));
}

boost::asio::awaitable<bool> Shared::loops_ended(Duration limit) const {
  auto rx = loops_->subscribe();
  auto none = [](int n) { return n == 0; };
  auto won = co_await async::first_of(rx.wait_for(none), async::sleep_for(limit));
  // The count is read again because the last loop may end just as the timer wins; that still gives
  // true.
  co_return won.index() == 0 || loops_->get() == 0;
}

std::shared_ptr<LinkHooks> Shared::hooks() const {
  // The caller gets its own shared_ptr, so the observer stays alive while in use even if set_hooks
  // replaces it meanwhile.
  return hooks_.with([](const std::shared_ptr<LinkHooks>& h) { return h; });
}

void Shared::set_hooks(std::shared_ptr<LinkHooks> hooks) {
  // The old observer is released outside the lock.
  hooks_.with([&](std::shared_ptr<LinkHooks>& h) { h.swap(hooks); });
}

std::shared_ptr<LinkEngine> Shared::engine() const {
  return engine_.with([](const std::shared_ptr<LinkEngine>& e) { return e; });
}

void Shared::put_engine(std::shared_ptr<LinkEngine> engine) {
  // After the swap the parameter holds the old engine, which is thus released after the lock, as
  // in set_hooks.
  engine_.with([&](std::shared_ptr<LinkEngine>& e) { e.swap(engine); });
}

LinkError Shared::pins_not_saved(const IoError& e) {
  log::warn("could not save the contact pins error={}", e.text());
  return LinkError::key_store(io_error("saving the contact pins", e));
}

boost::asio::awaitable<void> Shared::pins_settled() {
  // The guard is dropped at once: getting the lock is the whole wait. An update that starts later
  // is not held back.
  auto guard = co_await pin_lock_.lock();
}

std::optional<api::AccountStatus> Shared::account() const {
  return account_.with([](const AccountCell& a) { return a.status; });
}

boost::asio::awaitable<void> Shared::set_account(std::optional<api::AccountStatus> status) {
  const bool changed = account_.with([&](AccountCell& cell) {
    if (cell.status == status) return false;
    cell.status = status;
    ++cell.decided;
    return true;
  });
  if (!changed) co_return;
  {
    // One writer at a time, and each writes the value decided last: a writer that got
    // the lock late never puts back an older value.
    auto guard = co_await account_file_lock_.lock();
    const AccountCell latest = account_.with([](const AccountCell& a) { return a; });
    // Say value 1 is being written while callers with 2 and 3 queue. The caller of 2 gets the
    // lock, finds 3 decided and writes that; the caller of 3 then sees 3 > 3 is false and skips.
    // The status loaded at open has number 0, equal to account_written_, so it is not written
    // back.
    if (latest.decided > account_written_) {
      auto job = [dir = config_.link_dir, s = latest.status] { return write_account_file(dir, s); };
      auto written = co_await async::blocking(executors_.blocking, std::move(job));
      // Two layers can fail: the outer result is that of running the job on the pool, the inner
      // one that of the file write.
      const IoError* failure = !written ? &written.error() : (!*written ? &written->error() : nullptr);
      if (failure != nullptr) log::debug("account status not saved error={}", failure->text());
      // Moves on after a failed write too, so the same value is not tried again; the next change
      // of status writes anew.
      account_written_ = latest.decided;
    }
  }
  log::debug("account status status={}", status ? api::debug_name(*status) : std::string_view("None"));
  if (status) emit(LinkEvent::Account{*status});
}

std::string Shared::debug() const { return "ServerLink(" + config_.server_url + ")"; }

// ---- ServerLink ----

LinkResult<ServerLink::Opened> ServerLink::open(LinkConfig config, KeyStore keys, engine::Executors executors) {
  auto client = ServerClient::with_plain_http(executors.work, config.server_url, config.tls_roots, config.client,
                                              config.allow_plain_http, config.seams);
  if (!client) return std::unexpected(LinkError(std::move(client.error())));
  if (config.relay_url) {
    // Only the verdict is used here; the configuration keeps the relay URL as it was given.
    auto relay = check_url_inner(*config.relay_url, true, false, config.allow_plain_http);
    if (!relay) return std::unexpected(LinkError(std::move(relay.error())));
  }
  if (config.allow_plain_http) log::warn("plain http:// server and relay URLs are allowed (operator opt-in)");

  std::error_code ec;
  // A directory that already exists is no error. It must come before the reads below, and the
  // error_code form reports a failure without throwing.
  std::filesystem::create_directories(config.link_dir, ec);
  if (ec) {
    return std::unexpected(LinkError::key_store(KeyStoreError::storage("creating the link directory: " + ec.message())));
  }
  DirState directory = load_pins(config.link_dir / kPinsFileName);
  auto account = read_account_file(config.link_dir);

  auto [tx, rx] = async::channel<LinkEvent>();
  auto shared = std::make_shared<Shared>(Shared::Parts{std::move(config), std::move(*client), std::move(executors),
                                                       std::move(keys), std::move(tx), std::move(directory), account});
  return Opened{ServerLink(std::move(shared)), std::move(rx)};
}

ServerLink::ServerLink(std::shared_ptr<Shared> s)
    : shared_(std::move(s)), stop_on_drop_(std::make_shared<StopOnDrop>(shared_)) {}

ServerLink::StopOnDrop::~StopOnDrop() { shared_->stop(); }

boost::asio::awaitable<bool> ServerLink::loops_ended(Duration limit) const { return shared_->loops_ended(limit); }

LinkState ServerLink::state() const { return shared_->state(); }

void ServerLink::reconnect_events() const { shared_->reconnect_signal().notify_one(); }

std::optional<api::AccountStatus> ServerLink::account_status() const { return shared_->account(); }

bool ServerLink::is_registered() const { return shared_->keys().is_registered(); }

std::optional<Username> ServerLink::username() const { return shared_->keys().username(); }

void ServerLink::set_hooks(std::shared_ptr<LinkHooks> hooks) const { shared_->set_hooks(std::move(hooks)); }

std::optional<PendingRecovery> ServerLink::pending_recovery() const { return shared_->keys().pending_recovery(); }

std::string ServerLink::debug() const { return shared_->debug(); }

boost::asio::awaitable<void> ServerLink::shutdown() const {
  // Stop comes first, so that authed sends nothing new while the pin update is awaited. A second
  // shutdown changes nothing: both setters ignore a repeated value.
  shared_->stop();
  shared_->set_state(LinkState::Stopped);
  co_await shared_->pins_settled();
}

std::optional<ContactInfo> ServerLink::contact(std::string_view username) const {
  auto name = Username::parse(username);
  if (!name) return std::nullopt;
  return shared_->with_directory([&](const DirState& d) { return d.contact(*name); });
}

ContactsView ServerLink::contacts() const {
  // Contacts and waiting adds are copied under one lock, so both belong to the same moment.
  return shared_->with_directory([](const DirState& d) {
    ContactsView view;
    // The directory keeps its pins in username order already.
    for (const auto& [name, pin] : d.contacts()) {
      // A pin that is no longer connected is still listed while it holds a presented key.
      if (pin.connected || pin.presented_key) view.contacts.push_back(d.info(pin));
    }
    view.waiting = d.waiting();
    return view;
  });
}

LinkResult<DeviceKey> ServerLink::device_of(std::string_view username) const {
  auto name = Username::parse(username);
  if (!name) return std::unexpected(LinkError::invalid_username(name.error()));
  // The return type is spelled out because the branches return different types, an error or a key.
  return shared_->with_directory([&](const DirState& d) -> LinkResult<DeviceKey> {
    const auto info = d.contact(*name);
    if (info && info->status.kind == ContactStatus::Kind::KeyChanged) {
      return std::unexpected(LinkError::with_name(LinkError::Kind::KeyChanged, name->text()));
    }
    if (info && info->status.kind == ContactStatus::Kind::Connected) {
      const auto it = d.contacts().find(*name);
      // Connected status alone is not enough: a pin that is not trusted falls through to
      // NotAContact. The key is copied out before the lock is released.
      if (it != d.contacts().end() && it->second.trusted()) return it->second.device_key;
    }
    return std::unexpected(LinkError::with_name(LinkError::Kind::NotAContact, name->text()));
  });
}

}  // namespace kivo::link
