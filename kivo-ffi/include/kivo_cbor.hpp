/*
 * Writes and reads single CBOR items by hand, leaving the shape of a record to the caller. Writer
 * appends to a caller's byte vector, and most items start with a head holding the major type and a
 * number. Reader moves a position through a span: head() decodes and checks each head, body()
 * takes the bytes a length promises, and the typed methods test type and range. The caller pairs
 * each successful array() with leave() after its elements and calls finish() last.
 */
#pragma once
// The CBOR of the C API (kivo_ffi.h), as the library and the UI both read and write it.
// Standard C++ only. Writing is canonical: definite lengths, shortest heads, 64-bit
// floats. Reading is strict: the same definite, shortest forms only, no tags, no simple
// values but false, true and null, floats of 64 bits only, text that is valid UTF-8,
// lengths and counts that fit in what is left of the buffer, at most 32 levels of arrays,
// and nothing after the value. Every failure is a short English reason, never an
// exception.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::api_cbor {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::size_t kMaxDepth = 32;

// Keeps a reference to the output, which must outlive the writer, and appends without clearing it.
// array() writes just the head, so the caller must follow it with exactly n items.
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

// Doesn't own its input, so the buffer must outlive the reader. A failed read may already have
// moved the position and is not rolled back; decoding can't resume with another type after an
// error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // The element count of an array; leave() once its elements are read.
  Decoded<std::size_t> array();
  // The test keeps an extra leave() from wrapping the unsigned depth to a huge value, which would
  // make the next array() fail.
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
  // The first byte split into its top three bits (major) and low five (info). arg is the integer,
  // the length or count, or the raw bits of a float.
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
inline bool valid_utf8(std::string_view s);

// ---- implementation ----

namespace detail {

inline std::string_view major_name(std::uint8_t major) {
  switch (major) {
    case 0: return "an unsigned integer";
    case 1: return "a negative integer";
    case 2: return "a byte string";
    case 3: return "a text";
    case 4: return "an array";
    case 5: return "a map";
    case 6: return "a tag";
    default: return "a simple value";
  }
}

// Builds the shared type error, such as "a text where an array was expected".
inline std::unexpected<std::string> wrong(std::uint8_t found, std::string_view expected) {
  return std::unexpected(std::string(major_name(found)) + " where " + std::string(expected) + " was expected");
}

}  // namespace detail

// Numbers below 24 fit in the first byte; larger ones take the smallest of 1, 2, 4 or 8 following
// bytes, as Reader::head() demands. For example, 500 with major 0 becomes 19 01 f4 in hex.
inline void Writer::head(std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  int n = 0;
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  }
  if (arg <= 0xff) {
    out_.push_back(m | 24);
    n = 1;
  } else if (arg <= 0xffff) {
    out_.push_back(m | 25);
    n = 2;
  } else if (arg <= 0xffffffff) {
    out_.push_back(m | 26);
    n = 4;
  } else {
    out_.push_back(m | 27);
    n = 8;
  }
  // Most significant byte first, the byte order of CBOR.
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// A negative v is stored as -1 - v under major 1: -1 becomes the single byte 20 in hex, and -500
// stores 499 as 39 01 f3.
inline void Writer::signed_int(std::int64_t v) {
  if (v >= 0) {
    head(0, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow at the smallest i64.
    head(1, ~static_cast<std::uint64_t>(v));
  }
}

// Copies the bit pattern unchanged, so negative zero and NaN payloads survive. No shorter float is
// tried, because the reader takes none.
inline void Writer::float64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  out_.push_back(0xfb);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The head counts bytes, not characters. The text is not checked here, so the caller must pass
// UTF-8 for Reader::text() to accept it.
inline void Writer::text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

inline void Writer::bytes(std::span<const std::uint8_t> b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

inline Decoded<Reader::Head> Reader::head() {
  if (pos_ >= in_.size()) return std::unexpected("the buffer ends early");
  const std::uint8_t b = in_[pos_++];
  Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1f), 0};
  // Major 7 comes first because its info is no length: 20, 21 and 22 are false, true and null, and
  // 27 announces the eight bytes of a double.
  if (h.major == 7) {
    if (h.info == 27) {
      if (in_.size() - pos_ < 8) return std::unexpected("the buffer ends early");
      for (int i = 0; i < 8; ++i) h.arg = (h.arg << 8) | in_[pos_++];
      return h;
    }
    if (h.info == 20 || h.info == 21 || h.info == 22) return h;
    return std::unexpected("an unsupported simple value");
  }
  if (h.major == 6) return std::unexpected("a tag");
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  if (h.info > 27) return std::unexpected("an indefinite or reserved length");
  // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 following bytes.
  const std::size_t n = std::size_t{1} << (h.info - 24);
  if (in_.size() - pos_ < n) return std::unexpected("the buffer ends early");
  for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
  // The shortest head only: one byte for 24..255, two from 256, four from 2^16, eight from 2^32.
  const std::uint64_t floor = h.info == 24 ? 24 : (std::uint64_t{1} << (4 * n));
  // For example, 18 17 in hex spends an extra byte on 23 and is refused, while 18 18 is 24 and
  // passes.
  if (h.arg < floor) return std::unexpected("a head longer than needed");
  return h;
}

// Compares len with what remains instead of adding it to pos_, so a huge length can't overflow.
// The result is a view into the input; text() and bytes() copy it.
inline Decoded<std::span<const std::uint8_t>> Reader::body(std::uint64_t len) {
  if (len > in_.size() - pos_) return std::unexpected("a length beyond the buffer");
  auto s = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return s;
}

inline Decoded<std::size_t> Reader::array() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 4) return detail::wrong(h->major, "an array");
  // Every element takes at least one byte.
  if (h->arg > in_.size() - pos_) return std::unexpected("a length beyond the buffer");
  // With 32 arrays open, the next is refused. Depth rises only on success, so a failed array()
  // needs no leave(), but an empty array does.
  if (depth_ >= kMaxDepth) return std::unexpected("nesting too deep");
  ++depth_;
  return static_cast<std::size_t>(h->arg);
}

// Peeks before consuming, so an optional field can test for null and then read its value from the
// same position. At the end of the buffer it returns false and leaves the error to the next read.
inline bool Reader::take_null() {
  if (pos_ < in_.size() && in_[pos_] == 0xf6) {
    ++pos_;
    return true;
  }
  return false;
}

inline Decoded<bool> Reader::boolean() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major == 7 && h->info == 20) return false;
  if (h->major == 7 && h->info == 21) return true;
  return detail::wrong(h->major, "a bool");
}

inline Decoded<std::uint64_t> Reader::unsigned_int(std::uint64_t max) {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 0) return detail::wrong(h->major, "an unsigned integer");
  if (h->arg > max) return std::unexpected("an integer out of range");
  return h->arg;
}

// Accepts both integer majors and compares the raw argument with the limits before converting it,
// so values beyond i64 are refused rather than wrapped.
inline Decoded<std::int64_t> Reader::signed_int(std::int64_t min, std::int64_t max) {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major == 0) {
    // A negative max is ruled out first, since cast to unsigned it would become a huge limit.
    if (max < 0 || h->arg > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(h->arg) < min) {
      return std::unexpected("an integer out of range");
    }
    return static_cast<std::int64_t>(h->arg);
  }
  if (h->major == 1) {
    // The value is -1 - arg; ~arg is its two's complement form.
    if (min >= 0 || h->arg > ~static_cast<std::uint64_t>(min) || static_cast<std::int64_t>(~h->arg) > max) {
      return std::unexpected("an integer out of range");
    }
    return static_cast<std::int64_t>(~h->arg);
  }
  return detail::wrong(h->major, "an integer");
}

inline Decoded<double> Reader::float64() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  // Both parts are tested because false, true and null share major 7 with floats.
  if (h->major != 7 || h->info != 27) return detail::wrong(h->major, "a 64-bit float");
  return std::bit_cast<double>(h->arg);
}

inline Decoded<std::string> Reader::text() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 3) return detail::wrong(h->major, "a text");
  auto b = body(h->arg);
  if (!b) return std::unexpected(b.error());
  std::string s(b->begin(), b->end());
  if (!valid_utf8(s)) return std::unexpected("a text that is not UTF-8");
  return s;
}

inline Decoded<Bytes> Reader::bytes() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 2) return detail::wrong(h->major, "a byte string");
  auto b = body(h->arg);
  if (!b) return std::unexpected(b.error());
  return Bytes(b->begin(), b->end());
}

// Checks the position only, not whether arrays were left.
inline Decoded<void> Reader::finish() const {
  if (pos_ != in_.size()) return std::unexpected("trailing bytes");
  return {};
}

// Takes the sequence length from the lead byte, gathers the payload bits into cp and then judges
// the code point. E2 82 AC, for instance, gives U+20AC. Empty text is valid.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a lead of F8 and above, lands here.
      return false;
    }
    // Must precede the loop, which would otherwise read past the end of a cut-off sequence.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
    // decodes to D800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kivo::api_cbor
