#pragma once
// Who this device is and how it is connected: the link status, the identity status
// with an open recovery, the recovery's progress, the username check and the device
// description the UI gives at registration.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-ffi/app/types/error.hpp"

namespace kivo::app {

struct LinkStatus {
  LinkStateKind state = LinkStateKind::NotStarted;
  RelayStateKind relay = RelayStateKind::Unknown;
  std::optional<std::string> relay_detail;  // only while the relay refused
  bool engine_running = false;
  std::optional<KivoError> engine_error;  // the last failed engine start

  std::string debug() const;
  bool operator==(const LinkStatus& o) const;
};

constexpr auto describe_record(std::type_identity<LinkStatus>) {
  return codec::record("LinkStatus", codec::field("state", &LinkStatus::state),
                       codec::field("relay", &LinkStatus::relay),
                       codec::field("relay_detail", &LinkStatus::relay_detail),
                       codec::field("engine_running", &LinkStatus::engine_running),
                       codec::field("engine_error", &LinkStatus::engine_error));
}

// An open request of this device to take over a username.
struct PendingRecoveryView {
  std::string username;
  std::int64_t deadline = 0;  // seconds since the epoch

  std::string debug() const;
  bool operator==(const PendingRecoveryView& o) const;
};

constexpr auto describe_record(std::type_identity<PendingRecoveryView>) {
  return codec::record("PendingRecoveryView", codec::field("username", &PendingRecoveryView::username),
                       codec::field("deadline", &PendingRecoveryView::deadline));
}

struct IdentityStatus {
  IdentityKind kind = IdentityKind::Unregistered;
  std::optional<std::string> username;  // only when registered
  AccountStatusKind account = AccountStatusKind::Unknown;
  std::optional<PendingRecoveryView> pending_recovery;

  std::string debug() const;
  bool operator==(const IdentityStatus& o) const;
};

constexpr auto describe_record(std::type_identity<IdentityStatus>) {
  return codec::record("IdentityStatus", codec::field("kind", &IdentityStatus::kind),
                       codec::field("username", &IdentityStatus::username),
                       codec::field("account", &IdentityStatus::account),
                       codec::field("pending_recovery", &IdentityStatus::pending_recovery));
}

struct RecoveryProgress {
  RecoveryState state = RecoveryState::Pending;
  std::string username;  // without "@"

  std::string debug() const;
  bool operator==(const RecoveryProgress& o) const;
};

constexpr auto describe_record(std::type_identity<RecoveryProgress>) {
  return codec::record("RecoveryProgress", codec::field("state", &RecoveryProgress::state),
                       codec::field("username", &RecoveryProgress::username));
}

struct UsernameCheck {
  bool ok = false;
  std::optional<std::string> normalised;  // when ok
  std::optional<UsernameProblem> problem;  // when not

  std::string debug() const;
  bool operator==(const UsernameCheck& o) const;
};

constexpr auto describe_record(std::type_identity<UsernameCheck>) {
  return codec::record("UsernameCheck", codec::field("ok", &UsernameCheck::ok),
                       codec::field("normalised", &UsernameCheck::normalised),
                       codec::field("problem", &UsernameCheck::problem));
}

// This machine as the UI describes it for registration and recovery.
struct DeviceDescriptor {
  std::string platform;   // "other" when the UI does not know it
  std::string stable_id;  // empty when unknown
  std::string model;
  std::string os_version;
  std::string name;

  std::string debug() const;
  bool operator==(const DeviceDescriptor& o) const;
};

constexpr auto describe_record(std::type_identity<DeviceDescriptor>) {
  return codec::record("DeviceDescriptor", codec::field("platform", &DeviceDescriptor::platform),
                       codec::field("stable_id", &DeviceDescriptor::stable_id),
                       codec::field("model", &DeviceDescriptor::model),
                       codec::field("os_version", &DeviceDescriptor::os_version),
                       codec::field("name", &DeviceDescriptor::name));
}

}  // namespace kivo::app
