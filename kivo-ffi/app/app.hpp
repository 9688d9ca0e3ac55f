#pragma once
// App: the one application object of a data directory. App::start lays the directory
// out, loads the history, opens the wrapped secret store (every item unwrapped once
// through the UI), builds the view model, the report outbox and the history writer,
// spawns the event pump and the outbox's task, and only then, under `control`, opens the
// identity: the device key, the key store, the server link and, when the device is
// registered and its account allows it, the engine.
//
// Locks: `control` (asynchronous) serialises identity and engine control and is held
// across their waits. The engine slot is an asynchronous read-write lock: operations on
// the engine read it, start and stop write it only to put the engine in or take it out.
// The link, album, guest and sink slots and the model sit behind plain locks held only to
// copy, swap or update, never across a wait; the sink's before the model's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/albums/peers.hpp"
#include "kivo-core/albums/service.hpp"
#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/keystore/key_store.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/rwlock.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-ffi/app/history_writer.hpp"
#include "kivo-ffi/app/input.hpp"
#include "kivo-ffi/app/keys/callbacks.hpp"
#include "kivo-ffi/app/keys/slot.hpp"
#include "kivo-ffi/app/keys/wrapped_store.hpp"
#include "kivo-ffi/app/model/flush.hpp"
#include "kivo-ffi/app/types/engine.hpp"
#include "kivo-ffi/app/types/error.hpp"

namespace kivo::reports {
class ReportQueue;
}

namespace kivo::app {

class App;

template <class T = void>
using AppResult = std::expected<T, KivoError>;

// The metered prompt threshold when the configuration gives none (or a negative one).
inline constexpr std::uint64_t kDefaultPromptBytes = 100'000'000;
std::uint64_t prompt_bytes_of(const KivoConfig& config);

// The relay URL of a link: the configured one unless blank, else "https://relay." and
// what follows a server URL's "https://api." without its trailing "/"; else none.
std::optional<std::string> relay_url_of(const KivoConfig& config);

// The album peers until the link's own are given: this user and the connected contacts
// of the link's directory.
std::shared_ptr<albums::AlbumPeers> default_album_peers(link::ServerLink link);

// The six directories of a data directory.
struct Paths {
  std::filesystem::path keys;  // "keys-wrapped" with key callbacks, else "keys"
  std::filesystem::path link;
  std::filesystem::path state;
  std::filesystem::path history;
  std::filesystem::path albums;
  std::filesystem::path save;  // the configuration's save folder

  static Paths of(const std::filesystem::path& data, const KivoConfig& config, bool platform_keys);
};

// What the event pump is given: the App (a strong handle) and the receiving end of its
// input channel. It must end once the App's shutdown watch turns true.
using PumpTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<App>, async::Receiver<Input>)>;

// How an App is made beyond its configuration. The defaults are those of the running
// system; tests shorten the waits, bind the engine to loopback and trust the test
// server's CA. The three factories are where the event pump, the accept policy and the
// album peers come in.
struct AppOptions {
  // None: the process's runtime.
  async::Runtime* runtime = nullptr;
  KeyTiming key_timing;
  // Tests only: the waits and sockets of the engine.
  std::optional<engine::EngineTiming> engine_timing;
  std::optional<engine::EngineBinding> engine_binding;
  // Tests only: the link trusts just this CA (DER) instead of the build's roots.
  std::optional<std::vector<std::uint8_t>> server_ca;
  // Tests only: the link's client waits.
  std::optional<link::ClientOptions> link_client;
  // The engine retry's first wait and its ceiling.
  std::chrono::milliseconds retry_first{2000};
  std::chrono::milliseconds retry_max{60000};

  PumpTask pump;  // none: inputs are taken and dropped
  std::function<std::shared_ptr<engine::AcceptPolicy>(std::uint64_t prompt_bytes)> accept_policy;  // none: AcceptAll
  std::function<std::shared_ptr<albums::AlbumPeers>(link::ServerLink)> album_peers;  // none: over the link's directory
};

class App : public std::enable_shared_from_this<App> {
  struct Private {};

 public:
  // Called only by init, with the canonical data directory. Steps 2 to 5 fail before any
  // task exists; a failed identity opening sets the shutdown watch for the tasks started.
  static boost::asio::awaitable<AppResult<std::shared_ptr<App>>> start(KivoConfig config, std::filesystem::path data,
                                                                       std::shared_ptr<KeyCallbacks> callbacks,
                                                                       AppOptions options = {});

  App(Private, KivoConfig config, Paths paths, AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // ---- state checks ----
  // shutDown "the engine has shut down" once the App has shut down.
  AppResult<> check() const;
  std::optional<link::ServerLink> link() const;
  // The link of a registered device: the shut-down error, else notRegistered.
  AppResult<link::ServerLink> need_link() const;
  bool is_registered() const;
  // True without a link; else only an approved account.
  bool account_allows_engine() const;
  std::shared_ptr<albums::AlbumService> albums() const;

  // ---- identity ----
  // The device key through the UI and the key store over the App's secret store: none
  // when the platform has no key and `create` is false. Callers hold `control`.
  boost::asio::awaitable<AppResult<std::optional<KeyStore>>> open_keystore(bool create);
  // Opens the server link over the key store, forwards its events to the input channel,
  // keeps it in the link slot, refreshes the contacts and the identity, starts it.
  boost::asio::awaitable<AppResult<link::ServerLink>> open_link(KeyStore keys);
  // Rebuilds the identity shown to the UI and wakes the pump.
  void refresh_identity();
  // Takes the device back to no identity (engine and link stopped, key items and the
  // link's and albums' files deleted). Callers hold `control`.
  boost::asio::awaitable<void> reset_identity(bool invalidated);

  // ---- engine control (callers hold `control`) ----
  boost::asio::awaitable<AppResult<>> try_start_engine();
  // try_start_engine; a failure is logged, shown in the model and retried.
  boost::asio::awaitable<AppResult<>> start_engine();
  // Never fails; also without an engine.
  boost::asio::awaitable<void> stop_engine();
  // One retry loop at a time; call it on the App's runtime.
  void schedule_engine_retry();
  bool retry_pending() const { return retry_pending_.load(); }
  // Retry loops spawned so far.
  std::uint64_t retry_loops() const { return retry_loops_.load(); }
  // Whether an engine is in the slot (waits behind a writer).
  boost::asio::awaitable<bool> engine_running();

  // ---- model and UI ----
  void changed() { wake_.notify_one(); }
  std::optional<Instant> flush();
  void refresh_albums();
  // Moves the model's finished-transfer reports to the outbox.
  void queue_reports();
  // The contacts of the link into the model; the history records that changes go out.
  void refresh_contacts_model();
  // Stops guest receive; nothing without a running link.
  boost::asio::awaitable<void> guest_stop();

  // Stops everything in order (under `control`): the engine, the link, the pending
  // history, the outbox, the last events; then the shutdown watch and the sink.
  boost::asio::awaitable<void> shutdown();

  // ---- parts ----
  const KivoConfig& config() const { return config_; }
  const Paths& paths() const { return paths_; }
  const std::shared_ptr<CallbackSlot>& slot() const { return slot_; }
  async::Mutex& control() { return control_; }
  async::RwLock<std::optional<engine::Engine>>& engine() { return engine_; }
  ModelCell& model() { return model_; }
  SinkSlot& sink() { return sink_; }
  async::Notify& wake() { return wake_; }
  const async::Sender<Input>& input() const { return input_; }
  const std::shared_ptr<HistoryWriter>& history() const { return history_; }
  const std::shared_ptr<reports::ReportQueue>& reports() const { return reports_; }
  const std::shared_ptr<engine::AcceptPolicy>& policy() const { return policy_; }
  std::uint64_t prompt_bytes() const { return prompt_bytes_; }
  async::WatchReceiver<bool> watch_shutdown() const { return shutdown_.subscribe(); }
  bool key_invalidated() const { return key_invalidated_.load(); }
  async::Runtime& runtime() const { return *runtime_; }
  const AppOptions& options() const { return options_; }
  // The steady clock of the flushes; tests may replace it before the first flush.
  MonoClock mono_clock = [] { return std::chrono::steady_clock::now(); };

  // "App(<data_dir>)"
  std::string debug() const { return "App(" + config_.data_dir + ")"; }

 private:
  boost::asio::awaitable<AppResult<>> open_identity();
  static boost::asio::awaitable<void> retry_loop(std::shared_ptr<App> app);
  static boost::asio::awaitable<void> forward_engine(engine::EventSubscriber events, async::Sender<Input> input);
  static boost::asio::awaitable<void> forward_link(async::Receiver<link::LinkEvent> events, async::Sender<Input> input);
  AppResult<engine::EngineConfig> engine_config(const link::ServerLink& link);

  KivoConfig config_;
  Paths paths_;
  AppOptions options_;
  async::Runtime* runtime_;
  // The backend: the slot (none for software keys) and the secret store over Paths.keys.
  std::shared_ptr<CallbackSlot> slot_;
  std::shared_ptr<SecretStore> secrets_;
  async::Mutex control_;
  async::Locked<std::optional<link::ServerLink>> link_;
  async::RwLock<std::optional<engine::Engine>> engine_;
  ModelCell model_;
  SinkSlot sink_;
  async::Sender<Input> input_;
  async::Notify wake_;
  std::shared_ptr<HistoryWriter> history_;
  async::Locked<std::shared_ptr<albums::AlbumService>> albums_;
  std::shared_ptr<reports::ReportQueue> reports_;
  std::uint64_t prompt_bytes_;
  std::shared_ptr<engine::AcceptPolicy> policy_;
  async::Watch<bool> shutdown_{false};
  async::Locked<std::shared_ptr<guest::GuestReceiver>> guest_;
  std::atomic<bool> key_invalidated_{false};
  std::atomic<bool> retry_pending_{false};
  std::atomic<std::uint64_t> retry_loops_{0};

  friend class AppBuilder;
};

}  // namespace kivo::app
