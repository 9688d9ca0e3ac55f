#pragma once
// Shared pieces of the held-transfer tests: random sources that replay fixed bytes or
// fail, and a held header of a chosen size.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo-core/engine/hold/crypto/random.hpp"
#include "kivo-proto/hold/records.hpp"

namespace kivo::hold::test {

// Gives back the bytes it was made with, then zeros.
class ReplayRandom final : public RandomSource {
 public:
  explicit ReplayRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = at_ < bytes_.size() ? bytes_[at_++] : 0;
    return true;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The operating system's source gone: every draw fails.
class FailingRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    ++draws;
    return false;
  }
  int draws = 0;
};

// A header of a file of `leaves` leaves of 256 KiB with a manifest of made-up chaining
// values (sealing does not check them).
inline HeldHeader sample_header(std::uint64_t leaves = 3) {
  HeldHeader h;
  h.transfer_id.bytes.fill(0x11);
  h.file_index = 1;
  h.file_count = 2;
  h.file.name = "holiday.mov";
  h.file.size = leaves * (std::uint64_t{1} << 18);
  h.file.root.bytes.fill(0x22);
  h.file.leaf_log2 = 18;
  h.file.modified_at = 1700000000;
  h.note = peer::Note::make("for you").value();
  h.sent_at = -5;
  h.manifest.data.resize(leaves > 1 ? 32 * leaves : 0);
  for (std::size_t i = 0; i < h.manifest.data.size(); ++i) h.manifest.data[i] = static_cast<std::uint8_t>(i * 7);
  return h;
}

}  // namespace kivo::hold::test
