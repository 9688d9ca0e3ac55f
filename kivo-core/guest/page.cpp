/*
 * Pairs the name and content type of a page file with its embedded bytes. The enum value indexes
 * both tables, so a change of order must be made in the enum and both tables together.
 */
#include "kivo-core/guest/page.hpp"

#include <utility>

namespace kivo::guest {

PageAsset page_asset(PageFile file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, kPageFiles> kFiles = {{
      {"guest.html", "text/html; charset=utf-8"},
      {"guest.css", "text/css; charset=utf-8"},
      {"guest.js", "text/javascript; charset=utf-8"},
      {"guest-transport.js", "text/javascript; charset=utf-8"},
      {"guest-worker.js", "text/javascript; charset=utf-8"},
      {"guest.wasm", "application/wasm"},
  }};
  const auto i = static_cast<std::size_t>(file);
  return {kFiles[i].first, kFiles[i].second, detail::kPageBytes[i]};
}

}  // namespace kivo::guest
