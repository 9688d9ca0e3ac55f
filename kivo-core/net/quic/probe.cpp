#include "kivo-core/net/quic/probe.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kivo-proto/openssl_util.hpp"

namespace kivo::net::quic::probe {
namespace {

constexpr std::size_t kTagAt = 45;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kContext = "kivo/path-probe/v1";

void tag(std::span<const std::uint8_t> body, const PairKey& key, std::uint8_t* out) {
  crypto_generichash(out, kTagSize, body.data(), body.size(), key.data(), key.size());
}

}  // namespace

std::optional<Secret> secret_from_seed(std::span<const std::uint8_t, 32> seed) {
  if (!crypto::sodium_ready()) return std::nullopt;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Secret out{};
  const bool ok = crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) == 0 &&
                  crypto_sign_ed25519_sk_to_curve25519(out.data(), sk.data()) == 0;
  sodium_memzero(sk.data(), sk.size());
  if (!ok) return std::nullopt;
  return out;
}

std::optional<PairKey> pair_key(const Secret& ours, const TransportKey& our_key, const TransportKey& their_key) {
  std::array<std::uint8_t, 32> their_x{};
  std::array<std::uint8_t, 32> shared{};
  if (crypto_sign_ed25519_pk_to_curve25519(their_x.data(), their_key.data()) != 0) return std::nullopt;
  if (crypto_scalarmult(shared.data(), ours.data(), their_x.data()) != 0) return std::nullopt;
  const auto& lo = std::min(our_key, their_key);
  const auto& hi = std::max(our_key, their_key);
  crypto_generichash_state st;
  PairKey key{};
  crypto_generichash_init(&st, reinterpret_cast<const std::uint8_t*>(kContext.data()), kContext.size(), key.size());
  crypto_generichash_update(&st, shared.data(), shared.size());
  crypto_generichash_update(&st, lo.data(), lo.kSize);
  crypto_generichash_update(&st, hi.data(), hi.kSize);
  crypto_generichash_final(&st, key.data(), key.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

std::optional<Header> parse(std::span<const std::uint8_t> d) {
  if (d.size() != kSize || !is_probe(d)) return std::nullopt;
  if (d[4] != static_cast<std::uint8_t>(Kind::Ping) && d[4] != static_cast<std::uint8_t>(Kind::Pong)) {
    return std::nullopt;
  }
  Header h;
  h.kind = static_cast<Kind>(d[4]);
  std::memcpy(h.sender.bytes.data(), d.data() + 5, 32);
  for (int i = 0; i < 8; ++i) h.id = (h.id << 8) | d[37 + i];
  return h;
}

bool verify(std::span<const std::uint8_t> d, const PairKey& key) {
  if (d.size() != kSize) return false;
  std::array<std::uint8_t, kTagSize> want{};
  tag(d.first(kTagAt), key, want.data());
  return sodium_memcmp(want.data(), d.data() + kTagAt, kTagSize) == 0;
}

std::array<std::uint8_t, kSize> make(Kind kind, const TransportKey& sender, std::uint64_t id, const PairKey& key) {
  std::array<std::uint8_t, kSize> out{};
  out[1] = 'k';
  out[2] = 'v';
  out[3] = 'p';
  out[4] = static_cast<std::uint8_t>(kind);
  std::memcpy(out.data() + 5, sender.data(), 32);
  for (int i = 0; i < 8; ++i) out[37 + i] = static_cast<std::uint8_t>(id >> (8 * (7 - i)));
  tag(std::span(out).first(kTagAt), key, out.data() + kTagAt);
  return out;
}

std::uint64_t random_id() {
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof(v));
  return v;
}

}  // namespace kivo::net::quic::probe
