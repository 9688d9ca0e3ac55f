#include "kivo-core/guest/keys.hpp"

#include <sodium/crypto_verify_32.h>
#include <sodium/utils.h>

#include <array>
#include <cstring>

#include "kivo-proto/endian.hpp"

namespace kivo::guest {

namespace {

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  put_be(out.data(), v);
  return out;
}

Hash tag_of(const Key& auth, std::string_view method, std::string_view path, std::uint64_t counter,
            const Hash& body_hash) {
  blake3::Hasher h(auth);
  h.update(method).update(path).update(be64(counter)).update(body_hash.bytes);
  return h.finalize();
}

}  // namespace

BatchKeys BatchKeys::derive(const GuestKey& link_key, const GuestBatchId& batch) {
  std::array<std::uint8_t, GuestKey::kSize + GuestBatchId::kSize> material;
  std::memcpy(material.data(), link_key.data(), GuestKey::kSize);
  std::memcpy(material.data() + GuestKey::kSize, batch.data(), GuestBatchId::kSize);
  BatchKeys keys;
  keys.session = blake3::derive_key(kSessionContext, material);
  keys.manifest = blake3::derive_key(kManifestContext, material);
  keys.auth = blake3::derive_key(kAuthContext, material);
  sodium_memzero(material.data(), material.size());
  return keys;
}

BatchKeys::~BatchKeys() {
  sodium_memzero(session.data(), session.size());
  sodium_memzero(manifest.data(), manifest.size());
  sodium_memzero(auth.data(), auth.size());
}

std::optional<std::vector<std::uint8_t>> BatchKeys::open_manifest(const GuestBatchId& batch,
                                                                  std::span<const std::uint8_t> sealed) const {
  return seal::open(manifest, seal::aad(batch, kManifestFile, 0, true), sealed);
}

std::optional<std::vector<std::uint8_t>> BatchKeys::open_chunk(const GuestBatchId& batch, std::uint32_t file,
                                                               std::uint64_t chunk, bool last,
                                                               std::span<const std::uint8_t> sealed) const {
  return seal::open(session, seal::aad(batch, file, chunk, last), sealed);
}

std::optional<std::span<std::uint8_t>> BatchKeys::open_chunk_in_place(const GuestBatchId& batch, std::uint32_t file,
                                                                      std::uint64_t chunk, bool last,
                                                                      std::span<std::uint8_t> sealed) const {
  return seal::open_in_place(session, seal::aad(batch, file, chunk, last), sealed);
}

std::optional<Hash> BatchKeys::open_root(const GuestBatchId& batch, std::uint32_t file,
                                         std::span<const std::uint8_t> sealed) const {
  auto plain = seal::open(session, seal::aad(batch, file, kRootChunk, true), sealed);
  if (!plain) return std::nullopt;
  auto root = Hash::from_span(*plain);
  if (!root) return std::nullopt;
  return *root;
}

Hash BatchKeys::request_tag(std::string_view method, std::string_view path, std::uint64_t counter,
                            std::span<const std::uint8_t> body) const {
  return tag_of(auth, method, path, counter, blake3::hash(body));
}

bool BatchKeys::verify_request(std::string_view method, std::string_view path, std::uint64_t counter,
                               std::span<const std::uint8_t> body, std::span<const std::uint8_t> claimed) const {
  if (claimed.size() != Hash::kSize) return false;
  return verify_request_hashed(method, path, counter, blake3::hash(body), claimed);
}

bool BatchKeys::verify_request_hashed(std::string_view method, std::string_view path, std::uint64_t counter,
                                      const Hash& body_hash, std::span<const std::uint8_t> claimed) const {
  if (claimed.size() != Hash::kSize) return false;
  const Hash tag = tag_of(auth, method, path, counter, body_hash);
  return crypto_verify_32(tag.data(), claimed.data()) == 0;
}

Hash BatchKeys::response_mac(std::uint64_t counter, std::span<const std::uint8_t> body) const {
  blake3::Hasher h(auth);
  h.update(std::string_view("resp")).update(be64(counter)).update(body);
  return h.finalize();
}

}  // namespace kivo::guest
