#pragma once
// The configuration the UI starts the engine with, and what info reports back.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

// Two configurations are equal when all eight fields are, texts byte for byte (a
// trailing "/" makes a different data directory) and optionals including their absence.
// KivoConfig: service_domain of the web invite links; build_flag trust the system's
// certificate store instead of the compiled-in one; metered_prompt_bytes absent or
// negative: 100,000,000.
using schema::KivoConfig;

// EngineInfo: build_label as the configuration gave it.
using schema::EngineInfo;

}  // namespace kivo::app
