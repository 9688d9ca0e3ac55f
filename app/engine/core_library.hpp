#pragma once
// The core library as the UI holds it: loaded once per process by absolute path, its
// content hash compared with the schema's, init_app (53) run once, and one post function
// bound into it.
//
// Ports. A port is an id in a process-wide table of receivers (Port, a QObject on the
// thread that made it, the UI thread). The post function, called from any thread of the
// library, copies the message and queues it to its port's receiver; it answers false for
// a port that is closed or gone. A receiver gets its port's messages in posting order,
// on its own thread, until it closes; a message still queued then is dropped. A secret
// port's messages are zeroed once handled or dropped.

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_ffi.h"

namespace kivo::ui {

using CoreBytes = std::vector<std::uint8_t>;

// A failure of the bridge rather than of the core: an entry that did not give a buffer,
// an answer or a message that does not decode. It becomes EngineError internal.
class BridgeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Port : public QObject {
  Q_OBJECT

 public:
  // Opens a new port; secret: its messages may carry secret bytes.
  explicit Port(bool secret = false, QObject* parent = nullptr);
  // Closes the port.
  ~Port() override;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  KivoPort id() const { return id_; }
  bool isOpen() const { return open_; }
  // Later posts are refused and queued messages dropped. Idempotent.
  void close();

  // The post function bound into the library.
  static bool post(KivoPort port, const std::uint8_t* message, std::size_t len);

 protected:
  // One message, on the port's thread; it may be moved from (a secret port's remains are
  // zeroed afterwards). The receiver may close or destroy the port from here.
  virtual void receive(CoreBytes& message) = 0;

 private:
  struct Message;
  void deliver(Message& m);

  const KivoPort id_;
  const bool secret_;
  bool open_ = true;
};

// A call's reply port: the one answer, awaited by one coroutine, which resumes on the
// port's thread.
class ReplyPort final : public Port {
  Q_OBJECT

 public:
  ReplyPort() = default;

  struct Awaiter {
    ReplyPort& port;
    bool await_ready() const noexcept { return port.answer_.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { port.waiter_ = h; }
    CoreBytes await_resume() { return std::move(*port.answer_); }
  };
  Awaiter operator co_await() noexcept { return Awaiter{*this}; }

 protected:
  void receive(CoreBytes& message) override;

 private:
  std::optional<CoreBytes> answer_;
  std::coroutine_handle<> waiter_;
};

class CoreLibrary {
 public:
  // The library of this process, loaded from `path` (absolute) by the first call, which
  // also checks its content hash against the schema's and binds the post function; later
  // calls give the same library. Throws EngineError internal when the library does not
  // open, lacks an entry, was built from another schema (naming both hashes) or when this
  // process loaded another path already. A failed load is tried again by the next call.
  static CoreLibrary& load(const QString& path);
  // The product's library: libkivo_ffi.so in the private library folder of an installed
  // program (KIVO_CORE_LIBRARY_DIR, relative to the executable's folder) when it is there,
  // else beside the executable (a build tree).
  static QString ofThisProgram();

  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  const QString& path() const { return path_; }

  // Runs init_app (53) on the first call of the process; every call waits for it.
  QCoro::Task<void> initialise();

  // Function `id` (of kivo_call_async) with its encoded arguments; the answer goes to
  // `reply`. Throws BridgeFailure when the library gives no buffer.
  void callAsync(int id, KivoPort reply, std::span<const std::uint8_t> arguments) const;
  // Function `id` (21, 52 or 56) on this thread: the answer's bytes.
  CoreBytes callSync(int id, std::span<const std::uint8_t> arguments) const;
  // The UI's answer record to a key callback's invocation.
  void answerCallback(std::uint64_t invocation, std::span<const std::uint8_t> answer) const;
  bool retain(std::uint64_t handle) const;
  bool release(std::uint64_t handle) const;
  // Any symbol of the library (the test build's kivo_test_configure), or null.
  void* symbol(const char* name) const;

 private:
  struct Entries;
  CoreLibrary(QString path, void* handle, std::unique_ptr<Entries> entries);
  ~CoreLibrary();
  std::uint8_t* buffer(std::span<const std::uint8_t> bytes) const;

  QString path_;
  void* handle_;
  std::unique_ptr<Entries> e_;
  std::optional<QCoro::Task<void>> init_;
};

}  // namespace kivo::ui
