#pragma once
// Reserving where the files of an accepted transfer land: one free final name per file
// in the save folder, its part file at full size (files::reserve_parts), then the record
// with the names and a fresh progress stored. Blocking: run on the blocking pool, under the engine's accept
// lock so that two transfers never choose at the same time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::engine::receive {

// The record (deferral cleared by the caller) with its names set, once every part file
// exists on disk and the record and a fresh state (paused when `paused`) are stored. On failure no part file
// made here is left behind.
//
// The part files are created and flushed before the names are stored: a stored name
// always has this transfer's part file behind it, so a crash in between can never make
// a restored transfer take over a part file that another transfer created.
TransferResult<store::IncomingRecord> reserve_names(store::TransferStore& store, const TransferId& id,
                                                    store::IncomingRecord record, bool paused = false);

namespace detail {

TransferResult<store::IncomingRecord> reserve_names_with(store::TransferStore& store, const TransferId& id,
                                                         store::IncomingRecord record, bool paused,
                                                         const files::CreatePart& create);

}  // namespace detail

}  // namespace kivo::engine::receive
