// The library as shipped: Apps with the defaults of the running system.

#include "kivo-ffi/api/bridge.hpp"

namespace kivo::ffi {

app::AppOptions app_options() { return {}; }

bool take_panic() { return false; }

}  // namespace kivo::ffi
