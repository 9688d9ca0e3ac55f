#pragma once
// What the albums ask about this user and the contacts: the application object answers
// from the server link's contact list.

#include <optional>
#include <string>

#include "kivo-proto/keys.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::albums {

class AlbumPeers {
 public:
  virtual ~AlbumPeers() = default;
  virtual std::string debug() const = 0;

  // This user's registered username; none while the device is not registered.
  virtual std::optional<Username> me() = 0;
  // The username of the connected contact with this device; none for any other device.
  virtual std::optional<Username> username_of(const DeviceKey& device) = 0;
  // The device of that connected contact; none when the user is not one or the look-up
  // fails.
  virtual std::optional<DeviceKey> device_of(const Username& user) = 0;
};

}  // namespace kivo::albums
