/*
 * Loads the library at run time and exchanges byte messages with it over numbered in-process
 * ports. An asynchronous call opens a fresh port, the library posts the answer through
 * ports::post, and the caller waits on that port's queue. Key callbacks run the other way: the
 * thread of SoftwareKeys waits on four ports, works out each answer and returns it through
 * Library::callback_answer. All queues share one lock and one condition variable, and a port must
 * be opened before its number is given out, because a post to an unknown port is refused.
 */
#include "testing/ffi_client/ffi_client.hpp"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <deque>
#include <map>
#include <mutex>

namespace kivo::testing::ffi {

namespace ports {

namespace {

// The mutex guards both the counter and the map. A port is open exactly while its key is in the
// map; an empty queue means open with nothing waiting. Numbers only grow, so a late post to a
// closed port cannot land in a newer one.
struct Hub {
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t next = 1000;
  std::map<std::int64_t, std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>>> open;
};

Hub& hub() {
  static Hub h;
  return h;
}

}  // namespace

std::int64_t open() {
  auto& h = hub();
  std::lock_guard lk(h.mutex);
  const auto p = h.next++;
  // The lookup itself inserts the empty queue, and that is what opens the port.
  h.open[p];
  return p;
}

// A wait in progress is not woken: to it a closed port looks like an empty one, and it runs to its
// timeout.
void close(std::int64_t port) {
  auto& h = hub();
  std::lock_guard lk(h.mutex);
  h.open.erase(port);
}

std::optional<Bytes> next(std::int64_t port, std::chrono::milliseconds wait) {
  auto got = next_any({port}, wait);
  if (!got) return std::nullopt;
  return std::move(got->second);
}

std::optional<std::pair<std::int64_t, Bytes>> next_any(const std::vector<std::int64_t>& ports,
                                                       std::chrono::milliseconds wait) {
  auto& h = hub();
  std::unique_lock lk(h.mutex);
  std::optional<std::pair<std::int64_t, Bytes>> out;
  // The test also takes the message, so finding and removing it are one step under the lock and
  // two waiters cannot get the same one. It runs once before any sleep, so a queued message is
  // returned even with a wait of zero. Earlier ports win: with messages on both 1000 and 1001, the
  // list {1001, 1000} yields 1001 first.
  h.cv.wait_for(lk, wait, [&] {
    for (auto p : ports) {
      auto it = h.open.find(p);
      if (it != h.open.end() && !it->second.empty()) {
        out.emplace(p, std::move(it->second.front().second));
        it->second.pop_front();
        return true;
      }
    }
    return false;
  });
  return out;
}

std::optional<std::pair<std::chrono::steady_clock::time_point, Bytes>> next_stamped(std::int64_t port,
                                                                                    std::chrono::milliseconds wait) {
  auto& h = hub();
  std::unique_lock lk(h.mutex);
  std::optional<std::pair<std::chrono::steady_clock::time_point, Bytes>> out;
  h.cv.wait_for(lk, wait, [&] {
    auto it = h.open.find(port);
    if (it == h.open.end() || it->second.empty()) return false;
    // The time was taken in post(), so a reader that wakes late does not shift it.
    out.emplace(std::move(it->second.front()));
    it->second.pop_front();
    return true;
  });
  return out;
}

std::size_t waiting(std::int64_t port) {
  auto& h = hub();
  std::lock_guard lk(h.mutex);
  auto it = h.open.find(port);
  return it == h.open.end() ? 0 : it->second.size();
}

// The bytes are copied into the queue, so the caller may reuse its memory on return. False means
// the port is not open and nothing was kept.
bool post(KivoPort port, const std::uint8_t* message, std::size_t len) {
  auto& h = hub();
  {
    std::lock_guard lk(h.mutex);
    auto it = h.open.find(port);
    if (it == h.open.end()) return false;
    it->second.emplace_back(std::chrono::steady_clock::now(), Bytes(message, message + len));
  }
  // Waiters for different ports share the condition variable; waking just one might pick a waiter
  // whose port is still empty and leave the right one asleep.
  h.cv.notify_all();
  return true;
}

}  // namespace ports

Library::Library(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call, and RTLD_LOCAL
  // keeps the library's symbols out of the lookups of libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    throw std::runtime_error("dlopen " + path + ": " + dlerror());
  }
  auto take = [&](auto& slot, const char* name) {
    void* s = dlsym(handle_, name);
    if (!s) throw std::runtime_error(std::string("no entry ") + name);
    // dlsym's object pointer is the function's address (POSIX).
    static_assert(sizeof(s) == sizeof(slot));
    std::memcpy(&slot, &s, sizeof(s));
  };
  take(e_.content_hash, "kivo_content_hash");
  take(e_.bind, "kivo_bind");
  take(e_.buffer_alloc, "kivo_buffer_alloc");
  take(e_.buffer_resize, "kivo_buffer_resize");
  take(e_.buffer_free, "kivo_buffer_free");
  take(e_.call_async, "kivo_call_async");
  take(e_.call_sync, "kivo_call_sync");
  take(e_.answer_free, "kivo_answer_free");
  take(e_.callback_answer, "kivo_callback_answer");
  take(e_.handle_retain, "kivo_handle_retain");
  take(e_.handle_release, "kivo_handle_release");
  take(e_.shutdown, "kivo_shutdown");
  // Bound last: a missing entry has thrown by now, before the library learns of the post function.
  if (e_.bind) e_.bind(&ports::post);
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::uint8_t* Library::buffer(const Bytes& bytes) const {
  // Empty input still asks for one byte, so the capacity is never zero.
  const auto cap = static_cast<std::int32_t>(bytes.empty() ? 1 : bytes.size());
  auto* b = e_.buffer_alloc(cap);
  if (b && !bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
  return b;
}

// Length and capacity must agree with what buffer() allocated: 5 bytes give 5 and 5, no bytes give
// 0 and 1. The caller passes the result to answer_free once it has read it.
KivoAnswer Library::answer_sync(int id, const Bytes& arguments) const {
  const auto len = static_cast<std::int32_t>(arguments.size());
  return e_.call_sync(id, buffer(arguments), len, std::max<std::int32_t>(len, 1));
}

Bytes Library::call_sync(int id, const Bytes& arguments) const {
  auto a = answer_sync(id, arguments);
  // Copied first, because answer_free gives the bytes back to the library.
  Bytes out(a.ptr, a.ptr + a.len);
  e_.answer_free(a);
  return out;
}

std::int64_t Library::call_async(int id, const Bytes& arguments) const {
  // Opened before the call starts, so an answer posted before the entry even returns is queued.
  // Closing the port is left to the caller.
  const auto reply = ports::open();
  const auto len = static_cast<std::int32_t>(arguments.size());
  e_.call_async(id, reply, buffer(arguments), len, std::max<std::int32_t>(len, 1));
  return reply;
}

std::optional<Bytes> Library::call(int id, const Bytes& arguments, std::chrono::milliseconds wait) const {
  const auto reply = call_async(id, arguments);
  auto a = ports::next(reply, wait);
  // Closed with or without an answer; one that comes after the wait is then refused by post()
  // instead of piling up.
  ports::close(reply);
  return a;
}

void Library::callback_answer(std::uint64_t invocation, const Bytes& answer) const {
  const auto len = static_cast<std::int32_t>(answer.size());
  e_.callback_answer(invocation, buffer(answer), len, std::max<std::int32_t>(len, 1));
}

bool Library::configure(std::optional<Bytes> server_ca, bool short_waits, bool panic_next,
                        std::optional<std::string> relay_roots_pem,
                        std::optional<std::string> physical_interface) const {
  std::optional<ByteBuf> ca;
  if (server_ca) ca = ByteBuf{std::move(*server_ca)};
  // The encoded order differs from the parameters: CA, relay roots, the two flags, then the
  // interface.
  return configure_raw(args(ca, relay_roots_pem, short_waits, panic_next, physical_interface));
}

// The entry reads the vector's own memory, not a library buffer, so nothing is handed over. False
// means either no such entry or a false from the entry itself.
bool Library::configure_raw(const Bytes& arguments) const {
  using Configure = bool (*)(const std::uint8_t*, std::int32_t);
  void* s = symbol("kivo_test_configure");
  if (!s) return false;
  Configure f = nullptr;
  std::memcpy(&f, &s, sizeof(s));
  return f(arguments.data(), static_cast<std::int32_t>(arguments.size()));
}

KivoError Library::no_answer(int id) {
  // The function number goes to stderr only; the returned error does not carry it.
  std::fprintf(stderr, "ffi client: no answer to function %d\n", id);
  return KivoError::make(app::KivoErrorCode::Internal, "ffi client: no answer");
}

KivoError Library::malformed(int id, const std::string& why) {
  std::fprintf(stderr, "ffi client: malformed answer to function %d: %s\n", id, why.c_str());
  return KivoError::make(app::KivoErrorCode::Internal, "ffi client: malformed answer: " + why);
}

// ---- software keys ----

namespace {

constexpr std::array<std::uint8_t, 4> kWrapMagic = {'k', 'w', 'r', '1'};

}  // namespace

// The prefix marks the bytes as wrapped, and XOR with the same value undoes itself: the single
// byte 0x01 becomes k, w, r, 1, 0x5d, and unwrap() turns 0x5d back into 0x01.
Bytes SoftwareKeys::wrap(std::span<const std::uint8_t> plain) {
  Bytes out(kWrapMagic.begin(), kWrapMagic.end());
  for (auto b : plain) out.push_back(static_cast<std::uint8_t>(b ^ 0x5c));
  return out;
}

std::optional<Bytes> SoftwareKeys::unwrap(std::span<const std::uint8_t> wrapped) {
  // The size is checked first, since the comparison reads as many bytes as the prefix has. Wrapped
  // empty input passes and gives an empty value, which differs from the none of a refusal.
  if (wrapped.size() < kWrapMagic.size() || !std::equal(kWrapMagic.begin(), kWrapMagic.end(), wrapped.begin())) {
    return std::nullopt;
  }
  Bytes out;
  for (auto b : wrapped.subspan(kWrapMagic.size())) out.push_back(static_cast<std::uint8_t>(b ^ 0x5c));
  return out;
}

SoftwareKeys::SoftwareKeys(const Library& lib, std::shared_ptr<SoftwareDeviceSigner> signer)
    : lib_(lib), signer_(std::move(signer)) {
  // The ports must be open before the thread starts, because serve() copies their numbers once.
  // The library is held by reference and must outlive the thread.
  for (auto& p : ports_) p = wire::Port{ports::open()};
  thread_ = std::thread([this] { serve(); });
}

SoftwareKeys::~SoftwareKeys() { stop(); }

void SoftwareKeys::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stop_.exchange(true)) return;
  for (auto& p : ports_) ports::close(p.id);
  if (thread_.joinable()) thread_.join();
}

void SoftwareKeys::hold_sign() { held_ = true; }
void SoftwareKeys::release_sign() { held_ = false; }

void SoftwareKeys::serve() {
  // In the order of Which, so a position in this list is also the kind of callback.
  const std::vector<std::int64_t> ids = {ports_[0].id, ports_[1].id, ports_[2].id, ports_[3].id};
  while (!stop_) {
    // Only this thread touches the held list, so it needs no lock; release_sign() just flips the
    // flag, and the answers go out on a later turn of this loop.
    if (!held_ && !held_signs_.empty()) {
      auto signs = std::move(held_signs_);
      held_signs_.clear();
      for (auto& [inv, msg] : signs) {
        // The whole message was kept, so the array head and the invocation number are read past
        // again to bring the reader to the request.
        wire::Reader r(msg);
        (void)r.array();
        (void)r.unsigned_int(UINT64_MAX);
        answer(Sign, inv, r);
      }
    }
    // The short wait lets the loop notice a stop or a release when no message comes.
    auto got = ports::next_any(ids, 20ms);
    if (!got) continue;
    int which = 0;
    while (ids[static_cast<std::size_t>(which)] != got->first) ++which;
    wire::Reader r(got->second);
    auto n = r.array();
    auto inv = r.unsigned_int(UINT64_MAX);
    // A message is an array of two, the invocation number and the argument. Others are logged and
    // dropped, neither counted nor answered.
    if (!n || *n != 2 || !inv) {
      std::fprintf(stderr, "ffi client: malformed invocation on key port %d\n", which);
      continue;
    }
    // Counted on arrival, so calls(Sign) already includes an invocation that is being held.
    calls_[static_cast<std::size_t>(which)]++;
    if (which == Sign && held_) {
      held_signs_.emplace_back(*inv, std::move(got->second));
      continue;
    }
    answer(static_cast<Which>(which), *inv, r);
  }
}

// The reader must stand just past the invocation number. A request that fails to decode in the
// sign, wrap and unwrap cases still gets an answer, with a failed outcome.
void SoftwareKeys::answer(Which w, std::uint64_t invocation, wire::Reader& r) {
  Bytes out;
  switch (w) {
    case DeviceKey: {
      (void)wire::get<bool>(r);
      auto k = signer_->device_key();
      out = wire::encode(app::DeviceKeyAnswer{
          app::DeviceKeyState::Ready, ByteBuf{Bytes(k.bytes.begin(), k.bytes.end())}, std::nullopt});
      break;
    }
    case Sign: {
      auto req = wire::get<app::SignRequest>(r);
      app::SignAnswer a{app::SignOutcome::Failed, {}, std::string("bad request")};
      if (req) {
        a = app::SignAnswer{app::SignOutcome::Signed, {}, std::nullopt};
        for (const auto& p : req->payloads) {
          auto sig = signer_->sign_now(p.data);
          if (!sig) {
            // The whole answer is replaced, which drops the signatures made so far: if the second
            // of three payloads fails, the answer is Failed with none. Otherwise signatures follow
            // the order of the payloads.
            a = app::SignAnswer{app::SignOutcome::Failed, {}, std::string("signing failed")};
            break;
          }
          a.signatures.push_back(ByteBuf{Bytes(sig->bytes().begin(), sig->bytes().end())});
        }
      }
      out = wire::encode(a);
      break;
    }
    case Wrap:
    case Unwrap: {
      auto bytes = wire::get<SecretBytes>(r);
      app::SecretAnswer a{app::SecretOutcome::Failed, std::nullopt, std::string("bad request")};
      if (bytes) {
        // wrap() has no refusal, so its result is put in an optional to share the path with
        // unwrap(), where none becomes a failed answer.
        auto turned = w == Wrap ? std::optional<Bytes>(wrap(bytes->span())) : unwrap(bytes->span());
        if (turned) {
          a = app::SecretAnswer{app::SecretOutcome::Ok, SecretBytes(std::move(*turned)), std::nullopt};
        } else {
          a = app::SecretAnswer{app::SecretOutcome::Failed, std::nullopt, std::string("not wrapped here")};
        }
      }
      out = wire::encode(a);
      break;
    }
  }
  lib_.callback_answer(invocation, out);
}

}  // namespace kivo::testing::ffi
