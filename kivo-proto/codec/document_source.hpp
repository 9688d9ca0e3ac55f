#pragma once
// Stored documents read straight from CBOR input: the rules of DirectSource, except that
// a byte value may also be given as unpadded base64url text (the text form of the
// fixed-size identifiers and keys). Readers of maps that are not records (maps keyed by
// identifiers, tagged unions whose tag may come last) work on the cursor itself.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/codec/source.hpp"

namespace kivo::codec {

class DocumentSource {
 public:
  static constexpr bool kJson = false;
  explicit DocumentSource(cbor::Cursor& c) : c_(c) {}

  Result<bool> take_null() { return c_.take_null(); }
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
    return c_.read_unsigned(max, expected);
  }
  Result<std::int64_t> read_signed(std::string_view expected) { return c_.read_signed(expected); }
  Result<bool> read_bool() { return c_.read_bool(); }
  Result<std::string> read_text() { return c_.read_text(); }
  Result<std::vector<std::uint8_t>> read_byte_value() {
    auto h = c_.peek();
    if (!h) return std::unexpected(h.error());
    if (h->major == 2 && !h->indefinite && h->arg <= cbor::kMaxKeyLen) {
      // A short byte string is taken from its view into the input, copied once.
      auto v = c_.read_key();
      if (!v) return std::unexpected(v.error());
      return std::vector<std::uint8_t>(v->begin(), v->end());
    }
    if (h->major != 3) return c_.read_byte_value();
    auto t = c_.read_text();
    if (!t) return std::unexpected(t.error());
    return decode_base64_value(*t);
  }
  Result<std::string_view> read_enum_name(std::string_view) { return c_.read_name(); }
  Result<void> skip() { return c_.skip(); }
  cbor::Cursor& cursor() { return c_; }

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& each) {
    return read_array(c_, expected, [&] { return each(*this); });
  }

  // on_field(FieldKey, DocumentSource&) -> Result<bool>: true when it read the value.
  template <class F>
  Result<RecordShape> read_record(std::string_view expected, F&& on_field) {
    auto seq = c_.begin_map(expected);
    if (!seq) return std::unexpected(seq.error());
    RecordShape shape;
    for (;;) {
      auto more = c_.more(*seq);
      if (!more) return std::unexpected(more.error());
      if (!*more) return shape;
      auto key = c_.read_key();
      if (!key) return std::unexpected(key.error());
      auto used = on_field(FieldKey{*key}, *this);
      if (!used) return std::unexpected(used.error());
      if (!*used) {
        if (auto s = c_.skip(); !s) return std::unexpected(s.error());
      }
      ++shape.count;
    }
  }

 private:
  cbor::Cursor& c_;
};

// Reads one document from the start of the input; what follows it is not looked at.
template <class T>
Result<T> decode_document(std::span<const std::uint8_t> in) {
  cbor::Cursor c(in);
  DocumentSource src(c);
  return Codec<T>::read(src);
}

}  // namespace kivo::codec
