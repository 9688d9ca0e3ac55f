#pragma once
// The CBOR of the C API as the UI reads and writes it: the one codec of kivo_cbor.hpp,
// which the library compiles too.

#include "kivo_cbor.hpp"

namespace kivo::ui::wire {

using api_cbor::Bytes;
using api_cbor::Decoded;
using api_cbor::kMaxDepth;
using api_cbor::Reader;
using api_cbor::Writer;

}  // namespace kivo::ui::wire
