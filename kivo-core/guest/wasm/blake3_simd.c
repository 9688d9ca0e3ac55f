/* BLAKE3's compression for WebAssembly SIMD, in place of the sources' x86 and Arm
 * dispatch: one block with the state's rows in four vectors, and four inputs at a time
 * with one vector per state word (lane i belongs to input i). The sources are built with
 * a SIMD degree of 4 for it (see the module's build). */

#include <wasm_simd128.h>

#include "blake3_impl.h"

/* Runs BLAKE3's compression on 128-bit vectors in two layouts. For one block, compress_rows mixes
   the 4x4 state a row at a time, and its two callers turn the raw rows into a chaining value or 64
   output bytes. blake3_hash_many sends groups of four inputs through hash4, where a vector holds
   the same state word of each input, and the remainder block by block through
   blake3_compress_in_place. Both layouts must give identical hashes. */
typedef v128_t vec;

/* Rotations by 16 and 8 bits move whole bytes, so one shuffle does them. Lanes are little-endian:
   ROT8 turns 0x11223344, stored as 44 33 22 11, into 33 22 11 44, which is 0x44112233, a rotation
   to the right. */
#define ROT16(x) wasm_i8x16_shuffle((x), (x), 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)
#define ROT8(x) wasm_i8x16_shuffle((x), (x), 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)
/* The right shift must be unsigned, or copies of the sign bit would be ORed into the result. */
#define ROT12(x) wasm_v128_or(wasm_u32x4_shr((x), 12), wasm_i32x4_shl((x), 20))
#define ROT7(x) wasm_v128_or(wasm_u32x4_shr((x), 7), wasm_i32x4_shl((x), 25))

/* ---- one block: rows a, b, c, d ---- */

static inline void g_rows(vec* a, vec* b, vec* c, vec* d, vec x, vec y) {
  *a = wasm_i32x4_add(wasm_i32x4_add(*a, *b), x);
  *d = ROT16(wasm_v128_xor(*d, *a));
  *c = wasm_i32x4_add(*c, *d);
  *b = ROT12(wasm_v128_xor(*b, *c));
  *a = wasm_i32x4_add(wasm_i32x4_add(*a, *b), y);
  *d = ROT8(wasm_v128_xor(*d, *a));
  *c = wasm_i32x4_add(*c, *d);
  *b = ROT7(wasm_v128_xor(*b, *c));
}

/* Takes every second schedule entry, one per lane: first = 0 gives s[0], s[2], s[4], s[6], the x
   words of the four columns, and first = 1 their y words; 8 and 9 serve the diagonals. */
static inline vec gather(const uint32_t m[16], const uint8_t* s, int first) {
  return wasm_i32x4_make((int32_t)m[s[first]], (int32_t)m[s[first + 2]], (int32_t)m[s[first + 4]],
                         (int32_t)m[s[first + 6]]);
}

/* Leaves the state as it is after seven rounds, without the closing XOR, since each caller
   combines the rows in its own way. */
static void compress_rows(vec rows[4], const uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                          uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  vec a = wasm_v128_load(cv);
  vec b = wasm_v128_load(cv + 4);
  vec c = wasm_i32x4_make((int32_t)IV[0], (int32_t)IV[1], (int32_t)IV[2], (int32_t)IV[3]);
  vec d = wasm_i32x4_make((int32_t)counter_low(counter), (int32_t)counter_high(counter), block_len, flags);
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = MSG_SCHEDULE[r];
    g_rows(&a, &b, &c, &d, gather(m, s, 0), gather(m, s, 1));
    /* Diagonals: rotate rows b, c, d left by one, two and three lanes. */
    b = wasm_i32x4_shuffle(b, b, 1, 2, 3, 0);
    c = wasm_i32x4_shuffle(c, c, 2, 3, 0, 1);
    d = wasm_i32x4_shuffle(d, d, 3, 0, 1, 2);
    /* Lane 0 now holds state words 0, 5, 10 and 15, so the same row step mixes diagonals. */
    g_rows(&a, &b, &c, &d, gather(m, s, 8), gather(m, s, 9));
    /* Completes each rotation to four lanes, so the next round and the callers find the words back
       in their columns. */
    b = wasm_i32x4_shuffle(b, b, 3, 0, 1, 2);
    c = wasm_i32x4_shuffle(c, c, 2, 3, 0, 1);
    d = wasm_i32x4_shuffle(d, d, 1, 2, 3, 0);
  }
  rows[0] = a;
  rows[1] = b;
  rows[2] = c;
  rows[3] = d;
}

void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags) {
  vec rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  wasm_v128_store(cv, wasm_v128_xor(rows[0], rows[2]));
  wasm_v128_store(cv + 4, wasm_v128_xor(rows[1], rows[3]));
}

void blake3_compress_xof(const uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                         uint64_t counter, uint8_t flags, uint8_t out[64]) {
  vec rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  wasm_v128_store(out, wasm_v128_xor(rows[0], rows[2]));
  wasm_v128_store(out + 16, wasm_v128_xor(rows[1], rows[3]));
  /* The input cv is read again here, after 32 bytes of out are written, so out must not overlap
     cv. */
  wasm_v128_store(out + 32, wasm_v128_xor(rows[2], wasm_v128_load(cv)));
  wasm_v128_store(out + 48, wasm_v128_xor(rows[3], wasm_v128_load(cv + 4)));
}

/* ---- four inputs: word w of every input in v[w] ---- */

static inline void g_words(vec v[16], int a, int b, int c, int d, vec x, vec y) {
  v[a] = wasm_i32x4_add(wasm_i32x4_add(v[a], v[b]), x);
  v[d] = ROT16(wasm_v128_xor(v[d], v[a]));
  v[c] = wasm_i32x4_add(v[c], v[d]);
  v[b] = ROT12(wasm_v128_xor(v[b], v[c]));
  v[a] = wasm_i32x4_add(wasm_i32x4_add(v[a], v[b]), y);
  v[d] = ROT8(wasm_v128_xor(v[d], v[a]));
  v[c] = wasm_i32x4_add(v[c], v[d]);
  v[b] = ROT7(wasm_v128_xor(v[b], v[c]));
}

/* Four rows of four words become four columns. */
static inline void transpose(vec* x0, vec* x1, vec* x2, vec* x3) {
  /* The 32-bit interleave makes t0 = x0[0], x1[0], x0[1], x1[1]; the 64-bit step then joins such
     pairs, so x0 ends up with lane 0 of all four rows. */
  const vec t0 = wasm_i32x4_shuffle(*x0, *x1, 0, 4, 1, 5);
  const vec t1 = wasm_i32x4_shuffle(*x0, *x1, 2, 6, 3, 7);
  const vec t2 = wasm_i32x4_shuffle(*x2, *x3, 0, 4, 1, 5);
  const vec t3 = wasm_i32x4_shuffle(*x2, *x3, 2, 6, 3, 7);
  *x0 = wasm_i64x2_shuffle(t0, t2, 0, 2);
  *x1 = wasm_i64x2_shuffle(t0, t2, 1, 3);
  *x2 = wasm_i64x2_shuffle(t1, t3, 0, 2);
  *x3 = wasm_i64x2_shuffle(t1, t3, 1, 3);
}

static void hash4(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
                  bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  vec h[8];
  for (int i = 0; i < 8; ++i) h[i] = wasm_i32x4_splat((int32_t)key[i]);
  uint32_t lo[4];
  uint32_t hi[4];
  for (int i = 0; i < 4; ++i) {
    /* The sum is 64 bits wide per lane, so the carry reaches the high word: from 0xFFFFFFFE the
       low words are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and the high words 0, 0, 1, 1. */
    const uint64_t c = counter + (increment_counter ? (uint64_t)i : 0);
    lo[i] = counter_low(c);
    hi[i] = counter_high(c);
  }
  const vec counter_lo = wasm_v128_load(lo);
  const vec counter_hi = wasm_v128_load(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t blk = 0; blk < blocks; ++blk) {
    /* A single block carries both the start and the end flags; the reset at the foot of the loop
       keeps flags_start to the first block. */
    if (blk + 1 == blocks) block_flags |= flags_end;
    vec m[16];
    const size_t at = blk * BLAKE3_BLOCK_LEN;
    for (int q = 0; q < 4; ++q) {
      m[4 * q + 0] = wasm_v128_load(inputs[0] + at + 16 * q);
      m[4 * q + 1] = wasm_v128_load(inputs[1] + at + 16 * q);
      m[4 * q + 2] = wasm_v128_load(inputs[2] + at + 16 * q);
      m[4 * q + 3] = wasm_v128_load(inputs[3] + at + 16 * q);
      /* After this, m[4 * q + j] holds message word 4q + j of all four inputs, which lets the
         schedule index m directly. */
      transpose(&m[4 * q + 0], &m[4 * q + 1], &m[4 * q + 2], &m[4 * q + 3]);
    }
    vec v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = wasm_i32x4_splat((int32_t)IV[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = wasm_i32x4_splat(BLAKE3_BLOCK_LEN);
    v[15] = wasm_i32x4_splat(block_flags);
    for (int r = 0; r < 7; ++r) {
      const uint8_t* s = MSG_SCHEDULE[r];
      g_words(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g_words(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g_words(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g_words(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g_words(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g_words(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g_words(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g_words(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = wasm_v128_xor(v[i], v[i + 8]);
    block_flags = flags;
  }
  /* Turns words by input back into inputs by word: h[i] gets words 0 to 3 of input i, and h[4 + i]
     words 4 to 7. */
  transpose(&h[0], &h[1], &h[2], &h[3]);
  transpose(&h[4], &h[5], &h[6], &h[7]);
  for (int i = 0; i < 4; ++i) {
    wasm_v128_store(out + 32 * i, h[i]);
    wasm_v128_store(out + 32 * i + 16, h[4 + i]);
  }
}

void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                      uint8_t* out) {
  while (num_inputs >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * BLAKE3_OUT_LEN;
  }
  /* Seven inputs make one hash4 call and three passes here; the counter moves by 4 and then by 1,
     so an input's counter does not depend on the path it takes. */
  for (; num_inputs > 0; --num_inputs) {
    uint32_t cv[8];
    memcpy(cv, key, BLAKE3_KEY_LEN);
    uint8_t block_flags = flags | flags_start;
    for (size_t blk = 0; blk < blocks; ++blk) {
      if (blk + 1 == blocks) block_flags |= flags_end;
      blake3_compress_in_place(cv, inputs[0] + blk * BLAKE3_BLOCK_LEN, BLAKE3_BLOCK_LEN, counter, block_flags);
      block_flags = flags;
    }
    store_cv_words(out, cv);
    if (increment_counter) counter += 1;
    ++inputs;
    out += BLAKE3_OUT_LEN;
  }
}

size_t blake3_simd_degree(void) { return 4; }
