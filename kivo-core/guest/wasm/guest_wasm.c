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

/* One chunk sealed in place while it is read: the plaintext arrives at buf + 24, and buf
 * receives nonce ‖ ciphertext ‖ tag (len + 40 bytes). guest_chunk_update seals what has
 * arrived so far (whole 256-byte runs of it), guest_chunk_finish the rest and the tag. The
 * file's hasher takes the plaintext only once the seal is finished, and digest gets the
 * BLAKE3 hash of the sealed bytes, which the request tag covers. */
typedef struct {
  kivo_xchacha20poly1305_sealer seal;
  blake3_hasher file;    /* the file's hasher and this chunk's plaintext so far */
  blake3_hasher sealed;  /* the sealed bytes so far */
  uint8_t* buf;
  uint32_t done;         /* plaintext bytes sealed */
} chunk_seal;

static void chunk_seal_to(chunk_seal* c, uint32_t end) {
  uint8_t* at = c->buf + 24 + c->done;
  const uint32_t n = end - c->done;
  blake3_hasher_update(&c->file, at, n);
  kivo_seal_update(&c->seal, at, at, n);
  blake3_hasher_update(&c->sealed, at, n);
  c->done = end;
}

static void chunk_seal_free(chunk_seal* c) {
  kivo_wipe(c, sizeof *c);
  kivo_free(c);
}

EXPORT(guest_chunk_begin)
chunk_seal* guest_chunk_begin(const uint8_t* key, const uint8_t* aad, uint32_t aad_len, const uint8_t* nonce,
                              uint8_t* buf, const blake3_hasher* file_hasher) {
  if (!file_hasher) return 0;
  chunk_seal* c = kivo_alloc(sizeof *c);
  if (!c) return 0;
  c->buf = buf;
  c->done = 0;
  c->file = *file_hasher;
  kivo_seal_begin(&c->seal, buf, key, aad, aad_len, nonce);
  blake3_hasher_init(&c->sealed);
  blake3_hasher_update(&c->sealed, buf, 24);
  return c;
}

/* `arrived` plaintext bytes are at buf + 24; answers how many are sealed. */
EXPORT(guest_chunk_update) uint32_t guest_chunk_update(chunk_seal* c, uint32_t arrived) {
  const uint32_t end = arrived & ~(uint32_t)255;
  if (end > c->done) chunk_seal_to(c, end);
  return c->done;
}

/* Seals up to len, commits the file's hasher and frees the state; answers the sealed
 * length, 0 (state freed, hasher untouched) when len is below what was already sealed. */
EXPORT(guest_chunk_finish)
uint32_t guest_chunk_finish(chunk_seal* c, uint32_t len, blake3_hasher* file_hasher, uint8_t* digest) {
  if (len < c->done || len > UINT32_MAX - 40 || !file_hasher) {
    chunk_seal_free(c);
    return 0;
  }
  chunk_seal_to(c, len);
  kivo_seal_finish(&c->seal, c->buf + 24 + len);
  blake3_hasher_update(&c->sealed, c->buf + 24 + len, 16);
  blake3_hasher_finalize(&c->sealed, digest, 32);
  *file_hasher = c->file;
  chunk_seal_free(c);
  return len + 40;
}

/* Drops a chunk that could not be read whole; the file's hasher is untouched. */
EXPORT(guest_chunk_abort) void guest_chunk_abort(chunk_seal* c) {
  if (c) chunk_seal_free(c);
}

/* The whole chunk at once (its plaintext already at buf + 24). Returns the sealed length,
 * 0 on failure. */
EXPORT(guest_seal_chunk)
uint32_t guest_seal_chunk(const uint8_t* key, const uint8_t* aad, uint32_t aad_len, const uint8_t* nonce, uint8_t* buf,
                          uint32_t len, blake3_hasher* file_hasher, uint8_t* digest) {
  chunk_seal* c = guest_chunk_begin(key, aad, aad_len, nonce, buf, file_hasher);
  return c ? guest_chunk_finish(c, len, file_hasher, digest) : 0;
}

EXPORT(guest_seal)
uint32_t guest_seal(const uint8_t* key, const uint8_t* aad, uint32_t aad_len, const uint8_t* nonce,
                    const uint8_t* plain, uint32_t len, uint8_t* out) {
  if (len > UINT32_MAX - 40) return 0;
  return (uint32_t)kivo_xchacha20poly1305_seal(out, key, aad, aad_len, nonce, plain, len);
}
