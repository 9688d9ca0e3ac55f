#include "kivo-ffi/api/bridge.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-ffi/app/runtime.hpp"

namespace kivo::ffi {

namespace {

std::atomic<KivoPostFn> g_post{nullptr};

}  // namespace

void bind(KivoPostFn post) { g_post.store(post, std::memory_order_release); }

bool post(Port port, std::span<const std::uint8_t> message) {
  auto fn = g_post.load(std::memory_order_acquire);
  if (!fn) return false;
  return fn(port.id, message.data(), message.size());
}

std::string Engine::debug() const {
  return "KivoEngine(" + app->debug() + ", reattached " + (reattached ? "true" : "false") + ")";
}

Handle Handles::add(Engine engine) {
  auto ref = std::make_shared<const Engine>(std::move(engine));
  std::lock_guard lk(mutex_);
  const auto id = next_++;
  table_.emplace(id, Entry{std::move(ref), 1});
  return Handle{id};
}

EngineRef Handles::find(Handle h) const {
  std::lock_guard lk(mutex_);
  auto it = table_.find(h.id);
  return it == table_.end() ? nullptr : it->second.engine;
}

bool Handles::retain(Handle h) {
  std::lock_guard lk(mutex_);
  auto it = table_.find(h.id);
  if (it == table_.end()) return false;
  ++it->second.holds;
  return true;
}

bool Handles::release(Handle h) {
  EngineRef last;
  {
    std::lock_guard lk(mutex_);
    auto it = table_.find(h.id);
    if (it == table_.end()) return false;
    if (--it->second.holds == 0) {
      last = std::move(it->second.engine);
      table_.erase(it);
    }
  }
  // The App's last reference may go here, outside the table's lock.
  return true;
}

std::vector<std::shared_ptr<app::App>> Handles::clear() {
  std::unordered_map<std::uint64_t, Entry> gone;
  {
    std::lock_guard lk(mutex_);
    gone.swap(table_);
  }
  std::vector<std::shared_ptr<app::App>> apps;
  for (auto& [id, e] : gone) {
    bool seen = false;
    for (auto& a : apps) seen = seen || a == e.engine->app;
    if (!seen) apps.push_back(e.engine->app);
  }
  return apps;
}

Handles& handles() {
  static Handles h;
  return h;
}

Invocations::Pending Invocations::open() {
  auto [tx, rx] = async::channel<Bytes>();
  std::lock_guard lk(mutex_);
  const auto id = next_++;
  waiting_.emplace(id, std::move(tx));
  return Pending{id, std::move(rx)};
}

void Invocations::close(std::uint64_t id) {
  std::optional<async::Sender<Bytes>> gone;
  std::lock_guard lk(mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  gone.emplace(std::move(it->second));
  waiting_.erase(it);
}

bool Invocations::answer(std::uint64_t id, Bytes& bytes) {
  std::optional<async::Sender<Bytes>> tx;
  {
    std::lock_guard lk(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    tx.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  return tx->send(std::move(bytes)) == async::SendStatus::Sent;
}

Invocations& invocations() {
  static Invocations i;
  return i;
}

KivoError bad_call(std::string_view what) {
  return KivoError::make(app::KivoErrorCode::InvalidArgument, "bad call: " + std::string(what));
}

Reply::~Reply() {
  if (!done_) send(wire::encode_error(runtime::stopped()));
}

void Reply::send(const Bytes& answer) {
  if (done_) return;
  done_ = true;
  // An answer the UI can no longer take is dropped.
  (void)post(port_, answer);
}

namespace runtime {

void log_panic(std::string_view what) { log::error("a bridge call panicked: {}", what); }

KivoError stopped() { return KivoError::make(app::KivoErrorCode::ShutDown, "the engine stopped"); }

KivoError panicked() { return KivoError::make(app::KivoErrorCode::Internal, "internal error (caught a panic)"); }

void spawn(boost::asio::awaitable<void> task) {
  async::spawn(app::runtime::engine_runtime().executor(), std::move(task));
}

}  // namespace runtime

namespace {

boost::asio::awaitable<void> shut(std::shared_ptr<app::App> app, std::shared_ptr<std::promise<void>> done) {
  auto op = app->shutdown();
  co_await std::move(op);
  done->set_value();
}

}  // namespace

void shutdown_blocking(std::shared_ptr<app::App> app) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  runtime::spawn(shut(std::move(app), std::move(done)));
  (void)ended.wait_for(std::chrono::minutes(1));
}

namespace {

struct Pool {
  std::mutex mutex;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void on_pool(std::function<void()> job) {
  auto& p = pool();
  std::lock_guard lk(p.mutex);
  if (!p.pool) p.pool = std::make_unique<boost::asio::thread_pool>(2);
  boost::asio::post(*p.pool, std::move(job));
}

void stop_pool() {
  std::unique_ptr<boost::asio::thread_pool> gone;
  {
    auto& p = pool();
    std::lock_guard lk(p.mutex);
    gone = std::move(p.pool);
  }
  if (gone) gone->join();
}

}  // namespace kivo::ffi
