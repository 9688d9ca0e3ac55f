#pragma once
// The diagnostic text of a described record, built from the same description as its
// codec: "Name { field: value, ... }" in declaration order. Values that have a debug
// form print through it (so secrets stay redacted); enumerations print their variant
// name ("WaitingForWifi"), optionals None or Some(..), lists [..], texts and paths
// quoted, floating-point numbers in their shortest exact form.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/debug.hpp"

namespace kivo::codec {

// "waiting_for_wifi" -> "WaitingForWifi".
inline std::string variant_name(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

template <class T>
void append_debug(std::string& out, const T& v);

// The record's own form, field by field, whatever debug() it has; a record's debug()
// calls this.
template <Record T>
void append_record_debug(std::string& out, const T& v) {
  constexpr auto desc = describe_record(std::type_identity<T>{});
  out += desc.name;
  out += " {";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              out += first ? " " : ", ";
              first = false;
              out += f.name;
              out += ": ";
              append_debug(out, v.*(f.member));
            }(),
            ...);
      },
      desc.fields);
  out += first ? "}" : " }";
}

template <Record T>
std::string record_debug(const T& v) {
  std::string out;
  append_record_debug(out, v);
  return out;
}

template <class T>
std::string debug_form(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

template <class T>
void append_debug(std::string& out, const T& v) {
  if constexpr (HasDebug<T>) {
    out += v.debug();
  } else if constexpr (Record<T>) {
    append_record_debug(out, v);
  } else if constexpr (Enumeration<T>) {
    out += variant_name(codec::enum_name(v));
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *v);
      out += ")";
    }
  } else if constexpr (std::same_as<T, std::string>) {
    out += codec::quoted(v);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    out += codec::quoted(v.native());
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    out += std::to_string(v);
  } else if constexpr (std::floating_point<T>) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else {
    // A list.
    out += "[";
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, x);
    }
    out += "]";
  }
}

}  // namespace kivo::codec
