#pragma once
// Names for received files: foreign names made safe to create in the save folder, free
// variants of them that collide with nothing there or already reserved, and the name of
// the part file a received file grows under.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kivo::names {

// Names already chosen, each stored fully lower-cased (see `lowercase`).
using TakenNames = std::unordered_set<std::string>;

inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxKeptExtension = 20;
inline constexpr std::string_view kFallbackName = "file";
// A received file grows under its name with this suffix; no sanitized name ends with it.
inline constexpr std::string_view kPartSuffix = ".kivopart";

// "<name>.kivopart".
std::string part_name(std::string_view name);

// The Unicode lower-case mapping of the whole text.
std::string lowercase(std::string_view name);

// A safe, non-empty name for one that came from someone else.
std::string sanitize(std::string_view name);

// The first variant of the name ("name (1).ext", "name (2).ext", ...) that the taken set
// does not hold and under which the folder holds no entry of any kind (a link, dangling
// or not, a directory or a FIFO count as taken), neither under the name nor as its part
// file.
// Blocks on the file system.
std::string unique_name(const std::filesystem::path& folder, std::string_view name, const TakenNames& taken);

// The name under which a finished file is placed: the name itself when it is free (its
// own part file, about to be moved, does not count), otherwise `unique_name`'s choice.
std::string final_candidate(const std::filesystem::path& folder, std::string_view name, const TakenNames& taken);

}  // namespace kivo::names
