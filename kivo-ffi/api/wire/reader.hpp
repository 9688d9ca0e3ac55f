#pragma once
// The strict reader of the bridge's CBOR: definite lengths only, shortest heads, no tags,
// no simple values but false, true and null, text that is valid UTF-8, lengths that fit
// in what is left of the buffer and at most 32 levels of nesting. Every failure is a
// short English reason.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kivo::ffi::wire {

template <class T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::size_t kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // The element count of a definite-length array.
  Decoded<std::size_t> array();
  // Leaves an array entered with array().
  void leave() {
    if (depth_ > 0) --depth_;
  }
  // True, and consumed, when the next item is null.
  Decoded<bool> take_null();
  Decoded<bool> boolean();
  Decoded<std::uint64_t> unsigned_int(std::uint64_t max);
  Decoded<std::int64_t> signed_int(std::int64_t min, std::int64_t max);
  Decoded<double> float64();
  Decoded<std::string> text();
  Decoded<std::vector<std::uint8_t>> bytes();
  // Fails unless every byte was read.
  Decoded<void> finish() const;

  std::size_t offset() const { return pos_; }

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
  };
  Decoded<Head> head();
  Decoded<std::span<const std::uint8_t>> body(std::uint64_t len);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace kivo::ffi::wire
