#pragma once
// The device label a browser claims for itself, cleaned before it is shown to the user.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::guest {

inline constexpr std::size_t kLabelMaxChars = 64;

// Keeps the characters that are neither control characters (U+0000..U+001F,
// U+007F..U+009F) nor bidirectional controls, stops after 64 kept, then trims Unicode
// white space at both ends. Bytes that are not UTF-8 become U+FFFD.
std::string clean_label(std::string_view text);

}  // namespace kivo::guest
