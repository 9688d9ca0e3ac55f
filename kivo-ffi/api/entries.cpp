// The exported entries of the library (kivo_ffi.h).

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "kivo-ffi/api/bridge.hpp"
#include "kivo-ffi/api/calls.hpp"
#include "kivo_ffi.h"

namespace {

using namespace kivo::ffi;

// The largest buffer the library hands out.
constexpr std::int32_t kMaxBuffer = 256 * 1024 * 1024;

// A buffer of the UI given to the library: its bytes, the buffer freed (and its unused
// capacity never read).
Bytes take(std::uint8_t* buffer, std::int32_t len, std::int32_t cap, bool wipe = false) {
  Bytes out;
  if (buffer && len > 0 && len <= cap) out.assign(buffer, buffer + len);
  if (buffer) {
    if (wipe && cap > 0) explicit_bzero(buffer, static_cast<std::size_t>(cap));
    free(buffer);
  }
  return out;
}

bool valid(const std::uint8_t* buffer, std::int32_t len, std::int32_t cap) {
  return len >= 0 && cap >= 0 && len <= cap && (buffer != nullptr || cap == 0);
}

}  // namespace

extern "C" {

uint32_t kivo_content_hash(void) { return KIVO_CONTENT_HASH; }

void kivo_bind(KivoPostFn post) { bind(post); }

uint8_t* kivo_buffer_alloc(int32_t cap) {
  if (cap <= 0 || cap > kMaxBuffer) return nullptr;
  return static_cast<uint8_t*>(malloc(static_cast<std::size_t>(cap)));
}

uint8_t* kivo_buffer_resize(uint8_t* buffer, int32_t cap) {
  if (cap <= 0 || cap > kMaxBuffer) return nullptr;
  return static_cast<uint8_t*>(realloc(buffer, static_cast<std::size_t>(cap)));
}

void kivo_buffer_free(uint8_t* buffer) { free(buffer); }

void kivo_call_async(int32_t id, KivoPort reply, uint8_t* buffer, int32_t len, int32_t cap) {
  const bool ok = valid(buffer, len, cap);
  auto args = take(buffer, len, cap);
  if (!ok) {
    Reply(Port{reply}).send(kivo::ffi::wire::encode_error(bad_call("a buffer whose lengths do not fit")));
    return;
  }
  call_async(id, Port{reply}, std::move(args));
}

KivoAnswer kivo_call_sync(int32_t id, uint8_t* buffer, int32_t len, int32_t cap) {
  const bool ok = valid(buffer, len, cap);
  auto args = take(buffer, len, cap);
  auto out = ok ? call_sync(id, args) : kivo::ffi::wire::encode_error(bad_call("a buffer whose lengths do not fit"));
  KivoAnswer a{nullptr, 0, 0};
  a.ptr = static_cast<uint8_t*>(malloc(out.size()));
  if (!a.ptr) return a;
  memcpy(a.ptr, out.data(), out.size());
  a.len = static_cast<int32_t>(out.size());
  a.cap = a.len;
  return a;
}

void kivo_answer_free(KivoAnswer answer) { free(answer.ptr); }

void kivo_callback_answer(uint64_t invocation, uint8_t* buffer, int32_t len, int32_t cap) {
  const bool ok = valid(buffer, len, cap);
  // An unwrap's answer carries a plain secret.
  auto bytes = take(buffer, len, cap, true);
  if (!ok) bytes.clear();
  if (!invocations().answer(invocation, bytes) && !bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

bool kivo_handle_retain(uint64_t handle) { return handles().retain(Handle{handle}); }

bool kivo_handle_release(uint64_t handle) { return handles().release(Handle{handle}); }

void kivo_shutdown(void) {
  auto apps = handles().clear();
  for (auto& app : apps) shutdown_blocking(std::move(app));
  bind(nullptr);
  stop_pool();
}

}  // extern "C"
