#pragma once
// The shared formatting of sizes, progress and durations, and what a file row shows of a
// file's state. Every size is written the same way everywhere through these.
//
// Units are decimal (B, KB, MB, GB; nothing above GB), chosen on the exact count before
// any rounding: below 1000 B, below 10^6 KB, below 10^9 MB, else GB. The number is
// written without decimals for bytes or a quotient of 10 or more, else with at most one
// decimal (dropped when zero), rounded half away from zero, in integer arithmetic.

#include <QString>

#include <chrono>

#include "app/engine/engine_error.hpp"
#include "app/engine/file_item.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui {

// "1.5 MB".
QString formatBytes(const AppLocalizations& table, qint64 count);
// Both counts in the total's unit: "0.5 of 2.5 MB".
QString formatProgress(const AppLocalizations& table, qint64 done, qint64 total);
// Whole seconds (fractions dropped): below 60 "59 s"; from 3600 the hours rounded up
// ("2 h"); else the minutes rounded up ("2 min").
QString formatDuration(const AppLocalizations& table, std::chrono::milliseconds duration);

// The fraction done, 0..1: 0 for a size below 1, else done / size clamped.
double progressOf(const FileItem& item);

// The word a view shows for the state ("Sending", "Held · 3 h left").
QString fileStateWord(const AppLocalizations& table, const FileState& state);
// The tone of the state's word: Motion while moving, Waiting while paused, held or
// waiting for Wi-Fi, Done once delivered, Failed, else Muted.
KivoTone fileStateTone(const FileState& state);
// Whether a file bubble shows progress in the state: sending, receiving, paused.
bool showsProgress(const FileState& state);

// What a person reads for a failed core call: a fixed sentence for the server's refusals
// whose core texts are the answer's status and code ("server answered 503 Internal: ...":
// serverError, rateLimited); else errorSentence of the message.
QString failureSentence(const AppLocalizations& table, const EngineError& error);

}  // namespace kivo::ui
