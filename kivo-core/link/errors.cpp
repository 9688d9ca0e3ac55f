#include "kivo-core/link/errors.hpp"

namespace kivo::link {

ApiCallError ApiCallError::from_status(std::uint16_t status, api::ApiErrorCode code, std::string message,
                                       std::optional<std::uint32_t> retry_after_secs) {
  return {Kind::Status, status, code, std::move(message), retry_after_secs};
}

ApiCallError ApiCallError::from_api_error(std::uint16_t status, api::ApiError e) {
  return from_status(status, e.code, std::move(e.message), e.retry_after_secs);
}

ApiCallError ApiCallError::unreachable(std::string text) {
  return {Kind::Unreachable, 0, api::ApiErrorCode::Unknown, std::move(text), std::nullopt};
}

ApiCallError ApiCallError::unexpected(std::string text) {
  return {Kind::Unexpected, 0, api::ApiErrorCode::Unknown, std::move(text), std::nullopt};
}

ApiCallError ApiCallError::from_bare_status(std::uint16_t status) {
  if (status < 500) return unexpected("HTTP " + std::to_string(status) + " without an error body");
  return from_status(status, api::ApiErrorCode::Internal, "HTTP " + std::to_string(status));
}

std::string ApiCallError::text() const {
  switch (kind) {
    case Kind::Status: {
      std::string t = "server answered " + std::to_string(status) + " " + std::string(api::debug_name(code));
      if (!message.empty()) t += ": " + message;
      return t;
    }
    case Kind::Unreachable: return "cannot reach the server: " + message;
    case Kind::Unexpected: return "unexpected server response: " + message;
  }
  return {};
}

std::optional<UsernameError> LinkError::source() const {
  if (kind != Kind::InvalidUsername) return std::nullopt;
  return std::get<UsernameError>(detail);
}

std::string LinkError::text() const {
  const auto name = [&] {
    const auto* s = std::get_if<std::string>(&detail);
    return s != nullptr ? *s : std::string();
  };
  switch (kind) {
    case Kind::Api: return std::get<ApiCallError>(detail).text();
    case Kind::InvalidUsername:
      return "invalid username: " + std::string(to_text(std::get<UsernameError>(detail)));
    case Kind::UsernameTaken: return "the username @" + name() + " is taken";
    case Kind::NotRegistered: return "this device is not registered";
    case Kind::AlreadyRegistered: return "this device is already registered as @" + name();
    case Kind::DeviceRefused: return "the server no longer accepts this device";
    case Kind::Sign: return std::get<SignError>(detail).text();
    case Kind::KeyStore: return std::get<KeyStoreError>(detail).text();
    case Kind::NotAContact: return "@" + name() + " is not a connected contact";
    case Kind::KeyChanged: return "@" + name() + " presents a different device key; transfers are blocked";
    case Kind::BadCertificate: return "the server sent an invalid certificate";
    case Kind::BadInvite: return "invalid invite link or token";
    case Kind::ChallengeExpired: return "the request expired before it was signed; try again";
    case Kind::NotApproved: return "this account is not approved";
    case Kind::ShutDown: return "the server link has shut down";
    case Kind::UsernameNotTaken: return "the username @" + name() + " is not taken";
    case Kind::RecoveryPending: return "a recovery request for @" + name() + " is already open";
    case Kind::NoRecovery: return "there is no open recovery request";
  }
  return {};
}

}  // namespace kivo::link
