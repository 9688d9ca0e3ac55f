#pragma once
// The account file ("account" in the link directory): the account status as one
// lower-case word and nothing else, remembered between runs. Plain file work, blocking.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/api/account.hpp"

namespace kivo::link {

inline constexpr std::string_view kAccountFileName = "account";

// "pending", "approved", "rejected", "disabled" or "unknown".
std::string_view account_word(api::AccountStatus status);

// The status the file in the link directory holds: one of the four known words, with
// white space around it; anything else ("unknown" included), or a file that cannot be
// read, gives none.
std::optional<api::AccountStatus> read_account_file(const std::filesystem::path& link_dir);

// Writes the status's word as the whole file (created or truncated in place, default
// permissions), or removes the file for none (a missing file is fine).
IoResult<void> write_account_file(const std::filesystem::path& link_dir, std::optional<api::AccountStatus> status);

}  // namespace kivo::link
