/*
 * Keeps one getrandom-backed source for the whole process and a generator that draws from it or
 * from a source handed in. A draw is either complete or failed. On failure the buffer is zeroed,
 * and SystemRng then stops asking its source.
 */
#include "kivo-core/engine/hold/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kivo::hold {

namespace {

class GetRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      // A short read keeps its bytes and asks for the rest; a return of zero counts as failure.
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (!out.empty()) std::memset(out.data(), 0, out.size());
        return false;
      }
    }
    return true;
  }
};

}  // namespace

RandomSource& system_random() {
  static GetRandom source;
  return source;
}

void SystemRng::fill(std::span<std::uint8_t> out) {
  if (failed_ || !source_->fill(out)) {
    failed_ = true;
    if (!out.empty()) std::memset(out.data(), 0, out.size());
  }
}

std::uint32_t SystemRng::next_u32() {
  std::uint8_t b[4];
  fill(b);
  std::uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint64_t SystemRng::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace kivo::hold
