#pragma once
// The names under which a send offers its files: the default taken from the path, and a
// name the user gave, checked against the file-name rules.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo-core/engine/errors.hpp"

namespace kivo::engine::send {

inline constexpr std::size_t kMaxNameBytes = 255;

// The path's final component as text (invalid UTF-8 replaced), cut to at most 255 bytes
// at a character boundary; "file" when the path has no final component.
std::string offered_name(const std::filesystem::path& path);

// The given name without surrounding white space, when it is non-empty, has no separator
// or control character, is not "." or "..", fits 255 bytes and keeps the file's
// extension exactly.
std::expected<std::string, FileNameError> checked_offered_name(const std::filesystem::path& path,
                                                               std::string_view given);

// checked_offered_name with a given name, else offered_name.
std::expected<std::string, FileNameError> offered_name_for(const std::filesystem::path& path,
                                                           const std::optional<std::string>& given);

}  // namespace kivo::engine::send
