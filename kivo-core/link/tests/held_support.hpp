#pragma once
// Shared steps of the held-transfer tests: the sources a sender parks and the wait for
// its Held state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "testing/linked_devices.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {

// Writes contents[i] to dir/names[i]; the paths in the same order.
inline std::vector<std::filesystem::path> write_sources(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::vector<std::uint8_t>>& contents) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(dir / names[i]);
    kivo::testing::write_file(paths.back(), contents[i]);
  }
  return paths;
}

inline bool showed_held(const kivo::testing::LinkedDevice& d, const TransferId& id) {
  for (const auto& s : d.transfers->states(id))
    if (s.kind == engine::StateKind::Held) return true;
  return false;
}

}  // namespace kivo::link::test
