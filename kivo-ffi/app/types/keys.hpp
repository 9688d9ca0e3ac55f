#pragma once
// The records of the four key callbacks: what sign is given, and what each callback
// answers. An answer is always a value; a failure is one of its outcomes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/util/secret_bytes.hpp"
#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/bytes.hpp"

namespace kivo::app {

using schema::DeviceKeyState;
using schema::SecretOutcome;
using schema::SignOutcome;
using schema::SignPurposeKind;

// "Ok", "Unavailable", "Invalidated", "Failed": the outcome as error texts name it.
std::string_view outcome_name(SecretOutcome o);

struct SignRequest {
  SignPurposeKind purpose = SignPurposeKind::Register;
  std::vector<ByteBuf> payloads;  // one message each

  std::string debug() const;
  bool operator==(const SignRequest& o) const;
};

constexpr auto describe_record(std::type_identity<SignRequest>) {
  return codec::record("SignRequest", codec::field("purpose", &SignRequest::purpose),
                       codec::field("payloads", &SignRequest::payloads));
}

struct SignAnswer {
  SignOutcome outcome = SignOutcome::Failed;
  std::vector<ByteBuf> signatures;  // DER ECDSA P-256, one per payload in order; empty unless signed
  std::optional<std::string> detail;

  std::string debug() const;
  bool operator==(const SignAnswer& o) const;
};

constexpr auto describe_record(std::type_identity<SignAnswer>) {
  return codec::record("SignAnswer", codec::field("outcome", &SignAnswer::outcome),
                       codec::field("signatures", &SignAnswer::signatures),
                       codec::field("detail", &SignAnswer::detail));
}

struct DeviceKeyAnswer {
  DeviceKeyState state = DeviceKeyState::Failed;
  std::optional<ByteBuf> public_key;  // with Ready: the 65-byte uncompressed P-256 point
  std::optional<std::string> detail;

  std::string debug() const;
  bool operator==(const DeviceKeyAnswer& o) const;
};

constexpr auto describe_record(std::type_identity<DeviceKeyAnswer>) {
  return codec::record("DeviceKeyAnswer", codec::field("state", &DeviceKeyAnswer::state),
                       codec::field("public_key", &DeviceKeyAnswer::public_key),
                       codec::field("detail", &DeviceKeyAnswer::detail));
}

// The answer of wrap and unwrap. Its bytes are a plain secret after an unwrap, so they
// are wiped when released and never printed.
struct SecretAnswer {
  SecretOutcome outcome = SecretOutcome::Failed;
  std::optional<SecretBytes> bytes;  // with Ok: the wrapped or unwrapped value
  std::optional<std::string> detail;

  std::string debug() const;
  bool operator==(const SecretAnswer& o) const;
};

constexpr auto describe_record(std::type_identity<SecretAnswer>) {
  return codec::record("SecretAnswer", codec::field("outcome", &SecretAnswer::outcome),
                       codec::field("bytes", &SecretAnswer::bytes), codec::field("detail", &SecretAnswer::detail));
}

}  // namespace kivo::app
