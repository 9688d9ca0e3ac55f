/*
 * Brings an App up, opens and resets its identity, and takes it down again. The start works in
 * stages that build on each other: storage, secrets, model and input channel, tasks, and last the
 * identity, which runs from open_keystore through open_link to the engine. reset_identity undoes
 * that chain from the engine back to the keys, and for software keys that were not invalidated it
 * then opens a fresh store and link. The link lives in a locked slot and is handed out as a copy,
 * so a caller can wait on it without the lock. Steps that change the model call changed()
 * afterwards to wake the pump.
 */
#include "kivo-ffi/app/app.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "kivo-core/keystore/device_key.hpp"
#include "kivo-core/link/account_file.hpp"
#include "kivo-core/link/reports/ids.hpp"
#include "kivo-core/link/reports/report_queue.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/utf8.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/keys/signer.hpp"
#include "kivo-ffi/app/init.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/queries.hpp"
#include "kivo-ffi/app/reports_open.hpp"

namespace kivo::app {

namespace fs = std::filesystem;
using Code = KivoErrorCode;

inline constexpr std::string_view kLockedKeyStore = "the key store is locked; try again after unlocking the device";
inline constexpr std::string_view kItemInvalidated = "a wrapped key item can no longer be unwrapped; deleting it";

std::uint64_t prompt_bytes_of(const KivoConfig& config) { return prompt_bytes_of(config.metered_prompt_bytes); }

Paths Paths::of(const fs::path& data, const KivoConfig& config, bool platform_keys) {
  // The initialisers follow the member order of Paths. All six are paths, so a swapped pair would
  // still compile and send files to the wrong directory. Wrapped and software keys get separate
  // directories, so neither store lists the other's items; the save folder is taken as configured,
  // not placed below `data`.
  return Paths{data / (platform_keys ? "keys-wrapped" : "keys"), data / "link", data / "state", data / "history",
               data / "albums", fs::path(config.save_dir)};
}

namespace {

// How long a shutdown waits for the server link's loops to end (they end at their next wait
// once stopped; a request under way ends at its own time-out).
constexpr auto kLinkLoopsWait = std::chrono::seconds(2);

// For a call through the slot that brought back no answer at all; an answer that reports a failure
// is mapped where it is read.
KivoError key_unavailable(CallError e) { return KivoError::make(Code::KeyUnavailable, std::string(to_text(e))); }

// A directory that already exists is no error, so this can run at each start. The error_code form
// reports a failure as a value instead of throwing.
IoResult<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  return {};
}

// Steps 2 to 4 of the start, on the blocking pool.
struct Laid {
  // Goes to the history writer once the records are in the model.
  history::HistoryStore store;
  std::vector<history::HistoryRecord> records;
};

AppResult<Laid> lay_out(const Paths& paths) {
  if (auto made = create_dirs(paths.save); !made) return std::unexpected(storage(made.error()));
  auto store = history::HistoryStore::open(paths.history);
  if (!store) return std::unexpected(storage(store.error()));
  auto records = store->load();
  if (!records) return std::unexpected(storage(records.error()));
  return Laid{std::move(*store), std::move(*records)};
}

// The stored wrapped items, in listing order: names ending ".tmp" and items that cannot
// be read (a name that is no item name among them) are left out.
struct Item {
  // The file name, which also serves as the key in the unwrapped cache and as the name to delete
  // by.
  std::string name;
  SecretBytes wrapped;
};

AppResult<std::vector<Item>> stored_items(FileSecretStore& files) {
  std::error_code ec;
  fs::directory_iterator it(files.dir(), ec);
  if (ec) return std::unexpected(KivoError::make(Code::KeyStore, IoError::os(ec.value()).message));
  std::vector<Item> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) continue;
    auto read = files.read(name);
    if (!read || !*read) continue;
    out.push_back(Item{name, std::move(**read)});
  }
  return out;
}

api::AccountStatus account_or_unknown(const std::optional<api::AccountStatus>& s) {
  return s.value_or(api::AccountStatus::Unknown);
}

// The switch has no default, so a compiler can warn when an enumerator is added. The return after
// it covers a value outside the enumerators.
AccountStatusKind kind_of(api::AccountStatus s) {
  switch (s) {
    case api::AccountStatus::Pending: return AccountStatusKind::Pending;
    case api::AccountStatus::Approved: return AccountStatusKind::Approved;
    case api::AccountStatus::Rejected: return AccountStatusKind::Rejected;
    case api::AccountStatus::Disabled: return AccountStatusKind::Disabled;
    case api::AccountStatus::Unknown: return AccountStatusKind::Unknown;
  }
  return AccountStatusKind::Unknown;
}

}  // namespace

// Members are initialised in the order the class declares them, which puts `options_` before
// `runtime_` and `config_` before `prompt_bytes_`; both read the member, as the parameter has been
// moved from by then. `input_` starts as a sender whose receiver is dropped at once, a placeholder
// until start puts in the real one. The Private tag leaves construction to start although
// make_shared needs a public constructor.
App::App(Private, KivoConfig config, Paths paths, AppOptions options)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      options_(std::move(options)),
      runtime_(options_.runtime ? options_.runtime : &runtime::engine_runtime()),
      model_(Model(app::identity_status(std::nullopt, false, std::nullopt))),
      input_(async::channel<Input>().first),
      prompt_bytes_(prompt_bytes_of(config_)) {
  // spawn_task hands this count to each task, so it must exist before the first one.
  if (!options_.tasks) options_.tasks = async::Active::create();
}

App::~App() = default;

// ---- start ----

boost::asio::awaitable<AppResult<std::shared_ptr<App>>> App::start(KivoConfig config, fs::path data,
                                                                    std::shared_ptr<KeyCallbacks> callbacks,
                                                                    AppOptions options) {
  // Read now, because `callbacks` is moved into the slot further down.
  const bool platform = callbacks != nullptr;
  Paths paths = Paths::of(data, config, platform);
  auto app = std::make_shared<App>(Private{}, std::move(config), paths, std::move(options));
  async::Runtime& rt = *app->runtime_;

  // Save folder, history directory, history.
  auto lay = [&paths] { return lay_out(paths); };
  // The job refers to `paths` in this coroutine's frame, which stays alive while the coroutine
  // waits for it. The same holds for the other jobs below that capture by reference.
  auto laid = co_await async::blocking(rt.blocking_executor(), std::move(lay));
  if (!laid) co_return std::unexpected(storage(laid.error()));
  if (!*laid) co_return std::unexpected(std::move(laid->error()));

  // The secret store.
  if (platform) {
    // The slot comes before the items, as each unwrapping is a call through it.
    app->slot_ = CallbackSlot::create(std::move(callbacks), app->options_.key_timing);
    auto open_files = [&paths] { return FileSecretStore::open(paths.keys); };
    auto files = co_await async::blocking(rt.blocking_executor(), std::move(open_files));
    if (!files) co_return std::unexpected(storage(files.error()));
    if (!*files) co_return std::unexpected(errors::key_store(files->error()));
    FileSecretStore store = std::move(**files);
    auto list = [&store] { return stored_items(store); };
    auto items = co_await async::blocking(rt.blocking_executor(), std::move(list));
    if (!items) co_return std::unexpected(storage(items.error()));
    if (!*items) co_return std::unexpected(std::move(items->error()));
    WrappedSecretStore::Cache cache;
    for (auto& item : **items) {
      // One item is asked for at a time, and the next waits for the answer. The wrapped bytes move
      // into the call, so afterwards `item` is good for its name alone.
      auto op = [wrapped = std::move(item.wrapped)](KeyCallbacks& k) mutable { return k.unwrap(std::move(wrapped)); };
      auto answer = co_await app->slot_->call(app->options_.key_timing.secret, std::move(op));
      if (!answer) co_return std::unexpected(key_unavailable(answer.error()));
      switch (answer->outcome) {
        case SecretOutcome::Ok:
          cache.insert_or_assign(item.name, answer->bytes ? std::move(*answer->bytes) : SecretBytes());
          break;
        case SecretOutcome::Unavailable:
          // A locked store can open later, so the start ends here with nothing deleted and can be
          // repeated.
          co_return std::unexpected(KivoError::make(Code::KeyUnavailable, std::string(kLockedKeyStore)));
        // This item is lost for good, but the others may not be, so the start goes on without it
        // in the cache. The removal's result is ignored: a file that stays behind is listed and
        // tried again at the next start.
        case SecretOutcome::Invalidated: {
          log::warn("{} item={}", kItemInvalidated, item.name);
          auto remove = [&store, &item] { (void)store.remove(item.name); };
          (void)co_await async::blocking(rt.blocking_executor(), std::move(remove));
          break;
        }
        case SecretOutcome::Failed:
          co_return std::unexpected(errors::key_store(secret_error("unwrapping", *answer)));
      }
    }
    // `store` is moved only now, after the loop, because the listing and removal jobs refer to it.
    app->secrets_ = std::make_shared<WrappedSecretStore>(std::move(store), app->slot_, std::move(cache));
  } else {
    auto open_files = [&paths] { return FileSecretStore::open(paths.keys); };
    auto files = co_await async::blocking(rt.blocking_executor(), std::move(open_files));
    if (!files) co_return std::unexpected(storage(files.error()));
    if (!*files) co_return std::unexpected(errors::key_store(files->error()));
    app->secrets_ = std::make_shared<FileSecretStore>(std::move(**files));
  }

  // The model, the channel, the outbox, the policy and the writer.
  app->model_.with([&](Model& m) { m.load_history(laid->value().records); });
  // The real channel takes the placeholder's place before the identity opens, as open_link copies
  // `input_` into its forwarder. A copy taken earlier would send into a closed channel.
  auto [input, inputs] = async::channel<Input>();
  app->input_ = std::move(input);
  // The outbox gets a weak handle: the App owns the outbox, and a strong one back could keep both
  // alive for ever.
  app->reports_ = reports::open(data / "reports", std::weak_ptr<App>(app), rt.blocking_executor());
  app->policy_ = std::make_shared<AppAcceptPolicy>(app->prompt_bytes_);
  app->history_ = HistoryWriter::start(std::move(laid->value().store), rt.executor(), rt.blocking_executor());

  // The pump and the outbox's task.
  PumpClocks clocks{app->mono_clock, system_wall_clock(), kRefreshPeriod};
  if (app->options_.pump) {
    app->spawn_task(app->options_.pump(app, std::move(inputs)));
  } else {
    app->spawn_task(pump(app, std::move(inputs), std::move(clocks)));
  }
  app->spawn_task(reports::ReportQueue::run(app->reports_, app->watch_shutdown()));

  // The identity.
  auto opened = co_await app->open_identity();
  if (!opened) {
    app->shutdown_.set(true);
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return app;
}

// Three outcomes count as success: an invalidated key that was reset, no key yet, and an opened
// link. With `create` false a start does not ask the platform to make a key; that waits for a
// registration or recovery.
boost::asio::awaitable<AppResult<>> App::open_identity() {
  auto guard = co_await control_.lock();
  auto opened = co_await open_keystore(false);
  if (!opened) {
    // Only a permanently invalidated key leads to a reset. Any other error, such as a key that is
    // unavailable for now, fails the start and leaves the stored identity as it is.
    if (opened.error().code != Code::KeyInvalidated) co_return std::unexpected(std::move(opened.error()));
    (void)co_await reset_identity(true);
    co_return AppResult<>{};
  }
  if (!*opened) {
    refresh_identity();
    co_return AppResult<>{};
  }
  auto link = co_await open_link(std::move(**opened));
  if (!link) co_return std::unexpected(std::move(link.error()));
  // The engine's failure does not fail the start: start_engine shows it and retries, and the UI
  // can use the App meanwhile.
  if (is_registered() && account_allows_engine()) (void)co_await start_engine();
  co_return AppResult<>{};
}

// ---- key store ----

boost::asio::awaitable<AppResult<std::optional<KeyStore>>> App::open_keystore(bool create) {
  std::shared_ptr<SecretStore> secrets = secrets_;
  std::shared_ptr<DeviceSigner> signer;
  // Without a slot the keys are software keys, and `create` plays no part: a missing key is made
  // either way. reset_identity relies on this when it passes false and still expects new keys.
  if (!slot_) {
    auto software = load_or_create_device_signer(*secrets);
    if (!software) co_return std::unexpected(errors::key_store(software.error()));
    signer = std::make_shared<SoftwareDeviceSigner>(std::move(*software));
  } else {
    auto answer = co_await slot_->device_key(create);
    if (!answer) co_return std::unexpected(key_unavailable(answer.error()));
    const std::string detail = answer->detail.value_or("");
    switch (answer->state) {
      case DeviceKeyState::Ready: {
        // An answer without a public key and one whose bytes do not parse both leave `key` empty
        // and end in the same signerFailed.
        std::optional<DeviceKey> key;
        if (answer->public_key) {
          auto k = DeviceKey::from_span(answer->public_key->data);
          if (k) key = *k;
        }
        if (!key) {
          co_return std::unexpected(
              KivoError::make(Code::SignerFailed, "the device key is not a 65-byte uncompressed P-256 key"));
        }
        signer = std::make_shared<CallbackSigner>(slot_, *key);
        break;
      }
      case DeviceKeyState::Missing:
        // No key is a normal state when none was asked for, so it is an empty value and not an
        // error. After a request to create one, the same answer means the creation failed.
        if (!create) co_return std::optional<KeyStore>{};
        co_return std::unexpected(KivoError::make(Code::KeyStore, "the device key could not be created: " + detail));
      case DeviceKeyState::Invalidated:
        // open_identity looks for exactly this code to decide on a reset, so it must stay distinct
        // from the codes of passing failures.
        co_return std::unexpected(KivoError::make(Code::KeyInvalidated, "the device key is permanently invalidated"));
      case DeviceKeyState::Unavailable:
        co_return std::unexpected(KivoError::make(Code::KeyUnavailable, "the device key is not available: " + detail));
      case DeviceKeyState::Failed:
        co_return std::unexpected(KivoError::make(
            Code::KeyStore, (create ? "the device key could not be created: " : "the device key could not be read: ") +
                                detail));
    }
  }
  // The key store may write wrapped items, which blocks on the UI: off the workers.
  auto open = [secrets, signer] { return KeyStore::open(secrets, signer); };
  // The job holds its own shared handles to the secrets and the signer, so it needs nothing from
  // this frame.
  auto keys = co_await async::blocking(runtime_->blocking_executor(), std::move(open));
  if (!keys) co_return std::unexpected(KivoError::make(Code::KeyStore, keys.error().message));
  if (!*keys) co_return std::unexpected(errors::key_store(keys->error()));
  co_return std::optional<KeyStore>(std::move(**keys));
}

// ---- link and identity ----

std::optional<std::string> relay_url_of(const KivoConfig& config) {
  if (config.relay_url) {
    const std::string_view r = trim_white_space(*config.relay_url);
    // A relay URL of blanks alone counts as not configured and falls through to the derivation.
    if (!r.empty()) return *config.relay_url;
  }
  constexpr std::string_view kApi = "https://api.";
  const std::string_view server = trim_white_space(config.server_url);
  // The match is exact and case-sensitive, so a server with another scheme or host prefix has no
  // derived relay.
  if (!server.starts_with(kApi)) return std::nullopt;
  // The prefix is 12 characters long. For a host part written `api.box//`, `rest` starts as
  // `box//`, loses both slashes and becomes `relay.box` behind the scheme.
  std::string_view rest = server.substr(kApi.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return "https://relay." + std::string(rest);
}

// The order matters: the forwarder runs and the slot is filled before the link starts, so events
// from its loops have a reader and whoever handles them finds the link. Callers hold `control_`,
// so two links are not opened at once.
boost::asio::awaitable<AppResult<link::ServerLink>> App::open_link(KeyStore keys) {
  link::LinkConfig c;
  c.server_url = std::string(trim_white_space(config_.server_url));
  c.link_dir = paths_.link;
  c.relay_url = relay_url_of(config_);
  c.tls_roots = config_.build_flag ? link::TlsRoots::system() : link::TlsRoots::embedded();
  // Assigned after the build's choice, so it replaces those roots and does not add to them.
  if (options_.server_ca) c.tls_roots = link::TlsRoots::custom({*options_.server_ca});
  if (options_.link_client) c.client = *options_.link_client;
  // Fixed here: neither the configuration nor the options can turn plain HTTP on.
  c.allow_plain_http = false;
  auto opened = link::ServerLink::open(std::move(c), std::move(keys), engine::Executors::of(*runtime_));
  if (!opened) co_return std::unexpected(link_err(opened.error()));
  spawn_task(forward_link(std::move(opened->events), input_));
  link::ServerLink l = opened->link;
  // Both refreshes below read the link through link(), so with the slot still empty they would
  // show a device without one.
  link_.with([&](std::optional<link::ServerLink>& slot) { slot = l; });
  refresh_contacts_model();
  refresh_identity();
  l.start();
  co_return l;
}

// Takes the two channel ends and no App, so a running forwarder does not keep the App alive. It
// ends when the link closes its events or when the input channel has lost its receiver.
boost::asio::awaitable<void> App::forward_link(async::Receiver<link::LinkEvent> events, async::Sender<Input> input) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (input.send(Input{Input::Link{std::move(*e)}}) == async::SendStatus::Closed) co_return;
  }
}

void App::spawn_task(boost::asio::awaitable<void> task) {
  async::spawn_counted(runtime_->executor(), options_.tasks, std::move(task));
}

AppResult<> App::check() const {
  if (shutdown_.get()) return std::unexpected(KivoError::make(Code::ShutDown, "the engine has shut down"));
  return {};
}

std::optional<link::ServerLink> App::link() const {
  return link_.with([](const std::optional<link::ServerLink>& l) { return l; });
}

// The shut-down check comes first because a shutdown empties the slot; without it a caller would
// be told notRegistered.
AppResult<link::ServerLink> App::need_link() const {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  auto l = link();
  if (l && l->is_registered()) return *l;
  return std::unexpected(KivoError::make(Code::NotRegistered, "this device is not registered"));
}

bool App::is_registered() const {
  auto l = link();
  return l && l->is_registered();
}

// With a link, pending, rejected, disabled and unknown all hold the engine back. The answer says
// nothing about registration, which open_identity tests separately.
bool App::account_allows_engine() const {
  auto l = link();
  if (!l) return true;
  return l->account_status() == api::AccountStatus::Approved;
}

std::shared_ptr<albums::AlbumService> App::albums() const {
  return albums_.with([](const std::shared_ptr<albums::AlbumService>& a) { return a; });
}

// The link's values are read first and the model is locked only to store the finished status. An
// invalidated key outranks a username the link may still know, and a pending recovery is shown
// only while there is no username.
void App::refresh_identity() {
  auto l = link();
  std::optional<Username> username;
  std::optional<PendingRecovery> recovery;
  std::optional<api::AccountStatus> account;
  if (l) {
    username = l->username();
    recovery = l->pending_recovery();
    account = l->account_status();
  }
  IdentityStatus s;
  if (key_invalidated_.load()) {
    s.kind = IdentityKind::KeyInvalidated;
  } else if (!username) {
    s.kind = IdentityKind::Unregistered;
    if (recovery) s.pending_recovery = PendingRecoveryView{recovery->username.text(), recovery->expires_at};
  } else {
    s.kind = IdentityKind::Registered;
    s.username = username->text();
    s.account = kind_of(account_or_unknown(account));
  }
  model_.with([&](Model& m) { m.set_identity(std::move(s)); });
  changed();
}

void App::refresh_contacts_model() {
  // `history_` is dereferenced, so the writer must exist before any refresh; start creates it
  // ahead of the identity.
  app::refresh_contacts_model(model_, link(), *history_);
  changed();
}

void App::refresh_albums() {
  auto service = albums();
  app::refresh_albums(model_, service.get());
  changed();
}

void App::queue_reports() {
  auto taken = take_reports(model_);
  if (taken.empty()) return;
  reports_->submit(std::move(taken));
}

void App::retry_reports_now() { reports_->retry_now(); }

void App::put_history(std::vector<HistoryRecord> records) {
  if (!records.empty()) history_->put(std::move(records));
}

boost::asio::any_io_executor App::executor() { return runtime_->executor(); }

std::optional<Instant> App::flush() { return flush_events(sink_, model_, *mono_clock); }

// ---- the C API's reads, event sink and info ----

AppResult<AppSnapshot> App::snapshot() const {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  return snapshot_of(model_);
}

AppResult<std::vector<TransferView>> App::transfers() const {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  return app::transfers(model_);
}

AppResult<TransferDetails> App::transfer_details(std::string_view id) const {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  return app::transfer_details(model_, id);
}

AppResult<std::uint32_t> App::delete_history(const std::vector<std::string>& ids) {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  // The count is taken before the pump is woken and returned even when it is 0, so ids that match
  // nothing are no error.
  const auto n = app::delete_history(model_, *history_, ids);
  changed();
  return n;
}

AppResult<AlbumView> App::set_album_pinned(std::string_view id, bool pinned) {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  auto service = need_albums(albums());
  if (!service) return std::unexpected(std::move(service.error()));
  auto view = app::set_album_pinned(model_, **service, id, pinned);
  changed();
  return view;
}

AppResult<> App::subscribe(std::shared_ptr<EventSink> sink) {
  if (auto c = check(); !c) return c;
  app::subscribe(sink_, model_, std::move(sink));
  // Wakes the pump so that the new sink does not wait for the next change.
  changed();
  return {};
}

EngineInfo App::info(bool reattached) const {
  return EngineInfo{reattached, slot_ == nullptr, std::string(peer::kAppVersion), config_.build_label};
}

bool App::reattach(const KivoConfig& config, std::shared_ptr<KeyCallbacks> callbacks) {
  // Both sides must agree on whether there are callbacks: a slot with null callbacks, or software
  // keys with callbacks given, is refused. With software keys and null callbacks an equal
  // configuration gives true and there is nothing to replace.
  if ((slot_ != nullptr) != (callbacks != nullptr) || !(config_ == config)) return false;
  if (slot_) slot_->replace(std::move(callbacks));
  return true;
}

// ---- identity reset ----

boost::asio::awaitable<AppResult<>> App::reset_identity(bool invalidated) {
  // The engine goes first, since it is built on the link, and the link goes before the key items
  // it was opened over are deleted.
  co_await stop_engine();
  // The stopped links' ended grace ends here: nothing of them may outlive the App.
  const auto links = guest_links_.with([](std::vector<guest::GuestReceiver::Weak>& l) { return std::exchange(l, {}); });
  for (const auto& weak : links) weak.close_now();
  // The link is taken out under the slot's plain lock and shut down after the lock is released, as
  // that lock must not be held across a wait. From here on link() finds none.
  auto old = link_.with([](std::optional<link::ServerLink>& l) { return std::exchange(l, std::nullopt); });
  if (old) co_await old->shutdown();
  old.reset();
  // A key item that cannot be deleted does not stop the two link files from being removed. Only
  // the key result is returned; a file that does not exist is no error for fs::remove.
  auto wipe = [this] {
    const auto w = KeyStore::wipe(*secrets_);
    if (!w) log::warn("could not delete every key item error={}", w.error().text());
    std::error_code ec;
    fs::remove(paths_.link / link::kPinsFileName, ec);
    fs::remove(paths_.link / link::kAccountFileName, ec);
    return w;
  };
  auto wiped = co_await async::blocking(runtime_->blocking_executor(), std::move(wipe));
  // A wipe that never ran deleted nothing for sure.
  AppResult<> every_item;
  // The failure is kept and not returned yet, so the albums, the model and the identity are still
  // cleared.
  if (!wiped) {
    every_item = std::unexpected(KivoError::make(Code::KeyStore, wiped.error().message));
  } else if (!*wiped) {
    every_item = std::unexpected(errors::key_store(wiped->error()));
  }
  // The slot is emptied before the file is deleted, so album calls from now on find no service
  // that could write it again.
  auto service = albums_.with([](std::shared_ptr<albums::AlbumService>& a) { return std::exchange(a, nullptr); });
  service.reset();
  auto forget_albums = [this] {
    std::error_code ec;
    fs::remove(paths_.albums / "albums.cbor", ec);
  };
  (void)co_await async::blocking(runtime_->blocking_executor(), std::move(forget_albums));
  model_.with([](Model& m) { m.set_albums({}); });
  // Set before refresh_identity below, which reads it. A reset that is not for an invalidated key
  // clears an earlier mark.
  key_invalidated_.store(invalidated);
  // The link reset, the emptied contacts and the notice happen under one lock of the model, so a
  // reader sees all of them or none. The history records go to the writer after it is released.
  auto records = model_.with([&](Model& m) {
    m.link_reset();
    auto r = m.set_contacts({}, {});
    if (invalidated) m.notice(IdentityInvalidated{});
    return r;
  });
  if (!records.empty()) history_->put(std::move(records));
  refresh_identity();
  // With platform keys the next key is made by a registration or recovery, so the device stays
  // without a link. Software keys go on to a new store and an unregistered link; a failure there
  // is logged and the answer is still that of the deletion.
  if (slot_ || invalidated) co_return every_item;
  auto keys = co_await open_keystore(false);
  if (!keys) {
    log::warn("could not create new keys error={}", keys.error().message);
    co_return every_item;
  }
  if (*keys) (void)co_await open_link(std::move(**keys));
  co_return every_item;
}

// ---- shutdown ----

boost::asio::awaitable<void> App::shutdown() {
  auto guard = co_await control_.lock();
  // Checked under `control_`, so a second caller that waited for the first finds the App shut down
  // and leaves.
  if (!check()) co_return;
  co_await stop_engine();
  // The stopped links' ended grace ends here: nothing of them may outlive the App.
  const auto links = guest_links_.with([](std::vector<guest::GuestReceiver::Weak>& l) { return std::exchange(l, {}); });
  for (const auto& weak : links) weak.close_now();
  auto old = link_.with([](std::optional<link::ServerLink>& l) { return std::exchange(l, std::nullopt); });
  if (old) {
    co_await old->shutdown();
    // A process may exit right after this: the link's loops should not outlive it.
    if (!co_await old->loops_ended(kLinkLoopsWait)) log::debug("server link loops still running at shutdown");
  }
  old.reset();
  // The history and the outbox are emptied after the engine and the link have stopped, so neither
  // of those adds to them afterwards.
  co_await history_->drain();
  co_await reports_->flush(reports::unix_now());
  // The last events need the sink, so they go out before it is dropped below.
  flush();
  // From here check() fails and the tasks that watch this value can end. Set earlier, it could end
  // the pump and the outbox's task while the steps above still run.
  shutdown_.set(true);
  sink_.with([](std::shared_ptr<EventSink>& s) { s.reset(); });
  forget(*this);
}

}  // namespace kivo::app
