#pragma once
// A client of libkivo_ffi that works as the UI does: only through the exported entries
// and buffers. Library opens the built library, takes every entry with dlsym and binds
// the ports of this process; calls encode their arguments, hand the buffer over and read
// the answer from the reply port. SoftwareKeys answers the four key callbacks on ports
// of their own from a thread, with a software P-256 key and a reversible wrap.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo-core/identity/software_signer.hpp"
#include "kivo-ffi/api/wire/table.hpp"
#include "kivo_ffi.h"

namespace kivo::testing::ffi {

using Bytes = std::vector<std::uint8_t>;
namespace wire = kivo::ffi::wire;
using app::KivoError;
using namespace std::chrono_literals;

// The ports of this process, which the library posts to.
namespace ports {
std::int64_t open();
// Later posts to the port are refused; what it holds is dropped.
void close(std::int64_t port);
// The next message of the port.
std::optional<Bytes> next(std::int64_t port, std::chrono::milliseconds wait = 30s);
// The next message of any of the ports, with its port.
std::optional<std::pair<std::int64_t, Bytes>> next_any(const std::vector<std::int64_t>& ports,
                                                       std::chrono::milliseconds wait);
std::size_t waiting(std::int64_t port);
// The next message of the port with when it was posted.
std::optional<std::pair<std::chrono::steady_clock::time_point, Bytes>> next_stamped(std::int64_t port,
                                                                                    std::chrono::milliseconds wait);
// The post function bound into the library.
bool post(KivoPort port, const std::uint8_t* message, std::size_t len);
}  // namespace ports

// The arguments of a call: one CBOR array.
template <class... A>
Bytes args(const A&... a) {
  Bytes out;
  wire::Writer w(out);
  w.array(sizeof...(A));
  (wire::put(w, a), ...);
  return out;
}

struct Entries {
  decltype(&kivo_content_hash) content_hash = nullptr;
  decltype(&kivo_bind) bind = nullptr;
  decltype(&kivo_buffer_alloc) buffer_alloc = nullptr;
  decltype(&kivo_buffer_resize) buffer_resize = nullptr;
  decltype(&kivo_buffer_free) buffer_free = nullptr;
  decltype(&kivo_call_async) call_async = nullptr;
  decltype(&kivo_call_sync) call_sync = nullptr;
  decltype(&kivo_answer_free) answer_free = nullptr;
  decltype(&kivo_callback_answer) callback_answer = nullptr;
  decltype(&kivo_handle_retain) handle_retain = nullptr;
  decltype(&kivo_handle_release) handle_release = nullptr;
  decltype(&kivo_shutdown) shutdown = nullptr;
};

// The names every build of the library exports.
inline constexpr std::array<const char*, 12> kEntryNames = {
    "kivo_content_hash", "kivo_bind",          "kivo_buffer_alloc",    "kivo_buffer_resize",
    "kivo_buffer_free",  "kivo_call_async",    "kivo_call_sync",       "kivo_answer_free",
    "kivo_callback_answer", "kivo_handle_retain", "kivo_handle_release", "kivo_shutdown"};

class Library {
 public:
  // Opens the library (RTLD_NOW) and takes every entry; throws when one is missing.
  explicit Library(const std::string& path);
  // The library stays loaded: its runtime's threads live as long as the process.
  ~Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Entries& entries() const { return e_; }
  // Any symbol of the library, or null.
  void* symbol(const char* name) const;

  // A buffer of the library holding the bytes (len = cap = their size, at least 1).
  std::uint8_t* buffer(const Bytes& bytes) const;
  Bytes call_sync(int id, const Bytes& arguments) const;
  // Starts the call; its reply port.
  std::int64_t call_async(int id, const Bytes& arguments) const;
  // The call's answer, or none when no answer came in time.
  std::optional<Bytes> call(int id, const Bytes& arguments, std::chrono::milliseconds wait = 60s) const;
  // The answer decoded; a missing or malformed answer is internal "ffi client: ...".
  template <class R>
  std::expected<R, KivoError> ask(int id, const Bytes& arguments, std::chrono::milliseconds wait = 60s) const {
    auto a = call(id, arguments, wait);
    if (!a) return std::unexpected(no_answer(id));
    return read<R>(id, *a);
  }
  // The answer read in place from the library's buffer.
  template <class R>
  std::expected<R, KivoError> ask_sync(int id, const Bytes& arguments) const {
    auto a = answer_sync(id, arguments);
    auto r = read<R>(id, std::span<const std::uint8_t>(a.ptr, static_cast<std::size_t>(a.len)));
    e_.answer_free(a);
    return r;
  }
  KivoAnswer answer_sync(int id, const Bytes& arguments) const;
  template <class R>
  static std::expected<R, KivoError> read(int id, std::span<const std::uint8_t> answer) {
    auto d = wire::decode_answer<R>(answer);
    if (!d) return std::unexpected(malformed(id, d.error()));
    return std::move(*d);
  }
  void callback_answer(std::uint64_t invocation, const Bytes& answer) const;

  // The test build's configuration entry: false when the library has none.
  // physical_interface: the interface guest receive counts as physical Ethernet.
  bool configure(std::optional<Bytes> server_ca, bool short_waits, bool panic_next,
                 std::optional<std::string> relay_roots_pem = std::nullopt,
                 std::optional<std::string> physical_interface = std::nullopt) const;
  // The entry called with these argument bytes as they are.
  bool configure_raw(const Bytes& arguments) const;

 private:
  static KivoError no_answer(int id);
  static KivoError malformed(int id, const std::string& why);

  void* handle_ = nullptr;
  Entries e_;
};

// The answers of the four key callbacks on ports, served by a thread: device_key answers
// the signer's public key, sign signs each payload, wrap and unwrap turn the bytes by a
// fixed reversible rule (unwrap refuses bytes that wrap did not make). Each callback's
// invocations are counted; sign can be held until released.
class SoftwareKeys {
 public:
  enum Which { DeviceKey, Sign, Wrap, Unwrap };

  SoftwareKeys(const Library& lib, std::shared_ptr<SoftwareDeviceSigner> signer);
  ~SoftwareKeys();
  SoftwareKeys(const SoftwareKeys&) = delete;
  SoftwareKeys& operator=(const SoftwareKeys&) = delete;

  // device_key, sign, wrap, unwrap: the order of the start's arguments.
  const std::array<wire::Port, 4>& ports() const { return ports_; }
  int calls(Which w) const { return calls_[w].load(); }
  const std::shared_ptr<SoftwareDeviceSigner>& signer() const { return signer_; }
  // While held, sign invocations wait; release answers them.
  void hold_sign();
  void release_sign();
  // Closes the ports (later invocations fail at once) and stops the thread.
  void stop();

  static Bytes wrap(std::span<const std::uint8_t> plain);
  static std::optional<Bytes> unwrap(std::span<const std::uint8_t> wrapped);

 private:
  void serve();
  void answer(Which w, std::uint64_t invocation, wire::Reader& r);

  const Library& lib_;
  std::shared_ptr<SoftwareDeviceSigner> signer_;
  std::array<wire::Port, 4> ports_;
  std::array<std::atomic<int>, 4> calls_{};
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::uint64_t, Bytes>> held_signs_;
  std::thread thread_;
};

}  // namespace kivo::testing::ffi
