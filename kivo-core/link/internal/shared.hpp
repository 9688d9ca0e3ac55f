#pragma once
// The link's shared state: what the ServerLink facade, the link's tasks and the adapters
// the engine is given (ServerDirectory, LinkHold) have in common. Made by ServerLink::open;
// internal to the link library and its tests.
//
// Locks: the directory, the account status, the engine cell, the hooks cell and the link
// state each have a plain lock, held only to copy or update, never across a wait and never
// two at once. The pin-update lock is asynchronous: it serialises pin updates (and
// shutdown waits on it for one under way).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kivo-core/engine/executors.hpp"
#include "kivo-core/keystore/key_store.hpp"
#include "kivo-core/link/client.hpp"
#include "kivo-core/link/directory.hpp"
#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/link/link_engine.hpp"
#include "kivo-core/link/link_event.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/events.hpp"

namespace kivo::link {

// A session is used while it expires more than this many seconds from now.
inline constexpr std::int64_t kSessionMargin = 60;
// Challenges one login asks for: the first and one more after it expired.
inline constexpr int kLoginChallenges = 2;

// Which key set a login proves: the current one or a pending rotation's.
enum class KeySet { Current, Pending };

class Shared {
 public:
  // Made by ServerLink::open only.
  struct Parts;
  explicit Shared(Parts parts);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const LinkConfig& config() const { return config_; }
  const ServerClient& client() const { return client_; }
  const KeyStore& keys() const { return keys_; }
  const PinFile& pins() const { return pins_; }
  const engine::Executors& executors() const { return executors_; }

  // Sends the event to the application; never waits. Lost when nobody receives any more.
  void emit(LinkEvent event);

  // Stores the state; only a change wakes the watchers, is logged and is emitted.
  void set_state(LinkState s);
  LinkState state() const { return state_.get(); }
  async::WatchReceiver<LinkState> watch_state() const { return state_.subscribe(); }

  bool stopping() const { return stop_.get(); }
  async::WatchReceiver<bool> watch_stop() const { return stop_.subscribe(); }
  // Sets the stop value (once): the link's tasks end at their next wait.
  void stop();

  std::shared_ptr<LinkHooks> hooks() const;
  void set_hooks(std::shared_ptr<LinkHooks> hooks);
  // The attached engine; none before the first attach.
  std::shared_ptr<LinkEngine> engine() const;
  // Replaces the engine cell.
  void put_engine(std::shared_ptr<LinkEngine> engine);

  // Runs f on the live directory under its lock; f must not wait.
  template <class F>
  decltype(auto) with_directory(F&& f) {
    return directory_.with(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) with_directory(F&& f) const {
    return directory_.with(std::forward<F>(f));
  }

  // One change of the pins, visible only once it is saved: under the pin-update lock the
  // change runs on a copy of the live directory; a copy whose change counter moved is
  // written to the pins file; then its pins and waiting adds are installed (presence
  // recorded meanwhile stays). A failed write leaves everything as it was and fails with
  // KeyStore "saving the contact pins: <text>". Gives the change's value.
  template <class F>
  boost::asio::awaitable<LinkResult<std::invoke_result_t<F&, DirState&>>> update_pins(F change) {
    auto guard = co_await pin_lock_.lock();
    DirState copy = directory_.with([](const DirState& d) { return d.clone(); });
    const std::uint64_t before = copy.changes();
    auto value = change(copy);
    if (copy.changes() != before) {
      auto saved = co_await pins_.write(copy);
      if (!saved) co_return std::unexpected(pins_not_saved(saved.error()));
    }
    directory_.with([&](DirState& d) { d.install_pins(std::move(copy)); });
    co_return value;
  }
  // Waits for a pin update under way to end.
  boost::asio::awaitable<void> pins_settled();

  std::optional<api::AccountStatus> account() const;
  // Remembers a new status, writes (or, for none, removes) the account file on the
  // blocking pool and emits Account for a status. The same status again does nothing.
  // Overlapping calls leave on disk the value decided last.
  boost::asio::awaitable<void> set_account(std::optional<api::AccountStatus> status);

  // Whole seconds since the Unix epoch (0 before it).
  std::int64_t unix_now() const { return config_.clock->unix_seconds(); }
  // Whether the session may still be used: it expires more than 60 seconds from now.
  bool fresh(const Session& s) const { return s.expires_at > unix_now() + kSessionMargin; }

  // The cached session's token while it is fresh, else a new login's.
  boost::asio::awaitable<LinkResult<SessionToken>> session();
  // Logs in (one login at a time for the link) and saves the session. A caller that
  // queued behind another's login takes that session when it is fresh. Completes a
  // pending key rotation when the server refuses the current keys and takes the pending
  // ones; a device refused with both is Unauthorised (DeviceRefused).
  boost::asio::awaitable<LinkResult<Session>> login();
  // One login with the key set (no lock, nothing saved): at most two challenges, the
  // second after the server answered that the first had expired. None when that key set
  // does not exist.
  boost::asio::awaitable<ApiResult<std::optional<api::SessionResponse>>> login_with(KeySet keys);

  // Runs op(client, token) with the session's token. An Unauthorized answer forgets that
  // session (only if it is still the cached one), logs in and runs op once more; a
  // NotApproved answer refreshes the account status with the token last used and ends
  // with NotApproved. Other call errors are Api. Once the link is stopping, nothing more
  // is sent: ShutDown instead of the first run or of the login before the second.
  template <class Op>
  auto authed(Op op) -> boost::asio::awaitable<LinkResult<typename std::invoke_result_t<
      Op&, const ServerClient&, const SessionToken&>::value_type::value_type>> {
    using T = typename std::invoke_result_t<Op&, const ServerClient&, const SessionToken&>::value_type::value_type;
    if (stopping()) co_return std::unexpected(LinkError::plain(LinkError::Kind::ShutDown));
    auto token = co_await session();
    if (!token) co_return std::unexpected(std::move(token.error()));
    SessionToken used = *token;
    auto answer = co_await op(client_, used);
    if (!answer && answer.error().is_status(api::ApiErrorCode::Unauthorized)) {
      if (auto cleared = keys_.clear_session(used); !cleared) {
        co_return std::unexpected(LinkError::key_store(std::move(cleared.error())));
      }
      if (stopping()) co_return std::unexpected(LinkError::plain(LinkError::Kind::ShutDown));
      auto again = co_await login();
      if (!again) co_return std::unexpected(std::move(again.error()));
      used = again->token;
      answer = co_await op(client_, used);
    }
    if (!answer && answer.error().is_status(api::ApiErrorCode::NotApproved)) {
      co_await refresh_account_after_refusal(used);
      co_return std::unexpected(LinkError::plain(LinkError::Kind::NotApproved));
    }
    if (!answer) co_return std::unexpected(LinkError(std::move(answer.error())));
    if constexpr (std::is_void_v<T>) {
      co_return LinkResult<void>{};
    } else {
      co_return std::move(*answer);
    }
  }
  // GET /v1/me through authed; the status is stored (set_account) and returned.
  boost::asio::awaitable<LinkResult<api::AccountStatus>> fetch_account();

  KeyStore& key_store() { return keys_; }

  // ---- contacts ----
  // GET /v1/contacts through authed, merged by one pin update; then the devices no longer
  // trusted are cut off and the merge's events emitted, each in order.
  boost::asio::awaitable<LinkResult<void>> refresh_contacts();
  // Adopts a contact the server handed back: its ContactInfo as now pinned. A contact
  // presenting another device key cuts the pinned one off (the first time) and fails
  // KeyChanged; a record that does not hold together fails BadCertificate.
  boost::asio::awaitable<LinkResult<ContactInfo>> take_contact(api::Contact contact);
  // Closes a live session with the device and wakes its dial wait, when an engine is attached.
  void cut_off(const DeviceKey& device);

  // ---- presence ----
  // PUT /v1/presence through authed.
  boost::asio::awaitable<LinkResult<void>> publish(api::PeerAddr addr);
  // GET /v1/presence/{device_key} through authed, within the presence time-out; none on
  // a failure or the time-out (each logged).
  boost::asio::awaitable<std::optional<api::PresenceResponse>> fetch_presence(DeviceKey device);
  // A contact refresh for a transport key no pin has: at most one per refresh interval,
  // none overlapping, each bounded by its time-out; its outcome is dropped.
  boost::asio::awaitable<void> refresh_on_miss();

  // Starts one of the link's own loops on the work executor, counted until its frame is
  // gone. Cancellation ends it quietly; any other exception is logged as
  // "<what> failed: <text>" and `failed` then runs on the work executor.
  void spawn_loop(std::string what, boost::asio::awaitable<void> loop, std::function<void()> failed = {});
  // Waits until no loop of the link runs, at most `limit`: false when one still does.
  boost::asio::awaitable<bool> loops_ended(Duration limit) const;
  // How many of those loops run now.
  int loops() const { return loops_->get(); }

  // Set once: true for the call that set it.
  bool mark_started() { return !started_.exchange(true); }
  bool mark_presence() { return !presence_started_.exchange(true); }

  // A contact's device came online: ContactOnline when it is pinned (whatever its connected
  // mark), then the engine retries it and hears of its presence.
  void contact_online(const DeviceKey& device);
  // The presence loop's wake-up (wake one: kept while nobody waits).
  async::Notify& presence_wake() { return presence_wake_; }
  // delay × (0.8 + 0.4 × r / 255), r the configured byte or a random one (128 when the
  // random source fails).
  Duration jitter(Duration delay) const;

  // Raised by ServerLink::reconnect_events (wake one: kept while nobody waits): the event
  // stream connects again at once.
  async::Notify& reconnect_signal() { return reconnect_; }

  // "ServerLink(<server URL>)".
  std::string debug() const;

 private:
  // Logs the failure and makes the update's error.
  static LinkError pins_not_saved(const IoError& e);
  // After a NotApproved answer: GET /v1/me with the same token, its status stored.
  boost::asio::awaitable<void> refresh_account_after_refusal(SessionToken token);

  // The remembered status and how many values were decided so far.
  struct AccountCell {
    std::optional<api::AccountStatus> status;
    std::uint64_t decided = 0;
  };

  LinkConfig config_;
  ServerClient client_;
  engine::Executors executors_;
  PinFile pins_;
  KeyStore keys_;
  async::Sender<LinkEvent> events_;
  std::mutex state_mu_;  // the link state's lock: set_state's compare, store and emit
  async::Watch<LinkState> state_{LinkState::Connecting};
  async::Watch<bool> stop_{false};
  // Shared with the loops' completions, which run after the last frame holding the link.
  std::shared_ptr<async::Watch<int>> loops_ = std::make_shared<async::Watch<int>>(0);
  async::Locked<DirState> directory_;
  async::Locked<AccountCell> account_;
  async::Mutex account_file_lock_;  // the account file's writes, one at a time
  std::uint64_t account_written_ = 0;  // the last decided value on disk; under account_file_lock_
  async::Mutex pin_lock_;
  async::Mutex login_lock_;
  async::Locked<std::shared_ptr<LinkEngine>> engine_;
  async::Locked<std::shared_ptr<LinkHooks>> hooks_;
  async::Notify reconnect_;
  async::Notify presence_wake_;
  async::Mutex miss_lock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> presence_started_{false};
  std::optional<std::chrono::steady_clock::time_point> last_miss_refresh_;  // under miss_lock_
};

struct Shared::Parts {
  LinkConfig config;
  ServerClient client;
  engine::Executors executors;
  KeyStore keys;
  async::Sender<LinkEvent> events;
  DirState directory;
  std::optional<api::AccountStatus> account;
};

}  // namespace kivo::link
