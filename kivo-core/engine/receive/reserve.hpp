#pragma once
// Reserving where the files of an accepted transfer land: one free final name per file
// in the save folder, its part file at full size, then the record with the names and a
// fresh progress stored. Blocking: run on the blocking pool, under the engine's accept
// lock so that two transfers never choose at the same time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::engine::receive {

// How many times the choice starts over after a part file was taken meanwhile.
inline constexpr int kReserveAttempts = 100;
inline constexpr std::string_view kNoFreeName = "no free file name";

// The record (deferral cleared by the caller) with its names set, once every part file
// exists on disk and the record and a fresh state (paused when `paused`) are stored. On failure no part file
// made here is left behind.
//
// The part files are created and flushed before the names are stored: a stored name
// always has this transfer's part file behind it, so a crash in between can never make
// a restored transfer take over a part file that another transfer created.
TransferResult<store::IncomingRecord> reserve_names(store::TransferStore& store, const TransferId& id,
                                                    store::IncomingRecord record, bool paused = false);

// Removes the part files of these names in the folder, then flushes it; errors are
// ignored.
void remove_parts(const std::filesystem::path& dir, std::span<const std::string> names);

namespace detail {

// The call that creates one part file, so tests can make it fail.
using CreatePart = std::function<IoResult<void>(const std::filesystem::path& dir, std::string_view name,
                                                std::uint64_t size)>;

TransferResult<store::IncomingRecord> reserve_names_with(store::TransferStore& store, const TransferId& id,
                                                         store::IncomingRecord record, bool paused,
                                                         const CreatePart& create);

}  // namespace detail

}  // namespace kivo::engine::receive
