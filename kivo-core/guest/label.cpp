/*
 * Walks the claimed text one decoded character at a time, so the limit counts the characters kept
 * and not the bytes read: a dropped one costs nothing.
 */
#include "kivo-core/guest/label.hpp"

#include "kivo-proto/utf8.hpp"

namespace kivo::guest {

namespace {

bool dropped(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

std::string clean_label(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < kLabelMaxChars;) {
    const Utf8Char c = next_utf8(text, i);
    if (!c.valid) {
      kept += kReplacement;
      ++count;
    } else if (!dropped(c.value)) {
      kept.append(text.substr(i, c.size));
      ++count;
    }
    i += c.size;
  }
  // Trimming comes after the limit, so 64 leading spaces followed by a name give an empty label.
  return std::string(trim_white_space(kept));
}

}  // namespace kivo::guest
