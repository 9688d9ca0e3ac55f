#pragma once
// KivoError, the one error of the API: a code, an English message shown to the user,
// and a retry delay that only a server answer carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-ffi/app/types/enums.hpp"

namespace kivo::app {

using schema::KivoErrorCode;

struct KivoError {
  KivoErrorCode code = KivoErrorCode::Internal;
  std::string message;
  std::optional<std::uint32_t> retry_after;  // seconds

  // An error the API raises itself: no retry delay.
  static KivoError make(KivoErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }

  std::string debug() const;
  bool operator==(const KivoError& o) const;
};

constexpr auto describe_record(std::type_identity<KivoError>) {
  return codec::record("KivoError", codec::field("code", &KivoError::code),
                       codec::field("message", &KivoError::message),
                       codec::field("retry_after", &KivoError::retry_after));
}

}  // namespace kivo::app
