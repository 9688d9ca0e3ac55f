#pragma once
// The library's side of the bridge: the UI's post function, the handle table, the
// pending key-callback invocations, the answers, and runtime::run, which runs every
// asynchronous body as a task on the core's runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo-core/util/channel.hpp"
#include "kivo-ffi/api/wire/table.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo_ffi.h"

namespace kivo::ffi {

using app::AppResult;
using app::KivoError;
using wire::Bytes;
using wire::Handle;
using wire::Port;

// ---- ports ----
void bind(KivoPostFn post);
// False when no post function is bound or the port has closed.
bool post(Port port, std::span<const std::uint8_t> message);

// ---- handles ----
// What a handle stands for: the App of its data directory and how it was reached.
struct Engine {
  std::shared_ptr<app::App> app;
  bool reattached = false;
  // "KivoEngine(App(<data_dir>), reattached true)"
  std::string debug() const;
};
using EngineRef = std::shared_ptr<const Engine>;

class Handles {
 public:
  // A new handle, held once.
  Handle add(Engine engine);
  EngineRef find(Handle h) const;
  bool retain(Handle h);
  bool release(Handle h);
  // Empties the table; the Apps its handles reached, each once.
  std::vector<std::shared_ptr<app::App>> clear();

 private:
  struct Entry {
    EngineRef engine;
    std::uint64_t holds = 1;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Entry> table_;
};
Handles& handles();

// ---- key callback invocations ----
// The invocations waiting for kivo_callback_answer.
class Invocations {
 public:
  struct Pending {
    std::uint64_t id = 0;
    async::Receiver<Bytes> answer;
  };
  Pending open();
  void close(std::uint64_t id);
  // Hands the bytes over; false (the bytes left as they were) when no one waits for that
  // invocation.
  bool answer(std::uint64_t id, Bytes& bytes);

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, async::Sender<Bytes>> waiting_;
};
Invocations& invocations();

// ---- answers ----
KivoError bad_call(std::string_view what);

// Posts an answer once: the body's result, or shutDown "the engine stopped" when the
// reply goes unanswered (its task was dropped).
class Reply {
 public:
  explicit Reply(Port port) : port_(port) {}
  Reply(Reply&& o) noexcept : port_(o.port_), done_(o.done_) { o.done_ = true; }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply& operator=(Reply&&) = delete;
  ~Reply();

  void send(const Bytes& answer);
  template <class T>
  void send(const AppResult<T>& r) {
    if (!r) return send(wire::encode_error(r.error()));
    if constexpr (std::is_void_v<T>) {
      send(wire::encode_ok(wire::Nothing{}));
    } else {
      send(wire::encode_ok(*r));
    }
  }

 private:
  Port port_;
  bool done_ = false;
};

// ---- the hooks of the test build ----
// How the library's Apps are made: the defaults, or the test build's loopback settings.
app::AppOptions app_options();
// True once after the test build was asked for a panic: the next body throws.
bool take_panic();

// ---- runtime::run ----
namespace runtime {

void log_panic(std::string_view what);
KivoError stopped();
KivoError panicked();

template <class T>
boost::asio::awaitable<void> guarded(boost::asio::awaitable<AppResult<T>> body, Reply reply) {
  std::optional<AppResult<T>> out;
  try {
    if (take_panic()) throw std::runtime_error("a panic asked for by the test build");
    auto r = co_await std::move(body);
    out.emplace(std::move(r));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      out.emplace(std::unexpected(stopped()));
    } else {
      log_panic(e.what());
      out.emplace(std::unexpected(panicked()));
    }
  } catch (const std::exception& e) {
    log_panic(e.what());
    out.emplace(std::unexpected(panicked()));
  } catch (...) {
    log_panic("an unknown exception");
    out.emplace(std::unexpected(panicked()));
  }
  reply.send(*out);
}

void spawn(boost::asio::awaitable<void> task);

// Runs the body as a task of its own on the core's runtime and answers on the port.
template <class T>
void run(boost::asio::awaitable<AppResult<T>> body, Reply reply) {
  spawn(guarded(std::move(body), std::move(reply)));
}

}  // namespace runtime

// Shuts the App down from a thread outside the runtime, waiting at most a minute.
void shutdown_blocking(std::shared_ptr<app::App> app);

// ---- the worker pool of mode P ----
void on_pool(std::function<void()> job);
// Joins the pool's threads (the shutdown hook).
void stop_pool();

}  // namespace kivo::ffi
