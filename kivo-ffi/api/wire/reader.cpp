/*
 * Decodes the bridge's CBOR one item at a time from a byte span. The typed calls start with
 * head(), which reads the initial byte and its argument, then test the major type and their own
 * limits; text() and bytes() fetch their payload through body(). They share pos_, which only moves
 * forward, also when a call fails, so an error does not return the reader to the start of the
 * item. take_null() looks before it consumes, and finish() comes last to show that the whole
 * buffer was used.
 */
#include "kivo-ffi/api/wire/reader.hpp"

#include <bit>
#include <string_view>

#include "kivo-proto/codec/cbor_reader.hpp"

namespace kivo::ffi::wire {

namespace {

std::string_view major_name(std::uint8_t major) {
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

std::unexpected<std::string> wrong(std::uint8_t found, std::string_view expected) {
  return std::unexpected(std::string(major_name(found)) + " where " + std::string(expected) + " was expected");
}

}  // namespace

// The top three bits of the first byte are the major type, the low five the info: 0x83 gives major
// 4 and info 3, an array of three.
Decoded<Reader::Head> Reader::head() {
  if (pos_ >= in_.size()) return std::unexpected("the buffer ends early");
  const std::uint8_t b = in_[pos_++];
  Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1f), 0};
  if (h.major == 7) {
    // Simple values and floats: the argument is the raw value.
    if (h.info == 27) {
      if (in_.size() - pos_ < 8) return std::unexpected("the buffer ends early");
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
      h.arg = v;
      return h;
    }
    // False, true and null carry no argument. Shorter floats (info 25 and 26) and undefined (23)
    // fall through to the error.
    if (h.info == 20 || h.info == 21 || h.info == 22) return h;
    return std::unexpected("an unsupported simple value");
  }
  if (h.major == 6) return std::unexpected("a tag");
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  if (h.info > 27) return std::unexpected("an indefinite or reserved length");
  // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes, most significant first.
  const std::size_t n = std::size_t{1} << (h.info - 24);
  if (in_.size() - pos_ < n) return std::unexpected("the buffer ends early");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
  // Shortest form only.
  const std::uint64_t floor = h.info == 24 ? 24 : (std::uint64_t{1} << (4 * n));
  if (v < floor) return std::unexpected("a head longer than needed");
  h.arg = v;
  return h;
}

Decoded<std::span<const std::uint8_t>> Reader::body(std::uint64_t len) {
  // Compared by subtraction because pos_ + len could wrap for a length near 2^64. Passing it also
  // means that the casts to size_t lose nothing.
  if (len > in_.size() - pos_) return std::unexpected("a length beyond the buffer");
  auto s = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return s;
}

Decoded<std::size_t> Reader::array() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 4) return wrong(h->major, "an array");
  // Every element takes at least one byte.
  if (h->arg > in_.size() - pos_) return std::unexpected("a length beyond the buffer");
  // Opens a level that the caller closes with leave() after the last element.
  if (++depth_ > kMaxDepth) return std::unexpected("nesting too deep");
  return static_cast<std::size_t>(h->arg);
}

// Consumes the byte only when it is null. Otherwise, and at the end of the buffer, it returns
// false with pos_ unchanged, so the caller can go on to read a value there.
Decoded<bool> Reader::take_null() {
  if (pos_ < in_.size() && in_[pos_] == 0xf6) {
    ++pos_;
    return true;
  }
  return false;
}

Decoded<bool> Reader::boolean() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major == 7 && h->info == 20) return false;
  if (h->major == 7 && h->info == 21) return true;
  return wrong(h->major, "a bool");
}

Decoded<std::uint64_t> Reader::unsigned_int(std::uint64_t max) {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 0) return wrong(h->major, "an unsigned integer");
  if (h->arg > max) return std::unexpected("an integer out of range");
  return h->arg;
}

Decoded<std::int64_t> Reader::signed_int(std::int64_t min, std::int64_t max) {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  std::int64_t v = 0;
  if (h->major == 0) {
    if (h->arg > static_cast<std::uint64_t>(max)) return std::unexpected("an integer out of range");
    v = static_cast<std::int64_t>(h->arg);
  } else if (h->major == 1) {
    // The value is -1 - arg.
    if (h->arg > static_cast<std::uint64_t>(-(min + 1))) return std::unexpected("an integer out of range");
    v = -1 - static_cast<std::int64_t>(h->arg);
  } else {
    return wrong(h->major, "an integer");
  }
  // The tests above look at one bound each; this one catches the other, such as 3 when min is 5.
  if (v < min || v > max) return std::unexpected("an integer out of range");
  return v;
}

Decoded<double> Reader::float64() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  // An integer is not converted: 1.0 has to arrive as nine bytes beginning with 0xfb.
  if (h->major != 7 || h->info != 27) return wrong(h->major, "a 64-bit float");
  return std::bit_cast<double>(h->arg);
}

Decoded<std::string> Reader::text() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 3) return wrong(h->major, "a text");
  auto b = body(h->arg);
  if (!b) return std::unexpected(b.error());
  std::string s(b->begin(), b->end());
  if (!cbor::valid_utf8(s)) return std::unexpected("a text that is not UTF-8");
  return s;
}

Decoded<std::vector<std::uint8_t>> Reader::bytes() {
  auto h = head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 2) return wrong(h->major, "a byte string");
  auto b = body(h->arg);
  if (!b) return std::unexpected(b.error());
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

Decoded<void> Reader::finish() const {
  if (pos_ != in_.size()) return std::unexpected("trailing bytes");
  return {};
}

}  // namespace kivo::ffi::wire
