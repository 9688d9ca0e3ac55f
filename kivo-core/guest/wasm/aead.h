#ifndef KIVO_GUEST_WASM_AEAD_H
#define KIVO_GUEST_WASM_AEAD_H
/* ChaCha20 (RFC 8439), HChaCha20, Poly1305 and XChaCha20-Poly1305 as the guest page's
 * WebAssembly module uses them; also compiled natively, so tests hold them to libsodium. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-byte subkey of a 24-byte nonce's first 16 bytes. */
void kivo_hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);

/* out = in XOR the key stream from block `counter` on (12-byte nonce); out may be in. */
void kivo_chacha20_xor(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32], const uint8_t nonce[12],
                       uint32_t counter);

typedef struct {
  uint32_t r[5];
  uint32_t h[5];
  uint32_t pad[4];
  uint8_t buffer[16];
  size_t leftover;
} kivo_poly1305;

void kivo_poly1305_init(kivo_poly1305* st, const uint8_t key[32]);
void kivo_poly1305_update(kivo_poly1305* st, const uint8_t* data, size_t len);
/* Writes the 16-byte tag and wipes the state. */
void kivo_poly1305_finish(kivo_poly1305* st, uint8_t tag[16]);

/* XChaCha20-Poly1305 (IETF construction): writes nonce ‖ ciphertext ‖ tag to out, which
 * must hold len + 40 bytes. The plaintext is either apart from out or at out + 24 (sealed
 * in place). Returns len + 40. */
size_t kivo_xchacha20poly1305_seal(uint8_t* out, const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                                   const uint8_t nonce[24], const uint8_t* plain, size_t len);

/* The same seal in steps, so a plaintext can be sealed while the rest of it arrives:
 * begin writes the nonce to out; each update seals the next bytes (in place when in is
 * out) and must pass a multiple of 64 bytes but for the last; finish writes the tag and
 * wipes the state. */
typedef struct {
  uint8_t subkey[32];
  uint8_t nonce[12];
  uint32_t counter;
  uint64_t aad_len;
  uint64_t len;
  kivo_poly1305 mac;
} kivo_xchacha20poly1305_sealer;

void kivo_seal_begin(kivo_xchacha20poly1305_sealer* st, uint8_t* out, const uint8_t key[32], const uint8_t* aad,
                     size_t aad_len, const uint8_t nonce[24]);
void kivo_seal_update(kivo_xchacha20poly1305_sealer* st, uint8_t* out, const uint8_t* in, size_t len);
void kivo_seal_finish(kivo_xchacha20poly1305_sealer* st, uint8_t tag[16]);

/* Overwrites n bytes with zeros in a way the compiler keeps. */
void kivo_wipe(void* p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
