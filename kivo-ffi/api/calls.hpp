#pragma once
// The dispatchers: every id of the function table with its body.

#include <cstdint>
#include <span>

#include "kivo-ffi/api/bridge.hpp"

namespace kivo::ffi {

// Decodes the arguments and starts the body; the answer goes to `reply`.
void call_async(int id, Port reply, Bytes args);
// The answer of a synchronous id.
Bytes call_sync(int id, std::span<const std::uint8_t> args);

}  // namespace kivo::ffi
