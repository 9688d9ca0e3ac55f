#pragma once
// One album as the UI shows it.

#include <cstdint>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

// AlbumView: id AlbumId, unpadded base64url; owner username; members usernames, in the
// album's order.
using schema::AlbumView;

}  // namespace kivo::app
