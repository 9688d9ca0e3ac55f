#pragma once
// Landing received files in a folder, the steps every receiver takes (the engine's
// receives, guest receive): reserve a free name and a full-size part file per file, check
// a completed part file against its tree, choose final names, move part files to them
// without ever replacing a file (a batch at once, or one file to the first free name),
// and flush the folder. Plain blocking functions: run them on the blocking pool, one
// receiver at a time per folder where names are chosen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/files/manifest.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::files {

// How many times the choice starts over after a part file was taken meanwhile.
inline constexpr int kReserveAttempts = 100;
inline constexpr std::string_view kNoFreeName = "no free file name";
// How many times a file's move may find its chosen final name taken before the file fails.
inline constexpr std::uint32_t kNameRefusals = 8;

// Makes the folder, and the folders above it, where they are missing.
IoResult<void> make_folder(const std::filesystem::path& dir);

// Whether files can land in the folder now: it is made again where it is gone, then an
// unnamed file is created in it and dropped (nothing shows in the folder). The error
// says why not (the folder is read-only, full, not a folder...).
IoResult<void> landing_ready(const std::filesystem::path& dir);

// One file to land: the name it was offered under (sanitized here) and its size.
struct Arrival {
  std::string_view name;
  std::uint64_t size = 0;
};

// The call that creates one part file (create_part), replaceable so tests can make it fail.
using CreatePart =
    std::function<IoResult<void>(const std::filesystem::path& dir, std::string_view name, std::uint64_t size)>;
// The call that moves one part file to its final name without replacing anything
// (move_part: false when that name is taken), replaceable so tests can take names.
using MovePart = std::function<IoResult<bool>(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view final_name)>;

// A free name for every file (sanitized, "name (1).ext" and on when taken, no two of
// them differing only in case), each with its part file created at full size, then the
// folder flushed. A part file found taken meanwhile makes the choice start over, at most
// kReserveAttempts times (then AlreadyExists kNoFreeName). On failure no part file made
// here is left behind.
IoResult<std::vector<std::string>> reserve_parts(const std::filesystem::path& dir, std::span<const Arrival> arrivals,
                                                 const CreatePart& create = create_part);

// The completed part file checked whole against its tree (check_part: its bad leaves,
// empty when it is good); a good one is flushed to stable storage when `flush`.
IoResult<std::vector<std::uint64_t>> check_landed(const std::filesystem::path& dir, std::string_view name,
                                                  const LeafLayout& layout, const ManifestRead* manifest,
                                                  const Hash& root, bool flush,
                                                  const ParallelHash* parallel = nullptr);

// The final names of a batch of checked files, by their reserved names: each keeps its
// name when it is free (its own part file does not count), else the first free variant;
// no two of the batch differ only in case.
std::vector<std::string> final_names(const std::filesystem::path& dir, std::span<const std::string> reserved);

// What moving a batch did: for each file, in order, whether it lies under its final name
// now (false: that name was taken meanwhile, nothing moved); it stops at the first error,
// so `moved` covers the files before it.
struct Moves {
  std::vector<bool> moved;
  std::optional<IoError> error;
};

// Moves each part file to its final name (move_part: never over a file), then flushes
// the folder's entries once.
Moves move_landed(const std::filesystem::path& dir, std::span<const std::string> reserved,
                  std::span<const std::string> finals);

// Moves the part file `part` to the first free variant of the already sanitized `name`
// (`names::unique_name` against the folder and `taken`), never over a file: a name found
// taken at the move joins `taken` and the next free one is tried, at most kNameRefusals
// times (then AlreadyExists kNoFreeName, the part file left as it is). Any other failure
// of the move ends it. The final name on success; the folder is not flushed.
IoResult<std::string> move_to_free_name(const std::filesystem::path& dir, std::string_view part, std::string_view name,
                                        names::TakenNames taken, const MovePart& move = move_part);

// Removes the part files of these reserved names, then flushes the folder; errors are
// ignored.
void remove_parts(const std::filesystem::path& dir, std::span<const std::string> reserved);

}  // namespace kivo::files
