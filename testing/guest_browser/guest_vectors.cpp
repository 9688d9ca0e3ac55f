// Reference values for the guest page's WebAssembly module, made with libsodium and the
// BLAKE3 C implementation: printed as one JSON object for the page's Node tests.
// Inputs of every length are the pattern byte i = (i * 7 + length) mod 256; long outputs
// are given as their SHA-256.

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kivo-core/tree/blake3.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + n) & 255);
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string sha256(const Bytes& b) {
  std::uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, b.data(), b.size());
  return hex(out, sizeof out);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::mt19937_64 rng(42);
  std::string json = "{\"derive\":[";
  bool first = true;
  for (const char* context : {"kivo guest v1 session", "kivo guest v1 manifest", "kivo guest v1 auth"}) {
    const Bytes material = random_bytes(rng, 48);
    const auto out = kivo::blake3::derive_key(context, material);
    json += std::string(first ? "" : ",") + "{\"context\":\"" + context + "\",\"material\":\"" + hex(material) +
            "\",\"out\":\"" + hex(out.data(), out.size()) + "\"}";
    first = false;
  }
  json += "],\"hash\":[";
  first = true;
  const Bytes key = random_bytes(rng, 32);
  kivo::blake3::Key k{};
  std::copy(key.begin(), key.end(), k.begin());
  for (const std::size_t n : {0u, 1u, 64u, 1023u, 1024u, 1025u, 65537u, (1u << 20) + 3}) {
    const Bytes in = pattern(n);
    const auto plain = kivo::blake3::hash(in);
    const auto keyed = kivo::blake3::keyed_hash(k, in);
    json += std::string(first ? "" : ",") + "{\"length\":" + std::to_string(n) + ",\"hash\":\"" +
            hex(plain.bytes.data(), 32) + "\",\"keyed\":\"" + hex(keyed.bytes.data(), 32) + "\"}";
    first = false;
  }
  json += "],\"key\":\"" + hex(key) + "\",\"seal\":[";
  first = true;
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 4u << 20}) {
    const Bytes sk = random_bytes(rng, 32);
    const Bytes nonce = random_bytes(rng, 24);
    const Bytes aad = random_bytes(rng, 42);
    const Bytes in = pattern(n);
    Bytes out(24 + n + 16);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, nullptr, in.data(), in.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), sk.data());
    json += std::string(first ? "" : ",") + "{\"length\":" + std::to_string(n) + ",\"key\":\"" + hex(sk) +
            "\",\"nonce\":\"" + hex(nonce) + "\",\"aad\":\"" + hex(aad) + "\",\"sha256\":\"" + sha256(out) + "\"}";
    first = false;
  }
  json += "]}\n";
  std::fputs(json.c_str(), stdout);
  return 0;
}
