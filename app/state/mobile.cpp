/*
 * Gives a null pointer for every platform, so callers must test it before use.
 */
#include "app/state/mobile.hpp"

namespace kivo::ui {

std::unique_ptr<MobileHooks> mobileHooksFor(const PlatformInfo& platform) {
  (void)platform;
  return nullptr;
}

}  // namespace kivo::ui
