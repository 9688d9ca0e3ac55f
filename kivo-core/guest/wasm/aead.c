#include "aead.h"

#include <string.h>

#define ROTL(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
#define QR(a, b, c, d)  \
  a += b;               \
  d ^= a;               \
  d = ROTL(d, 16);      \
  c += d;               \
  b ^= c;               \
  b = ROTL(b, 12);      \
  a += b;               \
  d ^= a;               \
  d = ROTL(d, 8);       \
  c += d;               \
  b ^= c;               \
  b = ROTL(b, 7)

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* Little-endian targets (wasm32, x86-64) load and store words as they are. */
static uint32_t load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

static void store32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
#else
static uint32_t load32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void store32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
#endif

static void store64(uint8_t* p, uint64_t v) {
  store32(p, (uint32_t)v);
  store32(p + 4, (uint32_t)(v >> 32));
}

void kivo_wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n--) *v++ = 0;
}

static void rounds(uint32_t x[16]) {
  for (int i = 0; i < 10; ++i) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
}

static void setup(uint32_t s[16], const uint8_t key[32]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key + 4 * i);
}

void kivo_hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16];
  setup(x, key);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  rounds(x);
  for (int i = 0; i < 4; ++i) {
    store32(out + 4 * i, x[i]);
    store32(out + 16 + 4 * i, x[12 + i]);
  }
  kivo_wipe(x, sizeof x);
}

void kivo_chacha20_xor(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32], const uint8_t nonce[12],
                       uint32_t counter) {
  uint32_t s[16];
  uint32_t x[16];
  uint8_t block[64];
  setup(s, key);
  s[12] = counter;
  s[13] = load32(nonce);
  s[14] = load32(nonce + 4);
  s[15] = load32(nonce + 8);
  while (len > 0) {
    memcpy(x, s, sizeof x);
    rounds(x);
    const size_t n = len < 64 ? len : 64;
    if (n == 64) {
      for (int i = 0; i < 16; ++i) store32(out + 4 * i, load32(in + 4 * i) ^ (x[i] + s[i]));
    } else {
      for (int i = 0; i < 16; ++i) store32(block + 4 * i, x[i] + s[i]);
      for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ block[i];
    }
    ++s[12];
    in += n;
    out += n;
    len -= n;
  }
  kivo_wipe(s, sizeof s);
  kivo_wipe(x, sizeof x);
  kivo_wipe(block, sizeof block);
}

/* Poly1305 in five 26-bit limbs with 64-bit products. */

void kivo_poly1305_init(kivo_poly1305* st, const uint8_t key[32]) {
  st->r[0] = load32(key) & 0x3ffffff;
  st->r[1] = (load32(key + 3) >> 2) & 0x3ffff03;
  st->r[2] = (load32(key + 6) >> 4) & 0x3ffc0ff;
  st->r[3] = (load32(key + 9) >> 6) & 0x3f03fff;
  st->r[4] = (load32(key + 12) >> 8) & 0x00fffff;
  for (int i = 0; i < 5; ++i) st->h[i] = 0;
  for (int i = 0; i < 4; ++i) st->pad[i] = load32(key + 16 + 4 * i);
  st->leftover = 0;
}

static void blocks(kivo_poly1305* st, const uint8_t* m, size_t len, uint32_t hibit) {
  const uint32_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2], r3 = st->r[3], r4 = st->r[4];
  const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  while (len >= 16) {
    h0 += load32(m) & 0x3ffffff;
    h1 += (load32(m + 3) >> 2) & 0x3ffffff;
    h2 += (load32(m + 6) >> 4) & 0x3ffffff;
    h3 += (load32(m + 9) >> 6) & 0x3ffffff;
    h4 += (load32(m + 12) >> 8) | hibit;
    const uint64_t d0 = (uint64_t)h0 * r0 + (uint64_t)h1 * s4 + (uint64_t)h2 * s3 + (uint64_t)h3 * s2 +
                        (uint64_t)h4 * s1;
    uint64_t d1 = (uint64_t)h0 * r1 + (uint64_t)h1 * r0 + (uint64_t)h2 * s4 + (uint64_t)h3 * s3 +
                  (uint64_t)h4 * s2;
    uint64_t d2 = (uint64_t)h0 * r2 + (uint64_t)h1 * r1 + (uint64_t)h2 * r0 + (uint64_t)h3 * s4 +
                  (uint64_t)h4 * s3;
    uint64_t d3 = (uint64_t)h0 * r3 + (uint64_t)h1 * r2 + (uint64_t)h2 * r1 + (uint64_t)h3 * r0 +
                  (uint64_t)h4 * s4;
    uint64_t d4 = (uint64_t)h0 * r4 + (uint64_t)h1 * r3 + (uint64_t)h2 * r2 + (uint64_t)h3 * r1 +
                  (uint64_t)h4 * r0;
    uint32_t c = (uint32_t)(d0 >> 26);
    h0 = (uint32_t)d0 & 0x3ffffff;
    d1 += c;
    c = (uint32_t)(d1 >> 26);
    h1 = (uint32_t)d1 & 0x3ffffff;
    d2 += c;
    c = (uint32_t)(d2 >> 26);
    h2 = (uint32_t)d2 & 0x3ffffff;
    d3 += c;
    c = (uint32_t)(d3 >> 26);
    h3 = (uint32_t)d3 & 0x3ffffff;
    d4 += c;
    c = (uint32_t)(d4 >> 26);
    h4 = (uint32_t)d4 & 0x3ffffff;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;
    m += 16;
    len -= 16;
  }
  st->h[0] = h0;
  st->h[1] = h1;
  st->h[2] = h2;
  st->h[3] = h3;
  st->h[4] = h4;
}

void kivo_poly1305_update(kivo_poly1305* st, const uint8_t* data, size_t len) {
  if (st->leftover) {
    size_t want = 16 - st->leftover;
    if (want > len) want = len;
    memcpy(st->buffer + st->leftover, data, want);
    st->leftover += want;
    data += want;
    len -= want;
    if (st->leftover < 16) return;
    blocks(st, st->buffer, 16, 1u << 24);
    st->leftover = 0;
  }
  if (len >= 16) {
    const size_t whole = len & ~(size_t)15;
    blocks(st, data, whole, 1u << 24);
    data += whole;
    len -= whole;
  }
  if (len) {
    memcpy(st->buffer, data, len);
    st->leftover = len;
  }
}

void kivo_poly1305_finish(kivo_poly1305* st, uint8_t tag[16]) {
  if (st->leftover) {
    size_t i = st->leftover;
    st->buffer[i++] = 1;
    for (; i < 16; ++i) st->buffer[i] = 0;
    blocks(st, st->buffer, 16, 0);
  }
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  uint32_t c = h1 >> 26;
  h1 &= 0x3ffffff;
  h2 += c;
  c = h2 >> 26;
  h2 &= 0x3ffffff;
  h3 += c;
  c = h3 >> 26;
  h3 &= 0x3ffffff;
  h4 += c;
  c = h4 >> 26;
  h4 &= 0x3ffffff;
  h0 += c * 5;
  c = h0 >> 26;
  h0 &= 0x3ffffff;
  h1 += c;

  /* g = h + 5 - 2^130; take g when it does not borrow, in constant time. */
  uint32_t g0 = h0 + 5;
  c = g0 >> 26;
  g0 &= 0x3ffffff;
  uint32_t g1 = h1 + c;
  c = g1 >> 26;
  g1 &= 0x3ffffff;
  uint32_t g2 = h2 + c;
  c = g2 >> 26;
  g2 &= 0x3ffffff;
  uint32_t g3 = h3 + c;
  c = g3 >> 26;
  g3 &= 0x3ffffff;
  const uint32_t g4 = h4 + c - (1u << 26);
  uint32_t mask = (g4 >> 31) - 1;
  g0 &= mask;
  g1 &= mask;
  g2 &= mask;
  g3 &= mask;
  const uint32_t g4m = g4 & mask;
  mask = ~mask;
  h0 = (h0 & mask) | g0;
  h1 = (h1 & mask) | g1;
  h2 = (h2 & mask) | g2;
  h3 = (h3 & mask) | g3;
  h4 = (h4 & mask) | g4m;

  /* h mod 2^128, plus the pad. */
  h0 = h0 | (h1 << 26);
  h1 = (h1 >> 6) | (h2 << 20);
  h2 = (h2 >> 12) | (h3 << 14);
  h3 = (h3 >> 18) | (h4 << 8);
  uint64_t f = (uint64_t)h0 + st->pad[0];
  h0 = (uint32_t)f;
  f = (uint64_t)h1 + st->pad[1] + (f >> 32);
  h1 = (uint32_t)f;
  f = (uint64_t)h2 + st->pad[2] + (f >> 32);
  h2 = (uint32_t)f;
  f = (uint64_t)h3 + st->pad[3] + (f >> 32);
  h3 = (uint32_t)f;
  store32(tag, h0);
  store32(tag + 4, h1);
  store32(tag + 8, h2);
  store32(tag + 12, h3);
  kivo_wipe(st, sizeof *st);
}

static const uint8_t kZeros[16];

size_t kivo_xchacha20poly1305_seal(uint8_t* out, const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                                   const uint8_t nonce[24], const uint8_t* plain, size_t len) {
  uint8_t subkey[32];
  uint8_t n12[12] = {0};
  uint8_t block0[64] = {0};
  uint8_t lengths[16];
  kivo_poly1305 mac;

  kivo_hchacha20(subkey, key, nonce);
  memcpy(n12 + 4, nonce + 16, 8);
  memmove(out, nonce, 24);
  kivo_chacha20_xor(block0, block0, sizeof block0, subkey, n12, 0);
  kivo_chacha20_xor(out + 24, plain, len, subkey, n12, 1);

  kivo_poly1305_init(&mac, block0);
  kivo_poly1305_update(&mac, aad, aad_len);
  kivo_poly1305_update(&mac, kZeros, (16 - (aad_len & 15)) & 15);
  kivo_poly1305_update(&mac, out + 24, len);
  kivo_poly1305_update(&mac, kZeros, (16 - (len & 15)) & 15);
  store64(lengths, (uint64_t)aad_len);
  store64(lengths + 8, (uint64_t)len);
  kivo_poly1305_update(&mac, lengths, sizeof lengths);
  kivo_poly1305_finish(&mac, out + 24 + len);

  kivo_wipe(subkey, sizeof subkey);
  kivo_wipe(block0, sizeof block0);
  return len + 40;
}
