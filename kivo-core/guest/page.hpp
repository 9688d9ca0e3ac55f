#pragma once
// The six files of the guest page, carried as constant bytes of the library: the build
// embeds the files of page/ (cmake/KivoEmbed.cmake), so replacing them there replaces
// what a link serves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::guest {

// In the order of the embedded table (kivo-core/guest/CMakeLists.txt).
enum class PageFile : std::uint8_t { Html, Styles, Script, Transport, Worker, Wasm };
inline constexpr std::size_t kPageFiles = 6;

struct PageAsset {
  std::string_view name;          // "guest.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const std::uint8_t> bytes;
};

PageAsset page_asset(PageFile file);

namespace detail {
extern const std::array<std::span<const std::uint8_t>, kPageFiles> kPageBytes;
}

}  // namespace kivo::guest
