#pragma once
// The dispatchers: every function of the schema's table with its body, by its name.

#include <cstdint>
#include <span>

#include "kivo-ffi/api/bridge.hpp"

namespace kivo::ffi {

// Decodes the arguments and starts the body; the answer goes to `reply`. The bytes are
// read before it returns (a body for the worker pool takes a copy).
void call_async(int id, Port reply, std::span<const std::uint8_t> in);
// Appends the answer of a synchronous id to `out`.
void call_sync(int id, std::span<const std::uint8_t> args, Bytes& out);

}  // namespace kivo::ffi
