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
// PendingRecoveryView: deadline seconds since the epoch.
using schema::PendingRecoveryView;

// IdentityStatus: username only when registered.
using schema::IdentityStatus;

// RecoveryProgress: username without "@".
using schema::RecoveryProgress;

// UsernameCheck: normalised when ok; problem when not.
using schema::UsernameCheck;

// This machine as the UI describes it for registration and recovery.
// DeviceDescriptor: platform "other" when the UI does not know it; stable_id empty when
// unknown.
using schema::DeviceDescriptor;

}  // namespace kivo::app
