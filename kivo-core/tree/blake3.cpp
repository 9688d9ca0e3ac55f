#include "kivo-core/tree/blake3.hpp"

#include <immintrin.h>
#include <sodium/utils.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

extern "C" {
#include <blake3.h>
#include <sodium.h>
#include <blake3_impl.h>
}

namespace kivo::blake3 {

namespace {

constexpr std::size_t kBlockLen = BLAKE3_BLOCK_LEN;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// Chunks hashed together before their chaining values are merged: one group is a whole
// subtree of 256 KiB, and its values (8 KiB) stay on the stack.
constexpr std::size_t kGroupChunks = 256;
constexpr std::size_t kMaxDepth = BLAKE3_MAX_DEPTH + 1;

void store_words(const std::uint32_t words[8], std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 0] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
}

ChainValue parent(const std::uint8_t* left, const std::uint8_t* right, std::uint8_t flags) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block, left, 32);
  std::memcpy(block + 32, right, 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, kBlockLen, 0, static_cast<std::uint8_t>(PARENT | flags));
  ChainValue out;
  store_words(cv, out.data());
  return out;
}

// A chunk shorter than 1024 bytes (and not empty), as a non-root node.
void partial_chunk_cv(const std::uint8_t* p, std::size_t len, std::uint64_t counter, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const std::size_t blocks = (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[kBlockLen] = {};
    const std::size_t n = std::min(kBlockLen, len - b * kBlockLen);
    std::memcpy(block, p + b * kBlockLen, n);
    std::uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    if (b + 1 == blocks) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  store_words(cv, out);
}

// The chaining value of at most kGroupChunks chunks: all chunks through the vectorised
// many-input compression, then each level of parents the same way. Pairing from the left
// and carrying an odd last value up gives BLAKE3's tree, whose left subtrees are full.
ChainValue group_cv(const std::uint8_t* p, std::size_t len, std::uint64_t counter) {
  alignas(64) std::uint8_t cvs[kGroupChunks * 32];
  alignas(64) std::uint8_t next[kGroupChunks / 2 * 32];
  const std::uint8_t* inputs[kGroupChunks];

  const std::size_t full = len / kChunkLen;
  const std::size_t rest = len % kChunkLen;
  for (std::size_t i = 0; i < full; ++i) inputs[i] = p + i * kChunkLen;
  if (full > 0) {
    blake3_hash_many(inputs, full, kBlocksPerChunk, IV, counter, true, 0, CHUNK_START, CHUNK_END, cvs);
  }
  std::size_t n = full;
  if (rest > 0) partial_chunk_cv(p + full * kChunkLen, rest, counter + full, cvs + 32 * n++);

  std::uint8_t* cur = cvs;
  std::uint8_t* nxt = next;
  while (n > 1) {
    const std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cur + 64 * i;
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, nxt);
    if (n % 2 == 1) std::memcpy(nxt + 32 * pairs, cur + 32 * (n - 1), 32);
    n = pairs + n % 2;
    std::swap(cur, nxt);
  }
  ChainValue out;
  std::memcpy(out.data(), cur, 32);
  return out;
}

}  // namespace

Hash hash(std::span<const std::uint8_t> input) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  Hash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

Hash hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const auto& p : parts) blake3_hasher_update(&h, p.data(), p.size());
  Hash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

// The keyed and derive-key states hold the key and the last input block: both are
// wiped before the state goes.
Hash keyed_hash(const Key& key, std::span<const std::uint8_t> input) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, input.data(), input.size());
  Hash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  sodium_memzero(&h, sizeof h);
  return out;
}

std::array<std::uint8_t, 32> derive_key(std::string_view context, std::span<const std::uint8_t> input) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, input.data(), input.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  sodium_memzero(&h, sizeof h);
  return out;
}

static_assert(sizeof(blake3_hasher) == Hasher::kStateSize);
static_assert(alignof(blake3_hasher) <= 8);

namespace {

blake3_hasher* state_of(std::array<std::byte, Hasher::kStateSize>& s) {
  return reinterpret_cast<blake3_hasher*>(s.data());
}
const blake3_hasher* state_of(const std::array<std::byte, Hasher::kStateSize>& s) {
  return reinterpret_cast<const blake3_hasher*>(s.data());
}

}  // namespace

Hasher::Hasher() { blake3_hasher_init(state_of(state_)); }

Hasher::Hasher(const Key& key) { blake3_hasher_init_keyed(state_of(state_), key.data()); }

Hasher::~Hasher() { sodium_memzero(state_.data(), state_.size()); }

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  blake3_hasher_update(state_of(state_), input.data(), input.size());
  return *this;
}

Hasher& Hasher::update(std::string_view input) {
  blake3_hasher_update(state_of(state_), input.data(), input.size());
  return *this;
}

Hash Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(state_of(state_), out.bytes.data(), out.bytes.size());
  return out;
}

ChainValue subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  assert(!bytes.empty() && offset % kChunkLen == 0);
  constexpr std::size_t kGroupLen = kGroupChunks * kChunkLen;
  const std::uint64_t counter = offset / kChunkLen;
  if (bytes.size() <= kGroupLen) return group_cv(bytes.data(), bytes.size(), counter);

  // Whole groups are full subtrees; merge them as BLAKE3's incremental hasher merges
  // chunks: after group k, once for each trailing zero bit of k + 1.
  ChainValue stack[kMaxDepth];
  std::size_t depth = 0;
  std::uint64_t groups = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kGroupLen) {
    const std::size_t len = std::min(kGroupLen, bytes.size() - at);
    stack[depth++] = group_cv(bytes.data() + at, len, counter + groups * kGroupChunks);
    for (std::uint64_t done = ++groups; done % 2 == 0; done /= 2) {
      --depth;
      stack[depth - 1] = parent(stack[depth - 1].data(), stack[depth].data(), 0);
    }
  }
  ChainValue out = stack[--depth];
  while (depth > 0) {
    --depth;
    out = parent(stack[depth].data(), out.data(), 0);
  }
  return out;
}

ChainValue parent_cv(const ChainValue& left, const ChainValue& right) {
  return parent(left.data(), right.data(), 0);
}

ChainValue parent_root(const ChainValue& left, const ChainValue& right) {
  return parent(left.data(), right.data(), ROOT);
}

std::size_t simd_degree() { return blake3_simd_degree(); }

}  // namespace kivo::blake3
