#pragma once
// The two error values of the server link: ApiCallError, the outcome of one server call
// that did not succeed, and LinkError, the error of the link's operations. Each has its
// fixed English display text (text()); neither ever holds a request URL or a token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "kivo-core/identity/errors.hpp"
#include "kivo-core/keystore/error.hpp"
#include "kivo-proto/api/error.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::link {

struct ApiCallError {
  enum class Kind {
    Status,       // the server answered with an error status
    Unreachable,  // no answer could be had: no connection, a broken one, a time-out
    Unexpected,   // an answer that does not read, a bare error status below 500, a local fault
  };
  Kind kind = Kind::Unexpected;
  std::uint16_t status = 0;                       // Status only
  api::ApiErrorCode code = api::ApiErrorCode::Unknown;  // Status only
  std::string message;                            // Status: the server's message; else the text
  std::optional<std::uint32_t> retry_after_secs;  // Status only

  static ApiCallError from_status(std::uint16_t status, api::ApiErrorCode code, std::string message,
                                  std::optional<std::uint32_t> retry_after_secs = std::nullopt);
  static ApiCallError from_api_error(std::uint16_t status, api::ApiError e);
  static ApiCallError unreachable(std::string text);
  static ApiCallError unexpected(std::string text);
  // An error answer whose body is missing or does not read as an error record.
  static ApiCallError from_bare_status(std::uint16_t status);

  bool is_status(api::ApiErrorCode c) const { return kind == Kind::Status && code == c; }

  // "server answered <status> <code>[: <message>]", "cannot reach the server: <text>",
  // "unexpected server response: <text>".
  std::string text() const;
  std::string debug() const { return "ApiCallError(" + text() + ")"; }
  bool operator==(const ApiCallError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiCallError>;

struct LinkError {
  enum class Kind {
    Api,
    InvalidUsername,
    UsernameTaken,
    NotRegistered,
    AlreadyRegistered,
    DeviceRefused,
    Sign,
    KeyStore,
    NotAContact,
    KeyChanged,
    BadCertificate,
    BadInvite,
    ChallengeExpired,
    NotApproved,
    ShutDown,
    UsernameNotTaken,
    RecoveryPending,
    NoRecovery,
  };
  // What a kind carries: an ApiCallError (Api), a UsernameError (InvalidUsername), a
  // username text (UsernameTaken, AlreadyRegistered, NotAContact, KeyChanged,
  // UsernameNotTaken, RecoveryPending), a SignError (Sign), a KeyStoreError (KeyStore),
  // or nothing.
  using Detail = std::variant<std::monostate, ApiCallError, UsernameError, std::string, SignError, KeyStoreError>;

  Kind kind = Kind::ShutDown;
  Detail detail;

  LinkError() = default;
  // Every call error converts into Api.
  LinkError(ApiCallError e) : kind(Kind::Api), detail(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  static LinkError invalid_username(UsernameError e) { return {Kind::InvalidUsername, e}; }
  static LinkError sign(SignError e) { return {Kind::Sign, std::move(e)}; }
  static LinkError key_store(KeyStoreError e) { return {Kind::KeyStore, std::move(e)}; }
  // UsernameTaken, AlreadyRegistered, NotAContact, KeyChanged, UsernameNotTaken, RecoveryPending.
  static LinkError with_name(Kind k, std::string username) { return {k, std::move(username)}; }
  // The kinds that carry nothing.
  static LinkError plain(Kind k) { return {k, std::monostate{}}; }

  const ApiCallError* api() const { return std::get_if<ApiCallError>(&detail); }
  // The error this one wraps in the error chain: the UsernameError of InvalidUsername.
  std::optional<UsernameError> source() const;

  std::string text() const;
  std::string debug() const { return "LinkError(" + text() + ")"; }
  bool operator==(const LinkError&) const = default;

 private:
  LinkError(Kind k, Detail d) : kind(k), detail(std::move(d)) {}
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

}  // namespace kivo::link
