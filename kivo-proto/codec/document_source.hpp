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

class DocumentSource : public CursorSource<DocumentSource> {
 public:
  using CursorSource::CursorSource;

  Result<std::vector<std::uint8_t>> read_byte_value() {
    cbor::Cursor& c = cursor();
    auto h = c.peek();
    if (!h) return std::unexpected(h.error());
    if (h->major == 2 && !h->indefinite && h->arg <= cbor::kMaxKeyLen) {
      // A short byte string is taken from its view into the input, copied once.
      auto v = c.read_key();
      if (!v) return std::unexpected(v.error());
      return std::vector<std::uint8_t>(v->begin(), v->end());
    }
    if (h->major != 3) return c.read_byte_value();
    auto t = c.read_text();
    if (!t) return std::unexpected(t.error());
    return decode_base64_value(*t);
  }
};

// Reads one document from the start of the input; what follows it is not looked at.
template <class T>
Result<T> decode_document(std::span<const std::uint8_t> in) {
  cbor::Cursor c(in);
  DocumentSource src(c);
  return Codec<T>::read(src);
}

}  // namespace kivo::codec
