/*
 * Loads the core library once per process and passes bytes both ways. load checks the entries and
 * the content hash before it binds Port::post and publishes the library. A call copies its
 * arguments into a buffer from the library; a synchronous answer is copied out and freed, an
 * asynchronous one comes back through Port::post, which looks the port up in a locked table and
 * queues the message to it. deliver then hands it to receive, and a ReplyPort resumes the
 * coroutine waiting on it.
 */
#include "app/engine/core_library.hpp"

#include <dlfcn.h>
#include <string.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "app/engine/engine_error.hpp"
#include "kivo_schema.hpp"

namespace kivo::ui {

namespace {

// The ports of this process. Never destroyed: the library's threads may post while the
// process exits.
struct PortTable {
  // Guards both `ports` and `next`: post may run on a thread of the library while ports open and
  // close elsewhere.
  std::mutex mutex;
  std::unordered_map<KivoPort, QPointer<Port>> ports;
  KivoPort next = 1;
};

PortTable& ports() {
  static auto* t = new PortTable;
  return *t;
}

QString hex(std::uint32_t v) { return QString::asprintf("0x%08X", v); }

KivoPort nextPortId() {
  auto& t = ports();
  std::lock_guard lk(t.mutex);
  return t.next++;
}

// No arguments: []. The answer of a function that returns nothing: [0, null].
constexpr std::uint8_t kNoArguments[] = {0x80};
constexpr std::uint8_t kNothing[] = {0x82, 0x00, 0xf6};

}  // namespace

// ---- ports ----

struct Port::Message {
  CoreBytes bytes;
  // Until the port is known, treated as secret: a refused copy is zeroed too.
  bool secret = true;
  Message(const std::uint8_t* m, std::size_t len) : bytes(m, m + len) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    // explicit_bzero is not optimised away, as a memset just before the memory is freed may be.
    if (secret && !bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// nextPortId locks and unlocks the mutex before the body locks it again; the mutex is not
// recursive, so the two must not nest.
Port::Port(bool secret, QObject* parent) : QObject(parent), id_(nextPortId()), secret_(secret) {
  auto& t = ports();
  std::lock_guard lk(t.mutex);
  t.ports.emplace(id_, QPointer<Port>(this));
}

Port::~Port() { close(); }

void Port::close() {
  // A second close does nothing: a ReplyPort closes on its answer and the destructor closes again.
  if (!open_) return;
  open_ = false;
  auto& t = ports();
  std::lock_guard lk(t.mutex);
  t.ports.erase(id_);
}

bool Port::post(KivoPort port, const std::uint8_t* message, std::size_t len) {
  // Copied before the lock is taken, which keeps the locked part short; a null message counts as
  // empty. Shared, since Message cannot be copied and the queued call must keep it alive.
  auto m = std::make_shared<Message>(message, message ? len : 0);
  auto& t = ports();
  std::lock_guard lk(t.mutex);
  auto it = t.ports.find(port);
  if (it == t.ports.end() || it->second.isNull()) return false;
  // The receiver takes itself out of the table before it is destroyed, so it is alive
  // while the table holds it; a queued message dies with it.
  Port* p = it->second.data();
  m->secret = p->secret_;
  // Queued while the lock is held: a port being destroyed waits in close until the event is
  // posted, and its QObject destructor then drops the event.
  return QMetaObject::invokeMethod(p, [p, m] { p->deliver(*m); }, Qt::QueuedConnection);
}

void Port::deliver(Message& m) {
  if (!open_) return;
  // May destroy this port: nothing of it is touched afterwards.
  receive(m.bytes);
}

void ReplyPort::receive(CoreBytes& message) {
  answer_ = std::move(message);
  // The resumed coroutine may destroy this port, so the answer is stored, the port closed and the
  // waiter cleared before resume.
  close();
  if (auto h = std::exchange(waiter_, {})) h.resume();
}

// ---- the library ----

struct CoreLibrary::Entries {
  decltype(&kivo_content_hash) content_hash = nullptr;
  decltype(&kivo_bind) bind = nullptr;
  decltype(&kivo_buffer_alloc) buffer_alloc = nullptr;
  decltype(&kivo_buffer_free) buffer_free = nullptr;
  decltype(&kivo_call_async) call_async = nullptr;
  decltype(&kivo_call_sync) call_sync = nullptr;
  decltype(&kivo_answer_free) answer_free = nullptr;
  decltype(&kivo_callback_answer) callback_answer = nullptr;
  decltype(&kivo_handle_retain) handle_retain = nullptr;
  decltype(&kivo_handle_release) handle_release = nullptr;
};

namespace {

std::mutex g_load_mutex;
CoreLibrary* g_library = nullptr;

[[noreturn]] void refuse(const QString& why) { throw EngineError(EngineErrorCode::internal, why); }

}  // namespace

CoreLibrary::CoreLibrary(QString path, void* handle, std::unique_ptr<Entries> entries)
    : path_(std::move(path)), handle_(handle), e_(std::move(entries)) {}

// Defined here, where Entries is complete, as unique_ptr needs. It does not unload the library.
CoreLibrary::~CoreLibrary() = default;

CoreLibrary& CoreLibrary::load(const QString& path) {
  std::lock_guard lk(g_load_mutex);
  if (g_library) {
    if (g_library->path_ != path) {
      refuse(QStringLiteral("the core library is already loaded from %1, not %2").arg(g_library->path_, path));
    }
    return *g_library;
  }
  const QByteArray file = path.toLocal8Bit();
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call.
  void* handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    refuse(QStringLiteral("the core library %1 does not load: %2").arg(path, QString::fromLocal8Bit(dlerror())));
  }
  auto e = std::make_unique<Entries>();
  const char* missing = nullptr;
  auto take = [&](auto& slot, const char* name) {
    void* s = dlsym(handle, name);
    if (!s && !missing) missing = name;
    static_assert(sizeof(s) == sizeof(slot));
    // Copied as bytes because a cast from void* to a function pointer is only conditionally
    // supported in C++.
    std::memcpy(&slot, &s, sizeof(s));
  };
  take(e->content_hash, "kivo_content_hash");
  take(e->bind, "kivo_bind");
  take(e->buffer_alloc, "kivo_buffer_alloc");
  take(e->buffer_free, "kivo_buffer_free");
  take(e->call_async, "kivo_call_async");
  take(e->call_sync, "kivo_call_sync");
  take(e->answer_free, "kivo_answer_free");
  take(e->callback_answer, "kivo_callback_answer");
  take(e->handle_retain, "kivo_handle_retain");
  take(e->handle_release, "kivo_handle_release");
  if (missing) {
    dlclose(handle);
    refuse(QStringLiteral("the core library %1 has no entry %2").arg(path, QString::fromLatin1(missing)));
  }
  const std::uint32_t theirs = e->content_hash();
  if (theirs != schema::content_hash) {
    dlclose(handle);
    refuse(QStringLiteral("the core library %1 was built for content hash %2, this app for %3")
               .arg(path, hex(theirs), hex(schema::content_hash)));
  }
  e->bind(&Port::post);
  g_library = new CoreLibrary(path, handle, std::move(e));
  return *g_library;
}

QString CoreLibrary::ofThisProgram() {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString installed =
      QDir::cleanPath(dir + QStringLiteral("/" KIVO_CORE_LIBRARY_DIR "/libkivo_ffi.so"));
  if (QFileInfo::exists(installed)) return installed;
  return dir + QStringLiteral("/libkivo_ffi.so");
}

QCoro::Task<void> CoreLibrary::initialise() {
  if (!init_) {
    // The library is a parameter, not a capture: the lambda object is gone while its coroutine
    // still waits, and its captures would go with it. Later callers await the task kept in init_,
    // so init_app is called once.
    init_.emplace([](const CoreLibrary& lib) -> QCoro::Task<void> {
      ReplyPort reply;
      lib.callAsync(KIVO_FN_INIT_APP, reply.id(), kNoArguments);
      const CoreBytes answer = co_await reply;
      if (!std::equal(answer.begin(), answer.end(), std::begin(kNothing), std::end(kNothing))) {
        throw BridgeFailure("init_app did not answer [0, null]");
      }
    }(*this));
  }
  co_await *init_;
}

std::uint8_t* CoreLibrary::buffer(std::span<const std::uint8_t> bytes) const {
  // At least 1, so that an empty argument list still asks for a real buffer. The callers below
  // pass the same max(len, 1) as capacity; none of them frees the buffer, which goes to the
  // library with the call.
  const auto cap = static_cast<std::int32_t>(std::max<std::size_t>(bytes.size(), 1));
  auto* b = e_->buffer_alloc(cap);
  if (!b) throw BridgeFailure("the core library gave no buffer of " + std::to_string(cap) + " bytes");
  if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
  return b;
}

void CoreLibrary::callAsync(int id, KivoPort reply, std::span<const std::uint8_t> arguments) const {
  const auto len = static_cast<std::int32_t>(arguments.size());
  e_->call_async(id, reply, buffer(arguments), len, std::max<std::int32_t>(len, 1));
}

CoreBytes CoreLibrary::callSync(int id, std::span<const std::uint8_t> arguments) const {
  const auto len = static_cast<std::int32_t>(arguments.size());
  const KivoAnswer a = e_->call_sync(id, buffer(arguments), len, std::max<std::int32_t>(len, 1));
  if (!a.ptr || a.len <= 0) {
    // Freed before the throw, which would skip the free below. An answer of length 0 counts as
    // none.
    e_->answer_free(a);
    throw BridgeFailure("the core library gave no answer to function " + std::to_string(id));
  }
  CoreBytes out(a.ptr, a.ptr + a.len);
  e_->answer_free(a);
  return out;
}

void CoreLibrary::answerCallback(std::uint64_t invocation, std::span<const std::uint8_t> answer) const {
  const auto len = static_cast<std::int32_t>(answer.size());
  e_->callback_answer(invocation, buffer(answer), len, std::max<std::int32_t>(len, 1));
}

bool CoreLibrary::retain(std::uint64_t handle) const { return e_->handle_retain(handle); }
bool CoreLibrary::release(std::uint64_t handle) const { return e_->handle_release(handle); }

// A name the library lacks gives null here, where load would throw.
void* CoreLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace kivo::ui
