#pragma once
// The random source of held-transfer cryptography. The system source is getrandom(2),
// which reports a failure where libsodium's randombytes would abort the process; tests
// put a source of their own in its place.

#include <cstdint>
#include <span>

namespace kivo::hold {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer; false (and the buffer zeroed) when the source cannot.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source; safe from any thread.
RandomSource& system_random();

// Draws that never fail where they are made: once the source has failed, this draw and
// every later one yield zeros and the failure flag stays set. The code that draws checks
// failed() when its step is done and then throws the step's result away.
class SystemRng {
 public:
  explicit SystemRng(RandomSource& source = system_random()) : source_(&source) {}

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  void fill(std::span<std::uint8_t> out);
  bool failed() const { return failed_; }

 private:
  RandomSource* source_;
  bool failed_ = false;
};

}  // namespace kivo::hold
