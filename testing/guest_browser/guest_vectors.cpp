// Reference values for the guest page's WebAssembly module, made with libsodium and the
// BLAKE3 C implementation: printed as one JSON object for the page's Node tests.
// Inputs of every length are the pattern byte i = (i * 7 + length) mod 256; long outputs
// are given as their SHA-256, sealed ones also with the BLAKE3 hashes of the sealed bytes
// and of the plaintext.
//
// With arguments it checks the worker's output for its Node test, reading hex on
// standard input and printing hex (or "none"):
//   open <session|manifest> <link key> <batch id> <file> <chunk> <last>   opens a sealed message
//   hash                                                                 BLAKE3
//   tag <link key> <batch id> <method> <path> <counter>                  the request tag (of the body)
//   mac <link key> <batch id> <counter>                                  the answer check (of the body)

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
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

// For n = 3 the bytes are 3, 10, 17. Adding the length makes inputs of nearby lengths differ from
// their first byte on.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + n) & 255);
  return out;
}

// Each byte uses up one 64-bit draw and keeps its low eight bits. All random values come from one
// generator in sequence, so a draw added or moved changes every value drawn after it.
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

// Reads two digits at a time and drops a lone last one: "0af" gives the single byte 0x0a.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes read_stdin_hex() {
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return unhex(text);
}

// The material is the link key followed by the batch id, the same order as in GuestSealer's
// constructor. The name ends the context string, so "session", "manifest" and "auth" give
// unrelated keys from the same material.
std::array<std::uint8_t, 32> batch_key(const char* which, const std::string& link_key, const std::string& batch_id) {
  Bytes material = unhex(link_key);
  const Bytes id = unhex(batch_id);
  material.insert(material.end(), id.begin(), id.end());
  return kivo::blake3::derive_key(std::string("kivo guest v1 ") + which, material);
}

// Appends v in exactly width bytes, highest first: 258 in 4 bytes is 00 00 01 02.
void be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

int check(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "hash" && argc == 2) {
    const auto h = kivo::blake3::hash(read_stdin_hex());
    std::printf("%s\n", hex(h.bytes.data(), 32).c_str());
    return 0;
  }
  if (mode == "open" && argc == 8) {
    const auto key = batch_key(argv[2], argv[3], argv[4]);
    // The associated data must match GuestSealer::aad byte for byte: 13 bytes of label, 16 of
    // batch id, 4 of file, 8 of chunk and 1 for the last flag, 42 in all. One differing byte makes
    // the message fail to open.
    Bytes aad{'k', 'i', 'v', 'o', '/', 'g', 'u', 'e', 's', 't', '/', 'v', '1'};
    const Bytes id = unhex(argv[4]);
    aad.insert(aad.end(), id.begin(), id.end());
    be(aad, std::stoull(argv[5]), 4);
    be(aad, std::stoull(argv[6]), 8);
    aad.push_back(static_cast<std::uint8_t>(std::stoi(argv[7])));
    const Bytes sealed = read_stdin_hex();
    // A sealed message has a 24-byte nonce and a 16-byte tag, 40 bytes even when its plaintext is
    // empty. For anything shorter the subtraction below would wrap. "none" exits with 0, because a
    // message that does not open is a result here, not a usage error.
    if (sealed.size() < 40) return std::puts("none"), 0;
    Bytes plain(sealed.size() - 40);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data() + 24,
                                                   sealed.size() - 24, aad.data(), aad.size(), sealed.data(),
                                                   key.data()) != 0) {
      return std::puts("none"), 0;
    }
    std::printf("%s\n", hex(plain).c_str());
    return 0;
  }
  if ((mode == "tag" && argc == 7) || (mode == "mac" && argc == 5)) {
    const auto auth = batch_key("auth", argv[2], argv[3]);
    kivo::blake3::Key k{};
    std::copy(auth.begin(), auth.end(), k.begin());
    const Bytes body = read_stdin_hex();
    Bytes input;
    if (mode == "tag") {
      // The parts are joined without separators: method, path, counter in 8 bytes, then the body's
      // 32-byte hash. This is the order GuestSealer::auth_hashed feeds to its hasher.
      input.insert(input.end(), argv[4], argv[4] + std::strlen(argv[4]));
      input.insert(input.end(), argv[5], argv[5] + std::strlen(argv[5]));
      be(input, std::stoull(argv[6]), 8);
      const auto h = kivo::blake3::hash(body);
      input.insert(input.end(), h.bytes.begin(), h.bytes.end());
    } else {
      // An answer's input starts with "resp" and holds the body itself, not its hash, as
      // GuestSealer::check expects.
      input = {'r', 'e', 's', 'p'};
      be(input, std::stoull(argv[4]), 8);
      input.insert(input.end(), body.begin(), body.end());
    }
    const auto out = kivo::blake3::keyed_hash(k, input);
    std::printf("%s\n", hex(out.bytes.data(), 32).c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown mode or arguments\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before other libsodium calls. It returns 1 when the library is already set up, so
  // just a negative result is a failure.
  if (sodium_init() < 0) return 1;
  if (argc > 1) return check(argc, argv);
  // The fixed seed makes the output the same on every run; the C++ standard defines this
  // generator's sequence exactly.
  std::mt19937_64 rng(42);
  std::string json = "{\"derive\":[";
  bool first = true;
  for (const char* context : {"kivo guest v1 session", "kivo guest v1 manifest", "kivo guest v1 auth"}) {
    // 48 bytes is the size of a real key's material: 32 of link key and 16 of batch id.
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
  // BLAKE3 works in 64-byte blocks and 1024-byte chunks. The lengths sit on and around these
  // borders, such as 1023, 1024 and 1025, or one byte past whole chunks: 3073 = 3 * 1024 + 1.
  for (const std::size_t n : {0u, 1u, 64u, 1023u, 1024u, 1025u, 3073u, 4095u, 4096u, 4097u, 9217u, 65537u,
                               (1u << 20) + 3}) {
    const Bytes in = pattern(n);
    const auto plain = kivo::blake3::hash(in);
    const auto keyed = kivo::blake3::keyed_hash(k, in);
    json += std::string(first ? "" : ",") + "{\"length\":" + std::to_string(n) + ",\"hash\":\"" +
            hex(plain.bytes.data(), 32) + "\",\"keyed\":\"" + hex(keyed.bytes.data(), 32) + "\"}";
    first = false;
  }
  json += "],\"key\":\"" + hex(key) + "\",\"seal\":[";
  first = true;
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 255u, 256u, 257u, 543u, 1000u, 65536u, 4u << 20}) {
    const Bytes sk = random_bytes(rng, 32);
    const Bytes nonce = random_bytes(rng, 24);
    const Bytes aad = random_bytes(rng, 42);
    const Bytes in = pattern(n);
    const auto plain_hash = kivo::blake3::hash(in);
    // Nonce, ciphertext and tag lie one after another, as GuestSealer::seal lays them out, so n =
    // 1000 gives 1040 bytes. The hashes below cover all of it, nonce included.
    Bytes out(24 + n + 16);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, nullptr, in.data(), in.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), sk.data());
    // Values are hex or decimal numbers, so they go into the JSON without escaping.
    json += std::string(first ? "" : ",") + "{\"length\":" + std::to_string(n) + ",\"key\":\"" + hex(sk) +
            "\",\"nonce\":\"" + hex(nonce) + "\",\"aad\":\"" + hex(aad) + "\",\"sha256\":\"" + sha256(out) +
            "\",\"blake3\":\"" + hex(kivo::blake3::hash(out).bytes.data(), 32) + "\",\"plain_blake3\":\"" +
            hex(plain_hash.bytes.data(), 32) + "\"}";
    first = false;
  }
  json += "]}\n";
  std::fputs(json.c_str(), stdout);
  return 0;
}
