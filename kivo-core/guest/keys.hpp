#pragma once
// The keys of one guest batch, derived from the link key and the batch id, and the
// operations of the browser's byte contract that use them: opening the sealed manifest,
// chunks and roots, the request tag behind "X-Kivo-Auth" and the answer check behind
// "x-kivo-mac". Keys are derived for each request and wiped when dropped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/guest/seal.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/guest/ids.hpp"

namespace kivo::guest {

// The derivation contexts, used exactly as written (no terminator).
inline constexpr std::string_view kSessionContext = "kivo guest v1 session";
inline constexpr std::string_view kManifestContext = "kivo guest v1 manifest";
inline constexpr std::string_view kAuthContext = "kivo guest v1 auth";

struct BatchKeys {
  Key session{};   // file chunks and file roots
  Key manifest{};  // the batch manifest
  Key auth{};      // request tags and answer checks

  // BLAKE3 derive_key with each context over link key ‖ batch id (48 bytes).
  static BatchKeys derive(const GuestKey& link_key, const GuestBatchId& batch);

  BatchKeys() = default;
  BatchKeys(const BatchKeys&) = delete;
  BatchKeys& operator=(const BatchKeys&) = delete;
  BatchKeys(BatchKeys&&) = default;
  BatchKeys& operator=(BatchKeys&&) = default;
  ~BatchKeys();

  // Each gives none for any failure alike: too short, a wrong tag, or (for a root) a
  // plaintext that is not 32 bytes.
  std::optional<std::vector<std::uint8_t>> open_manifest(const GuestBatchId& batch,
                                                         std::span<const std::uint8_t> sealed) const;
  std::optional<std::vector<std::uint8_t>> open_chunk(const GuestBatchId& batch, std::uint32_t file,
                                                      std::uint64_t chunk, bool last,
                                                      std::span<const std::uint8_t> sealed) const;
  // A chunk opened in its request's buffer: the plaintext where the ciphertext was.
  std::optional<std::span<std::uint8_t>> open_chunk_in_place(const GuestBatchId& batch, std::uint32_t file,
                                                             std::uint64_t chunk, bool last,
                                                             std::span<std::uint8_t> sealed) const;
  std::optional<Hash> open_root(const GuestBatchId& batch, std::uint32_t file,
                                std::span<const std::uint8_t> sealed) const;

  // Keyed BLAKE3 under `auth` of method ‖ path ‖ counter (u64 big-endian) ‖ BLAKE3(body),
  // with the method and the path (no query) exactly as sent.
  Hash request_tag(std::string_view method, std::string_view path, std::uint64_t counter,
                   std::span<const std::uint8_t> body) const;
  // True only for a claimed tag of exactly 32 bytes equal to `request_tag`, compared in
  // full.
  bool verify_request(std::string_view method, std::string_view path, std::uint64_t counter,
                      std::span<const std::uint8_t> body, std::span<const std::uint8_t> claimed) const;
  // The same for a body whose BLAKE3 hash is given.
  bool verify_request_hashed(std::string_view method, std::string_view path, std::uint64_t counter,
                             const Hash& body_hash, std::span<const std::uint8_t> claimed) const;
  // Keyed BLAKE3 under `auth` of "resp" ‖ counter (u64 big-endian) ‖ the answer body.
  Hash response_mac(std::uint64_t counter, std::span<const std::uint8_t> body) const;

  std::string debug() const { return "BatchKeys(<redacted>)"; }
};

}  // namespace kivo::guest
