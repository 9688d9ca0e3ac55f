#pragma once
// BLAKE3 in the default, keyed and key-derivation modes, in one call or fed in pieces
// (`Hasher`), plus the two tree operations the verification tree needs and the public
// API does not offer: the chaining value of a subtree hashed from a given input offset,
// and the parent node of two chaining values (non-root or root).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "kivo-proto/bytes.hpp"

namespace kivo::blake3 {

inline constexpr std::size_t kChunkLen = 1024;

// A non-root node's output: 32 bytes.
using ChainValue = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;

// The plain 32-byte hash of the whole input.
Hash hash(std::span<const std::uint8_t> input);
// The plain hash of the parts one after the other.
Hash hash(std::initializer_list<std::span<const std::uint8_t>> parts);
// The keyed hash and the derived key wipe the hasher state (key and input) they used.
Hash keyed_hash(const Key& key, std::span<const std::uint8_t> input);
// 32 bytes of key material derived from the context string and the input.
std::array<std::uint8_t, 32> derive_key(std::string_view context, std::span<const std::uint8_t> input);

// An incremental hasher, plain or keyed: the input is fed in pieces and the result is the
// hash of their concatenation. Its state holds the key of a keyed hasher and the last
// input block, so it is wiped when the hasher is dropped.
class Hasher {
 public:
  Hasher();
  explicit Hasher(const Key& key);
  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;
  ~Hasher();

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);
  // The hash of everything fed so far; the hasher may be fed further afterwards.
  Hash finalize() const;

  // The size of the implementation's state (checked where it is defined).
  static constexpr std::size_t kStateSize = 1912;

 private:
  alignas(8) std::array<std::byte, kStateSize> state_;
};

// The chaining value of the subtree that `bytes` form when they start at byte `offset`
// of a larger input (chunk counter offset / 1024). `offset` is a multiple of 1024,
// `bytes` is not empty, and the bytes are a whole subtree of that input: either a power
// of two chunks, or the input's tail after an offset that is a multiple of a power of
// two chunks at least as long as the tail.
ChainValue subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The parent node of two children, left then right.
ChainValue parent_cv(const ChainValue& left, const ChainValue& right);
ChainValue parent_root(const ChainValue& left, const ChainValue& right);

// How many inputs the implementation's vectorised compression takes at once on this CPU.
std::size_t simd_degree();

}  // namespace kivo::blake3
