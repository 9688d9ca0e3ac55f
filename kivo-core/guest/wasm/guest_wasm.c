/* The guest page's WebAssembly module: BLAKE3 (hash, keyed hash, key derivation and an
 * incremental hasher) and XChaCha20-Poly1305 sealing, over pointers into the module's own
 * memory. It imports nothing; the worker copies inputs in with guest_alloc and frees
 * them again, except for a chunk, which it reads into a buffer of its own and seals there. */

#include <stddef.h>
#include <stdint.h>

#include "aead.h"
#include "blake3.h"
#include "mem.h"

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(guest_alloc) uint8_t* guest_alloc(uint32_t len) { return kivo_alloc(len ? len : 1); }

EXPORT(guest_free) void guest_free(uint8_t* p, uint32_t len) {
  (void)len;
  kivo_free(p);
}

EXPORT(guest_derive_key)
int32_t guest_derive_key(const uint8_t* context, uint32_t context_len, const uint8_t* material, uint32_t material_len,
                         uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context, context_len);
  blake3_hasher_update(&h, material, material_len);
  blake3_hasher_finalize(&h, out, 32);
  kivo_wipe(&h, sizeof h);
  return 0;
}

EXPORT(guest_hash) void guest_hash(const uint8_t* data, uint32_t len, uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  blake3_hasher_finalize(&h, out, 32);
}

EXPORT(guest_keyed_hash) void guest_keyed_hash(const uint8_t* key, const uint8_t* data, uint32_t len, uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key);
  blake3_hasher_update(&h, data, len);
  blake3_hasher_finalize(&h, out, 32);
  kivo_wipe(&h, sizeof h);
}

EXPORT(guest_hasher_new) blake3_hasher* guest_hasher_new(void) {
  blake3_hasher* h = kivo_alloc(sizeof *h);
  if (h) blake3_hasher_init(h);
  return h;
}

EXPORT(guest_hasher_update) void guest_hasher_update(blake3_hasher* h, const uint8_t* data, uint32_t len) {
  blake3_hasher_update(h, data, len);
}

EXPORT(guest_hasher_finalize) void guest_hasher_finalize(blake3_hasher* h, uint8_t* out) {
  blake3_hasher_finalize(h, out, 32);
}

EXPORT(guest_hasher_free) void guest_hasher_free(blake3_hasher* h) {
  if (!h) return;
  kivo_wipe(h, sizeof *h);
  kivo_free(h);
}

/* One chunk sealed in place: the plaintext is at buf + 24, and buf receives nonce ‖
 * ciphertext ‖ tag (len + 40 bytes). The file's hasher takes the plaintext only once the
 * seal succeeded, and digest gets the BLAKE3 hash of the sealed bytes, which the request
 * tag covers. Returns the sealed length, 0 on failure. */
EXPORT(guest_seal_chunk)
uint32_t guest_seal_chunk(const uint8_t* key, const uint8_t* aad, uint32_t aad_len, const uint8_t* nonce, uint8_t* buf,
                          uint32_t len, blake3_hasher* file_hasher, uint8_t* digest) {
  if (len > UINT32_MAX - 40 || !file_hasher) return 0;
  blake3_hasher h = *file_hasher;
  blake3_hasher_update(&h, buf + 24, len);
  kivo_xchacha20poly1305_seal(buf, key, aad, aad_len, nonce, buf + 24, len);
  *file_hasher = h;
  kivo_wipe(&h, sizeof h);
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, buf, len + 40);
  blake3_hasher_finalize(&h, digest, 32);
  return len + 40;
}

EXPORT(guest_seal)
uint32_t guest_seal(const uint8_t* key, const uint8_t* aad, uint32_t aad_len, const uint8_t* nonce,
                    const uint8_t* plain, uint32_t len, uint8_t* out) {
  if (len > UINT32_MAX - 40) return 0;
  return (uint32_t)kivo_xchacha20poly1305_seal(out, key, aad, aad_len, nonce, plain, len);
}
