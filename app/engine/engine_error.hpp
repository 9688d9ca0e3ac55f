#pragma once
// The one exception of the UI's engine calls: a code matched by name to the core's
// KivoErrorCode, the core's English message and an optional retry delay.

#include <QMetaEnum>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace kivo::ui {
Q_NAMESPACE

// In the UI's order, which differs from the core's wire order: match by name only.
enum class EngineErrorCode {
  noLocalNetwork,
  storageFull,
  invalidUsername,
  usernameTaken,
  usernameNotTaken,
  recoveryPending,
  noRecovery,
  notRegistered,
  alreadyRegistered,
  unauthorised,
  notApproved,
  unlockCancelled,
  keyInvalidated,
  keyUnavailable,
  signerFailed,
  keyStore,
  notAContact,
  keyChanged,
  badCertificate,
  badInvite,
  inviteUnavailable,
  challengeExpired,
  serverUnreachable,
  rateLimited,
  serverError,
  noFiles,
  tooManyFiles,
  noteTooLong,
  invalidFileName,
  albumPinLimit,
  albumNotAllowed,
  invalidAlbumName,
  unknownAlbum,
  fileUnreadable,
  unknownTransfer,
  notAllowed,
  engineNotRunning,
  networkUnavailable,
  storage,
  invalidArgument,
  configMismatch,
  insecureKeysDisabled,
  shutDown,
  internal,
};
Q_ENUM_NS(EngineErrorCode)

// The code's name ("keyChanged").
QString codeName(EngineErrorCode code);
// The code with that name, or none.
std::optional<EngineErrorCode> codeNamed(std::string_view name);

class EngineError : public std::exception {
 public:
  EngineError(EngineErrorCode code, QString message, std::optional<std::chrono::seconds> retryAfter = std::nullopt);

  EngineErrorCode code() const { return code_; }
  const QString& message() const { return message_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }

  // "EngineError(EngineErrorCode.<name>: <message>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const EngineError& o) const {
    return code_ == o.code_ && message_ == o.message_ && retryAfter_ == o.retryAfter_;
  }

 private:
  EngineErrorCode code_;
  QString message_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::string what_;
};

size_t qHash(const EngineError& e, size_t seed = 0);

}  // namespace kivo::ui
