/*
 * Encrypts and authenticates messages with XChaCha20-Poly1305, in scalar C and, where wasm SIMD is
 * available, with vector paths that give the same bytes. Sealing derives a subkey from the key and
 * the first 16 nonce bytes, takes the one-time MAC key from keystream block 0, and encrypts data
 * from block 1 on. The sealer struct carries subkey, block counter, lengths and MAC state through
 * begin, any number of updates and finish, in that order. The MAC covers the associated data, the
 * ciphertext and both lengths, each padded to 16 bytes.
 */
#include "aead.h"

#include <string.h>

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

/* n must lie between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
   32-bit value. */
#define ROTL(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
/* Expands to several bare statements and names its arguments repeatedly, so it needs braces under
   an if or a loop, and operands without side effects. */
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
  /* The copy allows any alignment, which the Poly1305 code needs when it reads words at byte
     offsets 3, 6 and 9. */
  __builtin_memcpy(&v, p, 4);
  return v;
}

static void store32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
#else
static uint32_t load32(const uint8_t* p) {
  /* Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
     would run into the sign bit. */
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

/* Writes through a volatile pointer so that the compiler cannot drop the stores as dead when the
   memory is about to go out of use. A length of 0 writes nothing. */
void kivo_wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n--) *v++ = 0;
}

/* Ten passes of four column and four diagonal quarter rounds make the 20 rounds. The input state
   is not added back here: the stream cipher does that itself, while kivo_hchacha20 must use the
   bare result. */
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

/* Fills words 0 to 11 only. The caller must set words 12 to 15 before running the rounds. */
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
  /* Words 0 to 3 and 12 to 15 form the subkey, without adding the input state. Adding it, as the
     stream cipher does, would give a different, incompatible subkey. */
  for (int i = 0; i < 4; ++i) {
    store32(out + 4 * i, x[i]);
    store32(out + 16 + 4 * i, x[12 + i]);
  }
  kivo_wipe(x, sizeof x);
}

#ifdef __wasm_simd128__
/* Four blocks at a time, one vector per state word (lane i belongs to block i). */

#define VROT16(x) wasm_i8x16_shuffle((x), (x), 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)
/* Rotations by 16 and 8 only move whole bytes, so one shuffle does each. With bytes numbered from
   the low end, rotating left by 8 brings byte 3 to the bottom: 3, 0, 1, 2. The rotations by 12 and
   7 need two shifts and an or. */
#define VROT8(x) wasm_i8x16_shuffle((x), (x), 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14)
#define VROTL(x, n) wasm_v128_or(wasm_i32x4_shl((x), (n)), wasm_u32x4_shr((x), 32 - (n)))
#define VQR(a, b, c, d)                       \
  a = wasm_i32x4_add(a, b);                   \
  d = VROT16(wasm_v128_xor(d, a));            \
  c = wasm_i32x4_add(c, d);                   \
  b = VROTL(wasm_v128_xor(b, c), 12);         \
  a = wasm_i32x4_add(a, b);                   \
  d = VROT8(wasm_v128_xor(d, a));             \
  c = wasm_i32x4_add(c, d);                   \
  b = VROTL(wasm_v128_xor(b, c), 7)

/* Four rows of four words become four columns. */
static inline void transpose4(v128_t* x0, v128_t* x1, v128_t* x2, v128_t* x3) {
  /* Interleaves words of neighbouring rows first, then joins 64-bit halves. The first result takes
     word 0 of x0 and x1 from t0 and word 0 of x2 and x3 from t2. */
  const v128_t t0 = wasm_i32x4_shuffle(*x0, *x1, 0, 4, 1, 5);
  const v128_t t1 = wasm_i32x4_shuffle(*x0, *x1, 2, 6, 3, 7);
  const v128_t t2 = wasm_i32x4_shuffle(*x2, *x3, 0, 4, 1, 5);
  const v128_t t3 = wasm_i32x4_shuffle(*x2, *x3, 2, 6, 3, 7);
  *x0 = wasm_i64x2_shuffle(t0, t2, 0, 2);
  *x1 = wasm_i64x2_shuffle(t0, t2, 1, 3);
  *x2 = wasm_i64x2_shuffle(t1, t3, 0, 2);
  *x3 = wasm_i64x2_shuffle(t1, t3, 1, 3);
}

/* XORs 256 bytes with the blocks from s[12] on; s[12] moves on by four. */
static void xor_blocks4(uint8_t* out, const uint8_t* in, uint32_t s[16]) {
  v128_t x[16];
  v128_t init[16];
  for (int i = 0; i < 16; ++i) init[i] = wasm_i32x4_splat((int32_t)s[i]);
  /* Gives each lane its own block number: with s[12] = 5 the lanes run blocks 5, 6, 7 and 8. The
     addition wraps within its lane, just as the scalar counter does. */
  init[12] = wasm_i32x4_add(init[12], wasm_i32x4_make(0, 1, 2, 3));
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  for (int i = 0; i < 10; ++i) {
    VQR(x[0], x[4], x[8], x[12]);
    VQR(x[1], x[5], x[9], x[13]);
    VQR(x[2], x[6], x[10], x[14]);
    VQR(x[3], x[7], x[11], x[15]);
    VQR(x[0], x[5], x[10], x[15]);
    VQR(x[1], x[6], x[11], x[12]);
    VQR(x[2], x[7], x[8], x[13]);
    VQR(x[3], x[4], x[9], x[14]);
  }
  /* The starting vectors are kept because this addition needs the per-lane counters, which s[12]
     alone does not hold. */
  for (int i = 0; i < 16; ++i) x[i] = wasm_i32x4_add(x[i], init[i]);
  for (int q = 0; q < 4; ++q) {
    transpose4(&x[4 * q], &x[4 * q + 1], &x[4 * q + 2], &x[4 * q + 3]);
    /* x[4q + b] now holds words 4q..4q+3 of block b. */
    for (int b = 0; b < 4; ++b) {
      /* For block b = 2 and word group q = 1 this is 128 + 16 = 144, the place of words 4 to 7 in
         the third block. Each 16 bytes are loaded before they are stored, so out may equal in. */
      const size_t at = (size_t)64 * b + 16 * q;
      wasm_v128_store(out + at, wasm_v128_xor(wasm_v128_load(in + at), x[4 * q + b]));
    }
  }
  s[12] += 4;
}
#endif

/* Encrypts or decrypts, since XOR is its own inverse, and works in place when out equals in. The
   counter is 32 bits wide and does not carry into the nonce words, so the keystream repeats after
   2^32 blocks under one key and nonce. */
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
#ifdef __wasm_simd128__
  for (; len >= 256; len -= 256, in += 256, out += 256) xor_blocks4(out, in, s);
#endif
  /* Takes what the four-block loop left, or everything without SIMD. 300 bytes are 256 in vectors
     and then one partial block of 44. */
  while (len > 0) {
    memcpy(x, s, sizeof x);
    rounds(x);
    const size_t n = len < 64 ? len : 64;
    if (n == 64) {
      for (int i = 0; i < 16; ++i) store32(out + 4 * i, load32(in + 4 * i) ^ (x[i] + s[i]));
    } else {
      /* A short last block goes through a buffer, since whole-word access would read and write
         past the end of in and out. */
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
  /* Splits the first 16 key bytes into 26-bit limbs and clears the bits Poly1305 requires to be
     zero in r, in a single mask. Limb i starts at bit 26·i: limb 1 is read at byte 3, bit 24, and
     shifted by 2 to reach bit 26. */
  st->r[0] = load32(key) & 0x3ffffff;
  st->r[1] = (load32(key + 3) >> 2) & 0x3ffff03;
  st->r[2] = (load32(key + 6) >> 4) & 0x3ffc0ff;
  st->r[3] = (load32(key + 9) >> 6) & 0x3f03fff;
  st->r[4] = (load32(key + 12) >> 8) & 0x00fffff;
  for (int i = 0; i < 5; ++i) st->h[i] = 0;
  for (int i = 0; i < 4; ++i) st->pad[i] = load32(key + 16 + 4 * i);
  st->leftover = 0;
}

#ifdef __wasm_simd128__
/* h = a·r mod 2^130 - 5, partly reduced (limbs below 2^26, h1 a little above). */
static void mul_mod(uint32_t h[5], const uint32_t a[5], const uint32_t r[5]) {
  /* Limb products of weight 2^130 or more wrap round with a factor 5, because 2^130 = 5 mod p. For
     example a[1]·r[4] has weight 2^(26+104), so it enters d0 as a[1]·s4. */
  const uint32_t s1 = r[1] * 5, s2 = r[2] * 5, s3 = r[3] * 5, s4 = r[4] * 5;
  const uint64_t d0 = (uint64_t)a[0] * r[0] + (uint64_t)a[1] * s4 + (uint64_t)a[2] * s3 + (uint64_t)a[3] * s2 +
                      (uint64_t)a[4] * s1;
  uint64_t d1 = (uint64_t)a[0] * r[1] + (uint64_t)a[1] * r[0] + (uint64_t)a[2] * s4 + (uint64_t)a[3] * s3 +
                (uint64_t)a[4] * s2;
  uint64_t d2 = (uint64_t)a[0] * r[2] + (uint64_t)a[1] * r[1] + (uint64_t)a[2] * r[0] + (uint64_t)a[3] * s4 +
                (uint64_t)a[4] * s3;
  uint64_t d3 = (uint64_t)a[0] * r[3] + (uint64_t)a[1] * r[2] + (uint64_t)a[2] * r[1] + (uint64_t)a[3] * r[0] +
                (uint64_t)a[4] * s4;
  uint64_t d4 = (uint64_t)a[0] * r[4] + (uint64_t)a[1] * r[3] + (uint64_t)a[2] * r[2] + (uint64_t)a[3] * r[1] +
                (uint64_t)a[4] * r[0];
  uint32_t c = (uint32_t)(d0 >> 26);
  h[0] = (uint32_t)d0 & 0x3ffffff;
  d1 += c;
  c = (uint32_t)(d1 >> 26);
  h[1] = (uint32_t)d1 & 0x3ffffff;
  d2 += c;
  c = (uint32_t)(d2 >> 26);
  h[2] = (uint32_t)d2 & 0x3ffffff;
  d3 += c;
  c = (uint32_t)(d3 >> 26);
  h[3] = (uint32_t)d3 & 0x3ffffff;
  d4 += c;
  c = (uint32_t)(d4 >> 26);
  h[4] = (uint32_t)d4 & 0x3ffffff;
  /* d4 has no terms multiplied by 5, so its carry is small enough for c * 5 to fit in 32 bits. */
  h[0] += c * 5;
  c = h[0] >> 26;
  h[0] &= 0x3ffffff;
  h[1] += c;
}

#define MUL(a, b) wasm_u64x2_extmul_low_u32x4((a), (b))
#define ADD(a, b) wasm_i64x2_add((a), (b))

/* h[i] = h[i]·(r lane by lane), limbs in 64-bit lanes; r and s = 5r as 32-bit lanes 0 and 1. */
static inline void vmul(v128_t h[5], const volatile v128_t r[5], const volatile v128_t s[5]) {
  const v128_t mask = wasm_i64x2_splat(0x3ffffff);
  v128_t a[5];
  /* The widening multiply reads 32-bit lanes 0 and 1, so the low halves of both 64-bit lanes are
     gathered there. Each limb must therefore be below 2^32 on entry, which the carries below and
     one vadd_blocks maintain. */
  for (int i = 0; i < 5; ++i) a[i] = wasm_i32x4_shuffle(h[i], h[i], 0, 2, 0, 2);
  const v128_t d0 = ADD(ADD(ADD(MUL(a[0], r[0]), MUL(a[1], s[4])), ADD(MUL(a[2], s[3]), MUL(a[3], s[2]))), MUL(a[4], s[1]));
  v128_t d1 = ADD(ADD(ADD(MUL(a[0], r[1]), MUL(a[1], r[0])), ADD(MUL(a[2], s[4]), MUL(a[3], s[3]))), MUL(a[4], s[2]));
  v128_t d2 = ADD(ADD(ADD(MUL(a[0], r[2]), MUL(a[1], r[1])), ADD(MUL(a[2], r[0]), MUL(a[3], s[4]))), MUL(a[4], s[3]));
  v128_t d3 = ADD(ADD(ADD(MUL(a[0], r[3]), MUL(a[1], r[2])), ADD(MUL(a[2], r[1]), MUL(a[3], r[0]))), MUL(a[4], s[4]));
  v128_t d4 = ADD(ADD(ADD(MUL(a[0], r[4]), MUL(a[1], r[3])), ADD(MUL(a[2], r[2]), MUL(a[3], r[1]))), MUL(a[4], r[0]));
  v128_t c = wasm_u64x2_shr(d0, 26);
  h[0] = wasm_v128_and(d0, mask);
  d1 = ADD(d1, c);
  c = wasm_u64x2_shr(d1, 26);
  h[1] = wasm_v128_and(d1, mask);
  d2 = ADD(d2, c);
  c = wasm_u64x2_shr(d2, 26);
  h[2] = wasm_v128_and(d2, mask);
  d3 = ADD(d3, c);
  c = wasm_u64x2_shr(d3, 26);
  h[3] = wasm_v128_and(d3, mask);
  d4 = ADD(d4, c);
  c = wasm_u64x2_shr(d4, 26);
  h[4] = wasm_v128_and(d4, mask);
  /* c + 4c is the factor 5 for the carry out of the top limb. */
  h[0] = ADD(h[0], ADD(c, wasm_i64x2_shl(c, 2)));
  c = wasm_u64x2_shr(h[0], 26);
  h[0] = wasm_v128_and(h[0], mask);
  h[1] = ADD(h[1], c);
}

/* h[i] += the limbs of the two full blocks at m, one per 64-bit lane. */
static inline void vadd_blocks(v128_t h[5], const uint8_t* m) {
  const v128_t mask = wasm_i64x2_splat(0x3ffffff);
  const v128_t a = wasm_v128_load(m);
  const v128_t b = wasm_v128_load(m + 16);
  const v128_t lo = wasm_i64x2_shuffle(a, b, 0, 2);
  const v128_t hi = wasm_i64x2_shuffle(a, b, 1, 3);
  h[0] = ADD(h[0], wasm_v128_and(lo, mask));
  h[1] = ADD(h[1], wasm_v128_and(wasm_u64x2_shr(lo, 26), mask));
  /* Limb 2 straddles the two halves: 12 bits come from the top of lo and 14 from the bottom of hi. */
  h[2] = ADD(h[2], wasm_v128_and(wasm_v128_or(wasm_u64x2_shr(lo, 52), wasm_i64x2_shl(hi, 12)), mask));
  h[3] = ADD(h[3], wasm_v128_and(wasm_u64x2_shr(hi, 14), mask));
  /* Bit 24 of limb 4 is bit 104 + 24 = 128, the marker of a full block. It is set unconditionally,
     so a padded final block must not come this way. */
  h[4] = ADD(h[4], wasm_v128_or(wasm_u64x2_shr(hi, 40), wasm_i64x2_splat(1 << 24)));
}

/* Full blocks two at a time, len a multiple of 32: the even blocks in one lane and the
 * odd ones in the other, each lane multiplied by r^2 per step; at the end the lanes are
 * multiplied by r^2 and r and added. */
static void blocks_pairs(kivo_poly1305* st, const uint8_t* m, size_t len) {
  uint32_t r2[5];
  mul_mod(r2, st->r, st->r);
  /* The multipliers are read from memory at each use: held in registers beside the
   * accumulators they make the compiled loop spill, which makes it slower than scalar. */
  volatile v128_t r[5], s[5], rf[5], sf[5];
  v128_t h[5];
  for (int i = 0; i < 5; ++i) {
    r[i] = wasm_i32x4_make((int32_t)r2[i], (int32_t)r2[i], 0, 0);
    s[i] = wasm_i32x4_make((int32_t)(r2[i] * 5), (int32_t)(r2[i] * 5), 0, 0);
    rf[i] = wasm_i32x4_make((int32_t)r2[i], (int32_t)st->r[i], 0, 0);
    sf[i] = wasm_i32x4_make((int32_t)(r2[i] * 5), (int32_t)(st->r[i] * 5), 0, 0);
    /* The running hash joins the even lane only, so that it is multiplied along with the first
       block. */
    h[i] = wasm_i64x2_make(st->h[i], 0);
  }
  /* The first pair is added without multiplying, so len must be at least 32. For blocks m0 to m3
     the lanes end as (h+m0)·r^2+m2 and m1·r^2+m3; the closing r^2 and r give (h+m0)·r^4 + m1·r^3 +
     m2·r^2 + m3·r, the same as one block at a time. */
  vadd_blocks(h, m);
  for (m += 32, len -= 32; len >= 32; m += 32, len -= 32) {
    vmul(h, r, s);
    vadd_blocks(h, m);
  }
  vmul(h, rf, sf);
  uint32_t t[5];
  for (int i = 0; i < 5; ++i) t[i] = (uint32_t)(wasm_u64x2_extract_lane(h[i], 0) + wasm_u64x2_extract_lane(h[i], 1));
  /* Adding the lanes can push limbs past 26 bits, so one more carry pass restores the form that
     the scalar loop and the finish expect. */
  uint32_t c = t[0] >> 26;
  t[0] &= 0x3ffffff;
  for (int i = 1; i < 5; ++i) {
    t[i] += c;
    c = t[i] >> 26;
    t[i] &= 0x3ffffff;
  }
  t[0] += c * 5;
  c = t[0] >> 26;
  t[0] &= 0x3ffffff;
  t[1] += c;
  for (int i = 0; i < 5; ++i) st->h[i] = t[i];
  kivo_wipe(r2, sizeof r2);
  kivo_wipe((void*)r, sizeof r);
  kivo_wipe((void*)s, sizeof s);
  kivo_wipe((void*)rf, sizeof rf);
  kivo_wipe((void*)sf, sizeof sf);
}
#undef MUL
#undef ADD
#endif

/* Absorbs whole 16-byte blocks, computing h = (h + block)·r for each. hibit is 1 << 24 for full
   message blocks and 0 for the padded last one, whose marker is already in its bytes. */
static void blocks(kivo_poly1305* st, const uint8_t* m, size_t len, uint32_t hibit) {
#ifdef __wasm_simd128__
  if (hibit && len >= 64) {
    /* With 112 bytes, 96 go through the pair path and the scalar loop takes the last 16. */
    const size_t pairs = len & ~(size_t)31;
    blocks_pairs(st, m, pairs);
    m += pairs;
    len -= pairs;
  }
#endif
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
    /* Carries are partial: h1 may stay slightly above 26 bits. The 64-bit sums have room for that,
       and kivo_poly1305_finish settles it. */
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

/* The split into calls does not affect the tag. After 5 bytes, a call with 20 fills the buffer
   with 11, hashes it and keeps the other 9. Zero length changes nothing. */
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
  /* Three leftover bytes become those bytes, a 1 and twelve zeros. The sealer pads everything to
     16 bytes, so its messages skip this step. */
  if (st->leftover) {
    size_t i = st->leftover;
    st->buffer[i++] = 1;
    for (; i < 16; ++i) st->buffer[i] = 0;
    blocks(st, st->buffer, 16, 0);
  }
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  /* Starts at h1, the limb that may exceed 26 bits, and goes once round through h0. The comparison
     with p below needs the limbs carried. */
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
  /* A borrow sets the top bit of g4, making the mask 0 and keeping h; otherwise the mask is all
     ones and picks g. For h = 2^130 - 5 the carries run through every limb, g4 is 0, and the
     result is 0. */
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
  /* The shift drops the top two bits of h4, which is the reduction mod 2^128. The carry out of the
     last pad addition is dropped likewise. */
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

void kivo_seal_begin(kivo_xchacha20poly1305_sealer* st, uint8_t* out, const uint8_t key[32], const uint8_t* aad,
                     size_t aad_len, const uint8_t nonce[24]) {
  /* Encrypting zeros yields the raw keystream block, whose first 32 bytes key the MAC. Data
     therefore starts at counter 1, so that this block never encrypts a message. */
  uint8_t block0[64] = {0};
  kivo_hchacha20(st->subkey, key, nonce);
  memset(st->nonce, 0, 4);
  memcpy(st->nonce + 4, nonce + 16, 8);
  /* Writes the nonce as the first 24 output bytes, after the subkey and inner nonce are derived
     but before aad is read, so aad must not overlap them. */
  memmove(out, nonce, 24);
  kivo_chacha20_xor(block0, block0, sizeof block0, st->subkey, st->nonce, 0);
  st->counter = 1;
  st->aad_len = aad_len;
  st->len = 0;
  kivo_poly1305_init(&st->mac, block0);
  kivo_poly1305_update(&st->mac, aad, aad_len);
  /* Pads to a block boundary: 20 bytes of aad get 12 zeros, while 0 or 32 get none. */
  kivo_poly1305_update(&st->mac, kZeros, (16 - (aad_len & 15)) & 15);
  kivo_wipe(block0, sizeof block0);
}

/* Encrypts first, then hashes the ciphertext from out, so in-place use works. */
void kivo_seal_update(kivo_xchacha20poly1305_sealer* st, uint8_t* out, const uint8_t* in, size_t len) {
  kivo_chacha20_xor(out, in, len, st->subkey, st->nonce, st->counter);
  kivo_poly1305_update(&st->mac, out, len);
  /* Counts a partial block as whole: 100 bytes advance it by 2 and the last 28 keystream bytes go
     unused. To match a single-call seal, each update but the last must be a multiple of 64 bytes. */
  st->counter += (uint32_t)((len + 63) / 64);
  st->len += len;
}

/* Wipes the whole sealer, so another message must start with kivo_seal_begin. */
void kivo_seal_finish(kivo_xchacha20poly1305_sealer* st, uint8_t tag[16]) {
  uint8_t lengths[16];
  kivo_poly1305_update(&st->mac, kZeros, (16 - (st->len & 15)) & 15);
  store64(lengths, st->aad_len);
  store64(lengths + 8, st->len);
  kivo_poly1305_update(&st->mac, lengths, sizeof lengths);
  kivo_poly1305_finish(&st->mac, tag);
  kivo_wipe(st, sizeof *st);
}

/* Writes nonce, ciphertext and tag, so out needs len + 40 bytes. For len = 100 the tag starts at
   124 and the result is 140. In-place use means plain == out + 24, since the nonce is written
   before plain is read. */
size_t kivo_xchacha20poly1305_seal(uint8_t* out, const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                                   const uint8_t nonce[24], const uint8_t* plain, size_t len) {
  kivo_xchacha20poly1305_sealer st;
  kivo_seal_begin(&st, out, key, aad, aad_len, nonce);
  kivo_seal_update(&st, out + 24, plain, len);
  kivo_seal_finish(&st, out + 24 + len);
  return len + 40;
}
