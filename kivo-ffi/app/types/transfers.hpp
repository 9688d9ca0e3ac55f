#pragma once
// A transfer as the UI lists it and the figures of its details sheet. Times are
// milliseconds since the epoch, byte counts i64.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"

namespace kivo::app {

// TransferStatus: pause None unless the phase is Paused; error_code a peer code's name,
// "interrupted" or "unknown"; error_text the sentence that goes with error_code; by_peer
// the other device cancelled or paused it; held_hours Held: whole hours until the server
// deletes it; contact_problem failed with bad_certificate or not_contact.
using schema::TransferStatus;

// FileView: name as offered.
using schema::FileView;

// TransferView: id TransferId, unpadded base64url; peer username without "@"; album
// AlbumId, unpadded base64url.
using schema::TransferView;

// TransferDetails: speed bytes per second, smoothed; parts_done parts of 2^18 bytes.
using schema::TransferDetails;

}  // namespace kivo::app
