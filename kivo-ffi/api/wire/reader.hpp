#pragma once
// The strict reader of the bridge's CBOR: the one codec of kivo_cbor.hpp, which the UI
// compiles too.

#include "kivo_cbor.hpp"

namespace kivo::ffi::wire {

using api_cbor::Decoded;
using api_cbor::Reader;

}  // namespace kivo::ffi::wire
