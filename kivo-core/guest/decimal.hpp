#pragma once
// Unsigned decimal numbers as guest requests write them: at most one leading "+", then
// one or more ASCII digits, and a value that fits the type. Nothing else (no "-", no
// spaces, no empty text) reads.

#include <limits>
#include <optional>
#include <string_view>

namespace kivo::guest {

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace kivo::guest
