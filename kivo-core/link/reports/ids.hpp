#pragma once
// The identifiers of transfer reports: each file of a transfer gets a report id of its
// own, derived from the transfer's id and the file's index, so the outbox's memory of
// accepted ids works per file. Also how such an id appears in log lines, and the
// outbox's clock.

#include <cstdint>
#include <string>

#include "kivo-core/util/clock.hpp"
#include "kivo-proto/bytes.hpp"

namespace kivo::reports {

// The key-derivation context of per-file report ids.
inline constexpr std::string_view kFileIdContext = "kivo 2026 transfer report file id v1";

// The first 16 bytes of BLAKE3 derive_key(kFileIdContext, transfer id ‖ index as u32
// big-endian). The same on every run and device.
TransferId file_transfer_id(const TransferId& transfer, std::uint32_t index);

// 32 lowercase hexadecimal digits, two per byte in order.
std::string hex(const TransferId& id);

// Whole seconds since the Unix epoch (the fraction dropped); 0 before the epoch.
std::int64_t unix_now(const WallClock& clock);
std::int64_t unix_now();

}  // namespace kivo::reports
