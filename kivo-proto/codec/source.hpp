#pragma once
// The two places a record reader reads from: the CBOR input directly, or a held value
// (the buffered content of a peer message, or a parsed JSON text). Record and value
// readers are written once against this shape.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-proto/codec/cbor_reader.hpp"
#include "kivo-proto/codec/error.hpp"
#include "kivo-proto/codec/value.hpp"

namespace kivo::codec {

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// A record's key: a name, or (held CBOR only) the field's position.
struct FieldKey {
  std::string_view name;
  std::size_t position = kNoPosition;
};

// How a record arrived: as a map, or as an array of its values in declaration order.
struct RecordShape {
  bool positional = false;
  std::size_t count = 0;
};

Result<std::vector<std::uint8_t>> decode_base64_value(std::string_view text);

// Calls each() once per element of the array at the cursor.
template <class F>
Result<void> read_array(cbor::Cursor& c, std::string_view expected, F&& each) {
  auto seq = c.begin_array(expected);
  if (!seq) return std::unexpected(seq.error());
  for (;;) {
    auto more = c.more(*seq);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto r = each(); !r) return r;
  }
}

// What the sources that read straight from CBOR input share: the cursor's own reads,
// arrays, and records as maps keyed by name. `Self` is the source handed to each element
// and field reader, so a read it replaces is also used inside records and arrays.
template <class Self>
class CursorSource {
 public:
  static constexpr bool kJson = false;
  explicit CursorSource(cbor::Cursor& c) : c_(c) {}

  Result<bool> take_null() { return c_.take_null(); }
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
    return c_.read_unsigned(max, expected);
  }
  Result<std::int64_t> read_signed(std::string_view expected) { return c_.read_signed(expected); }
  Result<bool> read_bool() { return c_.read_bool(); }
  Result<std::string> read_text() { return c_.read_text(); }
  Result<std::vector<std::uint8_t>> read_byte_value() { return c_.read_byte_value(); }
  Result<std::string_view> read_enum_name(std::string_view) { return c_.read_name(); }
  Result<void> skip() { return c_.skip(); }
  cbor::Cursor& cursor() { return c_; }

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& each) {
    return read_array(c_, expected, [&] { return each(self()); });
  }

  // on_field(FieldKey, Self&) -> Result<bool>: true when it read the value.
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
      auto used = on_field(FieldKey{*key}, self());
      if (!used) return std::unexpected(used.error());
      if (!*used) {
        if (auto s = c_.skip(); !s) return std::unexpected(s.error());
      }
      ++shape.count;
    }
  }

 protected:
  cbor::Cursor& c_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Reads straight from CBOR input.
class DirectSource : public CursorSource<DirectSource> {
 public:
  using CursorSource::CursorSource;
};

// Reads CBOR by the held-value rules straight from its bytes: content that came before
// its tag, already checked with Cursor::skip_untagged, read once the tag is known
// without building a tree of it. Records may be arrays of their values or maps keyed
// by name (text or bytes, any length) or position; texts may be UTF-8 byte strings;
// byte values may be base64url text; enumerations may be one-entry maps.
class HeldCborSource : public CursorSource<HeldCborSource> {
 public:
  using CursorSource::CursorSource;

  Result<std::string> read_text();
  Result<std::vector<std::uint8_t>> read_byte_value();
  Result<std::string_view> read_enum_name(std::string_view expected);

  template <class F>
  Result<RecordShape> read_record(std::string_view expected, F&& on_field) {
    auto h = c_.peek();
    if (!h) return std::unexpected(h.error());
    if (h->major != 4 && h->major != 5) return invalid_type(c_.describe_head(*h), expected);
    const bool positional = h->major == 4;
    auto seq = positional ? c_.begin_array(expected) : c_.begin_map(expected);
    if (!seq) return std::unexpected(seq.error());
    RecordShape shape{positional, 0};
    for (;; ++shape.count) {
      auto more = c_.more(*seq);
      if (!more) return std::unexpected(more.error());
      if (!*more) return shape;
      FieldKey key;
      std::string name;  // the key's text, for the length of this entry
      if (positional) {
        key.position = shape.count;
      } else {
        auto k = read_field_key(name);
        if (!k) return std::unexpected(k.error());
        key = *k;
      }
      auto used = on_field(key, *this);
      if (!used) return std::unexpected(used.error());
      if (!*used) {
        if (auto s = c_.skip(); !s) return std::unexpected(s.error());
      }
    }
  }

 private:
  Result<FieldKey> read_field_key(std::string& storage);

  std::string name_;  // the last enumeration name read
};

// Reads from a held value: CBOR content buffered before its tag, or parsed JSON.
class HeldSource {
 public:
  HeldSource(const Value& v, bool json) : v_(v), json_(json) {}

  bool json() const { return json_; }
  const Value& value() const { return v_; }

  Result<bool> take_null() const {
    return v_.kind == Value::Kind::Null || v_.kind == Value::Kind::Undefined;
  }
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) const;
  Result<std::int64_t> read_signed(std::string_view expected) const;
  Result<bool> read_bool() const;
  Result<std::string> read_text() const;
  Result<std::vector<std::uint8_t>> read_byte_value() const;
  Result<std::string_view> read_enum_name(std::string_view expected) const;
  Result<void> skip() const { return {}; }

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& each) const {
    if (v_.kind != Value::Kind::Array) return invalid_type(describe(v_), expected);
    for (const Value& item : v_.items) {
      HeldSource s(item, json_);
      if (auto r = each(s); !r) return r;
    }
    return {};
  }

  template <class F>
  Result<RecordShape> read_record(std::string_view expected, F&& on_field) const {
    RecordShape shape;
    if (v_.kind == Value::Kind::Array) {
      shape.positional = true;
      for (std::size_t i = 0; i < v_.items.size(); ++i) {
        HeldSource s(v_.items[i], json_);
        auto used = on_field(FieldKey{{}, i}, s);
        if (!used) return std::unexpected(used.error());
      }
      shape.count = v_.items.size();
      return shape;
    }
    if (v_.kind != Value::Kind::Map) return invalid_type(describe(v_), expected);
    for (std::size_t i = 0; i < v_.map_size(); ++i) {
      const Value& k = v_.key(i);
      FieldKey key;
      if (k.kind == Value::Kind::Text || (!json_ && k.kind == Value::Kind::Bytes)) {
        key.name = k.str;
      } else if (!json_ && k.kind == Value::Kind::Unsigned) {
        key.position = k.number > 0xffffffffULL ? kNoPosition - 1 : static_cast<std::size_t>(k.number);
      } else {
        return invalid_type(describe(k), kFieldIdentifier);
      }
      HeldSource s(v_.val(i), json_);
      auto used = on_field(key, s);
      if (!used) return std::unexpected(used.error());
      ++shape.count;
    }
    return shape;
  }

 private:
  const Value& v_;
  bool json_;
};

}  // namespace kivo::codec
