// Held-file cryptography on one core: sealing and opening a 4 MiB segment of sixteen
// 256 KiB leaves through the leaf cipher, next to one raw ChaCha20-Poly1305 call over
// the same 4 MiB in libsodium and in OpenSSL (the references), and the sixteen per-leaf
// calls of each backend; then sealing, signing, checking and opening the largest header.
//
//   kivo_bench_hold_crypto [rounds]
//
// Each opening first copies the sealed bytes into the buffer it opens in place, as the
// held download does; the raw references copy the same bytes. Best and median of the
// rounds are printed in MB/s (10^6 bytes of plaintext per second).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/aead.hpp"
#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "testing/random_bytes.hpp"
#include "testing/test_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace aead = kivo::hold::aead;

// One leaf is 2^18 = 262,144 bytes and sixteen make the 4,194,304-byte segment. The same exponent,
// 18, is given to the layout and to the header in main, so the three have to change together.
constexpr std::size_t kLeaf = std::size_t{1} << 18;
constexpr std::size_t kLeaves = 16;
constexpr std::size_t kSegment = kLeaf * kLeaves;
// Has to equal aead::kTagSize: the tag spans have a fixed extent, so a different value would not
// compile.
constexpr std::size_t kTag = 16;

// The run times of one measurement, in seconds. Both figures need at least one run, since they
// dereference the smallest element and index the sorted copy; main keeps rounds at 1 or more for
// that reason.
struct Times {
  std::vector<double> runs;
  double best() const { return *std::min_element(runs.begin(), runs.end()); }
  double median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: for 30 runs, index 15, the
    // sixteenth fastest.
    return v[v.size() / 2];
  }
};

// Calls fn rounds + 1 times, the first untimed. Whatever the last call leaves in captured
// variables stays there, and the header steps in main build on that.
Times measure(int rounds, const std::function<void()>& fn) {
  fn();  // warm up
  Times t;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return t;
}

// The rate assumes that each run handled exactly one segment, so 2 ms prints as about 2097 MB/s.
// The percentage divides times, reference over own, which equals the ratio of the rates: 2 ms
// against 2.5 ms gives 80%. A reference of 0 leaves it out.
void print_rate(const char* name, const Times& t, double reference_best = 0) {
  const double mb = static_cast<double>(kSegment) / 1e6;
  std::printf("  %-44s best %7.0f MB/s  median %7.0f MB/s", name, mb / t.best(), mb / t.median());
  if (reference_best > 0) std::printf("  (%3.0f%% of the faster raw call)", 100.0 * reference_best / t.best());
  std::printf("\n");
}

// Takes seconds and prints milliseconds with two decimals, so anything well under 5 microseconds
// shows as 0.00.
void print_time(const char* name, const Times& t) {
  std::printf("  %-44s best %8.2f ms  median %8.2f ms\n", name, t.best() * 1e3, t.median() * 1e3);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "hold_crypto_bench: %s\n", what);
  std::exit(1);
}

using SealFn = bool (*)(aead::Key, aead::Nonce, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                        std::span<std::uint8_t>, std::span<std::uint8_t, aead::kTagSize>);
using OpenFn = bool (*)(aead::Key, aead::Nonce, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                        std::span<const std::uint8_t, aead::kTagSize>, std::span<std::uint8_t>);

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the lower bound turns into one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const Bytes plain = kivo::testing::random_bytes(kSegment, 1);
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(0x5c);
  const kivo::hold::ContentKey key(key_bytes);
  const kivo::hold::LeafCipher cipher(key);
  // Three segments make 48 leaves, and the benchmark works on numbers 16 to 31. All of them are
  // full and none is the last of the file, which is why the per-leaf calls below can use kLeaf and
  // false throughout.
  const auto layout = kivo::LeafLayout::make(kSegment * 3, 18).value();  // segment 1 is a middle one
  const std::uint64_t first = 16;
  const std::array<std::uint8_t, 12> nonce{};
  const std::array<std::uint8_t, 31> aad{};

  std::printf("held-file cryptography, one core, %d rounds; segment of %zu leaves of %zu KiB\n", rounds, kLeaves,
              kLeaf / 1024);

  // ---- sealing ----
  Bytes whole(kSegment);
  std::array<std::uint8_t, kTag> tag{};
  // Each leaf is followed directly by its tag, so slot i starts at i * 262,160 and the whole
  // buffer is 4,194,560 bytes.
  Bytes segment(kLeaves * (kLeaf + kTag));
  // Encryption overwrites its input, so the plaintext is copied in anew for each call; the copy is
  // part of the time. The ciphertext stays in whole and its tag in tag, where the opening part
  // picks them up.
  auto raw_seal = [&](SealFn seal) {
    std::memcpy(whole.data(), plain.data(), kSegment);
    if (!seal(key.bytes(), nonce, aad, whole, whole, tag)) die("raw seal");
  };
  // Derives nonce and associated data from the leaf's number in the file, first + i, not from its
  // place in the segment. They have to match what LeafCipher uses, because leaves_open opens
  // leaves that cipher_seal made.
  auto leaves_seal = [&](SealFn seal) {
    for (std::size_t i = 0; i < kLeaves; ++i) {
      std::uint8_t* at = segment.data() + i * (kLeaf + kTag);
      std::memcpy(at, plain.data() + i * kLeaf, kLeaf);
      const auto n = kivo::hold::leaf_nonce(first + i);
      const auto a = kivo::hold::leaf_aad(first + i, kLeaf, false);
      if (!seal(key.bytes(), n, a, std::span(at, kLeaf), std::span(at, kLeaf),
                std::span<std::uint8_t, kTag>(at + kLeaf, kTag))) {
        die("leaf seal");
      }
    }
  };
  auto cipher_seal = [&] {
    for (std::size_t i = 0; i < kLeaves; ++i) {
      std::uint8_t* at = segment.data() + i * (kLeaf + kTag);
      std::memcpy(at, plain.data() + i * kLeaf, kLeaf);
      // The span covers the tag's 16 bytes as well, since the cipher writes the tag behind the
      // leaf itself.
      if (!cipher.seal(layout, first + i, std::span(at, kLeaf + kTag))) die("cipher seal");
    }
  };
  std::printf("sealing (copy in, encrypt in place):\n");
  const auto raw_sodium_seal = measure(rounds, [&] { raw_seal(aead::sodium::seal); });
  const auto raw_openssl_seal = measure(rounds, [&] { raw_seal(aead::openssl::seal); });
  // The quicker backend's best run is the 100% mark for the per-leaf rows, so both raw
  // measurements have to come first.
  const double faster_seal = std::min(raw_sodium_seal.best(), raw_openssl_seal.best());
  print_rate("raw libsodium, one call over 4 MiB", raw_sodium_seal);
  print_rate("raw OpenSSL EVP, one call over 4 MiB", raw_openssl_seal);
  print_rate("16 leaves, libsodium", measure(rounds, [&] { leaves_seal(aead::sodium::seal); }), faster_seal);
  print_rate("16 leaves, OpenSSL EVP", measure(rounds, [&] { leaves_seal(aead::openssl::seal); }), faster_seal);
  print_rate("leaf cipher (LeafCipher::seal)", measure(rounds, cipher_seal), faster_seal);

  // ---- opening ----
  cipher_seal();
  // A copy is kept because leaves_open decrypts inside segment and would otherwise destroy its own
  // input after one round.
  const Bytes sealed_segment = segment;
  // Sealed once with libsodium and opened by both backends, which works because they implement the
  // same cipher. raw_open decrypts in whole, hence the separate copy of the ciphertext.
  raw_seal(aead::sodium::seal);
  const Bytes sealed_whole = whole;
  const auto whole_tag = tag;
  auto raw_open = [&](OpenFn open) {
    std::memcpy(whole.data(), sealed_whole.data(), kSegment);
    if (!open(key.bytes(), nonce, aad, whole, whole_tag, whole)) die("raw open");
  };
  auto leaves_open = [&](OpenFn open) {
    for (std::size_t i = 0; i < kLeaves; ++i) {
      std::uint8_t* at = segment.data() + i * (kLeaf + kTag);
      // Restores the ciphertext and its tag together, since the previous round left plaintext in
      // this slot.
      std::memcpy(at, sealed_segment.data() + i * (kLeaf + kTag), kLeaf + kTag);
      const auto n = kivo::hold::leaf_nonce(first + i);
      const auto a = kivo::hold::leaf_aad(first + i, kLeaf, false);
      if (!open(key.bytes(), n, a, std::span(at, kLeaf), std::span<const std::uint8_t, kTag>(at + kLeaf, kTag),
                std::span(at, kLeaf))) {
        die("leaf open");
      }
    }
  };
  Bytes leaf;
  // Reserved up front so that filling the buffer does not have to allocate inside the timed loop.
  // One buffer serves all sixteen leaves in turn, whereas leaves_open decrypts each in its own
  // slot of segment.
  leaf.reserve(kLeaf + kTag);
  auto cipher_open = [&] {
    for (std::size_t i = 0; i < kLeaves; ++i) {
      const std::uint8_t* at = sealed_segment.data() + i * (kLeaf + kTag);
      leaf.assign(at, at + kLeaf + kTag);
      if (!cipher.open(layout, first + i, leaf)) die("cipher open");
    }
  };
  std::printf("opening (copy in, decrypt in place):\n");
  const auto raw_sodium_open = measure(rounds, [&] { raw_open(aead::sodium::open); });
  const auto raw_openssl_open = measure(rounds, [&] { raw_open(aead::openssl::open); });
  const double faster_open = std::min(raw_sodium_open.best(), raw_openssl_open.best());
  print_rate("raw libsodium, one call over 4 MiB", raw_sodium_open);
  print_rate("raw OpenSSL EVP, one call over 4 MiB", raw_openssl_open);
  print_rate("16 leaves, libsodium", measure(rounds, [&] { leaves_open(aead::sodium::open); }), faster_open);
  print_rate("16 leaves, OpenSSL EVP", measure(rounds, [&] { leaves_open(aead::openssl::open); }), faster_open);
  print_rate("leaf cipher (LeafCipher::open)", measure(rounds, cipher_open), faster_open);

  // ---- the largest header ----
  const auto a = kivo::testing::TestDevice::make(1);
  const auto b = kivo::testing::TestDevice::make(2);
  kivo::HoldId hold;
  hold.bytes.fill(7);
  kivo::hold::HeldHeader header;
  header.file_count = 1;
  header.file.name = "large.bin";
  header.file.leaf_log2 = 18;
  // Measured while the manifest data is still empty, so it includes the 1-byte head of an empty
  // byte string.
  const std::size_t base = kivo::codec::encode_cbor(header).size();
  const std::size_t target = kivo::hold::kMaxSealedSize - kTag - 4;
  // CBOR needs a 5-byte head for byte strings from 65,536 bytes up, 4 more than base counted. With
  // a base of 100 and a target of 1,000,000, the data gets 999,896 bytes and 100 + 4 + 999,896
  // meets the target. The check below stops the run if the head has another size.
  header.manifest.data = kivo::testing::random_bytes(target - base - 4, 2);  // a 5-byte head instead of 1
  if (kivo::codec::encode_cbor(header).size() != target) die("largest header size");

  std::printf("the largest header (%zu bytes of CBOR, sealed %zu):\n", target, kivo::hold::kMaxSealedSize);
  std::optional<kivo::hold::SealedHeader> sealed;
  // The header steps run a third as often, but at least three times: 30 rounds become 10, and 6
  // become 3. Device a is the sender and b the recipient, whose hold key comes from its
  // certificate.
  print_time("seal_header", measure(std::max(3, rounds / 3), [&] {
               auto s = kivo::hold::seal_header(header, hold, a.device_key(), b.device_key(), b.cert().hold_key);
               if (!s) die("seal_header");
               sealed.emplace(std::move(*s));
             }));
  Bytes envelope;
  // Signs the header left by the last sealing run, so the four steps must stay in this order:
  // seal, sign, verify, open.
  print_time("sign_envelope", measure(std::max(3, rounds / 3), [&] {
               auto e = kivo::hold::sign_envelope(a.transport_secret(), hold, b.device_key(), sealed->enc,
                                                  sealed->sealed);
               if (!e) die("sign_envelope");
               envelope = std::move(*e);
             }));
  std::optional<kivo::hold::HeldHeaderEnvelope> verified;
  // Checks against the certificate of a, whose transport secret signed the envelope, and keeps the
  // result as input for opening.
  print_time("verify_envelope", measure(std::max(3, rounds / 3), [&] {
               auto v = kivo::hold::verify_envelope(envelope, hold, b.device_key(), a.cert());
               if (!v) die("verify_envelope");
               verified.emplace(std::move(*v));
             }));
  // Uses b's hold secret, the counterpart of the hold key that seal_header was given. Only success
  // is checked; the opened header is not compared with the original.
  print_time("open_header", measure(std::max(3, rounds / 3), [&] {
               auto o = kivo::hold::open_header(*verified, b.hold_secret(), hold, a.device_key(), b.device_key());
               if (!o) die("open_header");
             }));
  // Passes only a size, no envelope bytes, and requires that the largest allowed size is accepted.
  print_time("envelope_len of the largest", measure(std::max(3, rounds / 3), [&] {
               if (!kivo::hold::envelope_len(kivo::hold::kMaxSealedSize)) die("envelope_len");
             }));
  return 0;
}
