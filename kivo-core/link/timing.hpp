#pragma once
// The server link's fixed waits, in one place. Only tests change them.

#include <chrono>

namespace kivo::link {

struct LinkTiming {
  // Making a connection: resolving, TCP and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10000};
  // How long an idle connection stays in the pool.
  std::chrono::milliseconds pool_idle{90000};
  bool operator==(const LinkTiming&) const = default;
};

}  // namespace kivo::link
