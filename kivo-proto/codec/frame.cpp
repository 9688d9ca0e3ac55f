#include "kivo-proto/codec/frame.hpp"

#include <fmt/format.h>

namespace kivo::codec {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string EncodeError::text() const {
  if (kind == Kind::TooLarge) return fmt::format("frame of {} bytes exceeds the limit", length);
  return "cbor encoding failed: " + description;
}

std::string EncodeError::debug() const {
  if (kind == Kind::TooLarge) return fmt::format("TooLarge({})", length);
  return "Cbor(" + codec::quoted(description) + ")";
}

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("frame of {} bytes exceeds the limit", length);
    case Kind::UnknownType: return "unknown message type " + codec::quoted(detail);
    case Kind::Malformed: return "malformed message: " + detail;
  }
  return {};
}

std::string DecodeError::debug() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("TooLarge({})", length);
    case Kind::UnknownType: return "UnknownType(" + codec::quoted(detail) + ")";
    case Kind::Malformed: return "Malformed(" + codec::quoted(detail) + ")";
  }
  return {};
}

}  // namespace kivo::codec
