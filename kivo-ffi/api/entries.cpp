// The exported entries of the library (kivo_ffi.h).

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "kivo-ffi/api/bridge.hpp"
#include "kivo-ffi/api/calls.hpp"
#include "kivo_ffi.h"
#include "kivo_schema.hpp"

namespace {

using namespace kivo::ffi;

// The largest buffer the library hands out.
constexpr std::int32_t kMaxBuffer = 256 * 1024 * 1024;

// Frees a buffer the UI gave the library (its bytes zeroed first when they may carry a
// secret).
void release(std::uint8_t* buffer, std::int32_t cap, bool wipe = false) {
  if (!buffer) return;
  if (wipe && cap > 0) explicit_bzero(buffer, static_cast<std::size_t>(cap));
  free(buffer);
}

// The bytes the UI filled, read in place (never its unused capacity).
std::span<const std::uint8_t> filled(const std::uint8_t* buffer, std::int32_t len) {
  if (!buffer || len <= 0) return {};
  return {buffer, static_cast<std::size_t>(len)};
}

bool valid(const std::uint8_t* buffer, std::int32_t len, std::int32_t cap) {
  return len >= 0 && cap >= 0 && len <= cap && (buffer != nullptr || cap == 0);
}

}  // namespace

extern "C" {

uint32_t kivo_content_hash(void) { return kivo::schema::content_hash; }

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
  if (valid(buffer, len, cap)) {
    call_async(id, Port{reply}, filled(buffer, len));
  } else {
    Reply(Port{reply}).send(kivo::ffi::wire::encode_error(bad_call("a buffer whose lengths do not fit")));
  }
  release(buffer, cap);
}

KivoAnswer kivo_call_sync(int32_t id, uint8_t* buffer, int32_t len, int32_t cap) {
  // Each calling thread encodes into a buffer of its own that keeps its capacity.
  thread_local Bytes out;
  out.clear();
  if (valid(buffer, len, cap)) {
    call_sync(id, filled(buffer, len), out);
  } else {
    kivo::ffi::wire::put_error(out, bad_call("a buffer whose lengths do not fit"));
  }
  release(buffer, cap);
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
  Bytes bytes;
  if (valid(buffer, len, cap)) {
    auto in = filled(buffer, len);
    bytes.assign(in.begin(), in.end());
  }
  // An unwrap's answer carries a plain secret.
  release(buffer, cap, true);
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
