// Engine start, its retry and its stop.

#include <algorithm>
#include <system_error>

#include "kivo-core/store/file_store.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"

namespace kivo::app {

namespace fs = std::filesystem;
using Code = KivoErrorCode;

inline constexpr std::string_view kEngineRetrying = "the engine could not start; retrying";

namespace {

// The transfer store's directories, each flushed once made, then the state root.
std::expected<void, store::StoreError> prepare_state(const store::FileStore& files, const fs::path& root) {
  for (const fs::path& dir : {files.transfers_dir(), files.peers_dir(), files.holds_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(store::StoreError::io("creating " + dir.string(), IoError::os(ec.value())));
    if (auto synced = sync_dir(dir); !synced) {
      return std::unexpected(store::StoreError::io("creating " + dir.string(), synced.error()));
    }
  }
  if (auto synced = sync_dir(root); !synced) {
    return std::unexpected(store::StoreError::io("syncing the state directory", synced.error()));
  }
  return {};
}

KivoError store_error(const store::StoreError& e) { return KivoError::make(Code::Storage, e.text()); }

// The App's own parts of the link's engine configuration, which has none of them: the
// transfer store, the accept policy and the album hooks.
void install_app_seams(engine::EngineSeams& seams, std::shared_ptr<store::TransferStore> store,
                       std::shared_ptr<engine::AcceptPolicy> accept, std::shared_ptr<engine::AlbumHooks> albums) {
  seams.store = std::move(store);
  seams.accept = std::move(accept);
  seams.albums = std::move(albums);
}

}  // namespace

boost::asio::awaitable<bool> App::engine_running() {
  auto slot = co_await engine_.read();
  co_return slot->has_value();
}

AppResult<engine::EngineConfig> App::engine_config(const link::ServerLink& link) {
  auto made = link.engine_config(paths_.save);
  if (!made) return std::unexpected(link_err(made.error()));
  if (options_.engine_timing) made->test.timing = *options_.engine_timing;
  if (options_.engine_binding) made->test.binding = *options_.engine_binding;
  made->switches.compression = compression_;
  return std::move(*made);
}

boost::asio::awaitable<AppResult<>> App::try_start_engine() {
  if (co_await engine_running()) co_return AppResult<>{};
  auto link = need_link();
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto config = engine_config(*link);
  if (!config) co_return std::unexpected(std::move(config.error()));

  // The transfer store under state/.
  auto files = std::make_shared<store::FileStore>(paths_.state);
  auto prepare = [files, root = paths_.state] { return prepare_state(*files, root); };
  auto prepared = co_await async::blocking(runtime_->blocking_executor(), std::move(prepare));
  if (!prepared) co_return std::unexpected(storage(prepared.error()));
  if (!*prepared) co_return std::unexpected(store_error(prepared->error()));

  // The album service, installed whatever follows.
  auto peers = std::make_shared<LinkPeers>(*link);
  auto open_albums = [dir = paths_.albums, peers] { return albums::AlbumService::open(dir, peers); };
  auto opened = co_await async::blocking(runtime_->blocking_executor(), std::move(open_albums));
  if (!opened) co_return std::unexpected(storage(opened.error()));
  if (!*opened) co_return std::unexpected(KivoError::make(Code::Storage, opened->error().text()));
  std::shared_ptr<albums::AlbumService> service = std::move(**opened);
  service->on_change([input = input_](const std::vector<albums::AlbumChange>& changes) mutable {
    (void)input.send(Input{Input::Albums{changes}});
  });
  install_app_seams(config->seams, files, policy_, service);
  albums_.with([&](std::shared_ptr<albums::AlbumService>& a) { a = service; });
  refresh_albums();

  // The engine.
  auto started = co_await engine::Engine::start(engine::Executors::of(*runtime_), std::move(*config));
  if (!started) co_return std::unexpected(errors::engine(started.error()));
  std::vector<engine::TransferEvent> restored;
  while (auto d = started->events.try_recv()) {
    if (d->index() == 0) restored.push_back(std::move(std::get<0>(*d)));
  }
  auto records = model_.with([&](Model& m) { return m.engine_started(restored, mono_clock->now(), now_ms()); });
  if (!records.empty()) history_->put(std::move(records));
  queue_reports();

  link->attach(started->engine.control());
  link->start();
  spawn_task(forward_engine(std::move(started->events), input_));

  std::optional<engine::Engine> displaced;
  {
    auto slot = co_await engine_.write();
    displaced = std::exchange(*slot, std::move(started->engine));
  }
  // An engine installed meanwhile is let go (its release stops its tasks).
  displaced.reset();
  model_.with([](Model& m) { m.set_engine(true, std::nullopt); });
  changed();
  co_return AppResult<>{};
}

boost::asio::awaitable<void> App::forward_engine(engine::EventSubscriber events, async::Sender<Input> input) {
  for (;;) {
    auto d = co_await events.recv();
    if (!d) co_return;
    if (d->index() != 0) {
      log::warn("transfer events were lost on their way to the app dropped={}", std::get<1>(*d).dropped);
      continue;
    }
    if (input.send(Input{Input::Transfer{std::move(std::get<0>(*d))}}) == async::SendStatus::Closed) co_return;
  }
}

boost::asio::awaitable<AppResult<>> App::start_engine() {
  auto started = co_await try_start_engine();
  if (started) co_return started;
  log::warn("{} error={}", kEngineRetrying, started.error().message);
  model_.with([&](Model& m) { m.set_engine(false, started.error()); });
  changed();
  schedule_engine_retry();
  co_return started;
}

void App::schedule_engine_retry() {
  if (retry_pending_.exchange(true)) return;
  auto me = weak_from_this().lock();
  if (!me) {
    retry_pending_.store(false);
    return;
  }
  retry_loops_.fetch_add(1);
  spawn_task(retry_loop(std::move(me)));
}

boost::asio::awaitable<void> App::retry_loop(std::shared_ptr<App> app) {
  Backoff delay(app->options_.retry_first, app->options_.retry_max);
  auto down = app->watch_shutdown();
  auto is_down = [](bool v) { return v; };
  for (;;) {
    auto sleep = app->options_.retry_sleep(delay.current());
    auto ended = down.wait_for(is_down);
    auto woke = co_await async::first_of(std::move(sleep), std::move(ended));
    delay.grow();
    auto guard = co_await app->control_.lock();
    bool done = woke.index() != 0 || !app->check() || !app->is_registered() || !app->account_allows_engine();
    if (!done) done = co_await app->engine_running();
    if (!done) {
      auto attempt = co_await app->try_start_engine();
      done = attempt.has_value();
    }
    if (done) {
      // Cleared while `control` is still held: a start that fails as soon as the lock
      // is free must find no loop pending, or it would schedule none.
      app->retry_pending_.store(false);
      guard.unlock();
      co_return;
    }
  }
}

boost::asio::awaitable<void> App::stop_engine() {
  // The engine leaves its slot first: a guest start from here on finds none. A start that
  // found it is still in progress, and guest_stop waits for it and stops its link.
  std::optional<engine::Engine> running;
  {
    auto slot = co_await engine_.write();
    running = std::exchange(*slot, std::nullopt);
  }
  co_await guest_stop();
  if (running) co_await engine::Engine::shutdown(std::move(*running));
  model_.with([](Model& m) {
    m.engine_stopped();
    m.set_engine(false, std::nullopt);
  });
  changed();
}

}  // namespace kivo::app
