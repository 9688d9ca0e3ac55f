#pragma once
// The CBOR of the C API as the UI reads and writes it. Writing is canonical: definite
// lengths, shortest heads, 64-bit floats. Reading is as strict as the library's: the
// same definite, shortest forms only, no tags, no simple values but false, true and null,
// floats of 64 bits only, text that is valid UTF-8, lengths and counts that fit in what is
// left of the buffer, at most 32 levels of arrays, and nothing after the value. Every
// failure is a short English reason, never an exception.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ui::wire {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::size_t kMaxDepth = 32;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void unsigned_int(std::uint64_t v) { head(0, v); }
  void signed_int(std::int64_t v);
  void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  void float64(double v);
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void array(std::size_t n) { head(4, n); }

 private:
  void head(std::uint8_t major, std::uint64_t arg);

  Bytes& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // The element count of an array; leave() once its elements are read.
  Decoded<std::size_t> array();
  void leave() {
    if (depth_ > 0) --depth_;
  }
  // True, and consumed, when the next item is null.
  bool take_null();
  Decoded<bool> boolean();
  Decoded<std::uint64_t> unsigned_int(std::uint64_t max);
  Decoded<std::int64_t> signed_int(std::int64_t min, std::int64_t max);
  Decoded<double> float64();
  Decoded<std::string> text();
  Decoded<Bytes> bytes();
  // Fails unless every byte was read.
  Decoded<void> finish() const;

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

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace kivo::ui::wire
