#pragma once
// A username from a text the test knows to be valid.

#include <string_view>

#include "kivo-proto/username.hpp"

namespace kivo::app::test {

inline Username user(std::string_view text) { return Username::parse(text).value(); }

}  // namespace kivo::app::test
