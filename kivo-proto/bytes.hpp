#pragma once
// Fixed-size identifiers, hashes and tokens, free-length byte buffers, and their one
// text form: unpadded base64url.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-proto/codec/record.hpp"

namespace kivo {

struct BytesError {
  enum class Kind { NotBase64, WrongLength };
  Kind kind = Kind::NotBase64;
  std::size_t expected = 0;
  std::size_t got = 0;

  static BytesError not_base64() { return {}; }
  static BytesError wrong_length(std::size_t expected, std::size_t got) {
    return {Kind::WrongLength, expected, got};
  }
  bool operator==(const BytesError&) const = default;
};

std::string to_text(const BytesError& e);

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, BytesError> decode_base64(std::string_view text);

// Fills the buffer from the operating system's secure random source.
bool secure_random(std::span<std::uint8_t> out);

// Overwrites the bytes with zeros in a way the compiler does not drop.
void secure_wipe(std::span<std::uint8_t> bytes);

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n);

// A tag whose values are key material, wiped when they are dropped.
template <class Tag>
concept WipedTag = requires {
  requires Tag::kWipe;
};

// Tag types name each fixed-size value type and say whether it is a secret (and, with
// kWipe, a key wiped on drop).
template <class Tag, std::size_t N>
struct FixedBytes {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  // Declaring a destructor keeps the type an aggregate; copies stay plain copies.
  ~FixedBytes() requires WipedTag<Tag> { secure_wipe(bytes); }
  ~FixedBytes() = default;

  auto operator<=>(const FixedBytes&) const = default;

  std::span<const std::uint8_t> span() const { return bytes; }
  const std::uint8_t* data() const { return bytes.data(); }

  static std::expected<FixedBytes, BytesError> from_span(std::span<const std::uint8_t> in) {
    if (in.size() != N) return std::unexpected(BytesError::wrong_length(N, in.size()));
    FixedBytes out;
    std::memcpy(out.bytes.data(), in.data(), N);
    return out;
  }
  static std::expected<FixedBytes, BytesError> from_base64(std::string_view text) {
    auto b = decode_base64(text);
    if (!b) return std::unexpected(b.error());
    return from_span(*b);
  }
  // None when the secure random source fails.
  static std::optional<FixedBytes> random() {
    FixedBytes out;
    if (!secure_random(out.bytes)) return std::nullopt;
    return out;
  }

  std::string to_base64() const { return encode_base64(bytes); }

  std::string debug() const {
    if constexpr (Tag::kSecret) {
      return std::string(Tag::kName) + "(<redacted>)";
    } else {
      return std::string(Tag::kName) + "(" + hex_prefix(bytes, 4) + "\u2026)";
    }
  }
};

#define KIVO_BYTES_TYPE(Name, N, Secret)                  \
  struct Name##Tag {                                      \
    static constexpr std::string_view kName = #Name;      \
    static constexpr bool kSecret = Secret;               \
  };                                                      \
  using Name = FixedBytes<Name##Tag, N>

KIVO_BYTES_TYPE(TransferId, 16, false);
KIVO_BYTES_TYPE(AlbumId, 16, false);
KIVO_BYTES_TYPE(HoldId, 16, false);
KIVO_BYTES_TYPE(InviteId, 16, false);
KIVO_BYTES_TYPE(RecoveryId, 16, false);
KIVO_BYTES_TYPE(ChallengeId, 16, false);
KIVO_BYTES_TYPE(DeviceFingerprint, 32, false);
KIVO_BYTES_TYPE(Hash, 32, false);
KIVO_BYTES_TYPE(Nonce, 32, true);
KIVO_BYTES_TYPE(SessionToken, 32, true);
KIVO_BYTES_TYPE(InviteToken, 32, true);
KIVO_BYTES_TYPE(RecoveryToken, 32, true);

#undef KIVO_BYTES_TYPE
// The guest identifiers and key are in kivo-proto/guest/ids.hpp.

// An opaque byte string of any length.
struct ByteBuf {
  std::vector<std::uint8_t> data;
  bool operator==(const ByteBuf&) const = default;
  std::string debug() const { return "ByteBuf(" + std::to_string(data.size()) + " bytes)"; }
};

}  // namespace kivo

namespace kivo::codec {

template <class Tag, std::size_t N>
struct Codec<FixedBytes<Tag, N>> {
  using T = FixedBytes<Tag, N>;
  static void write(cbor::Writer& w, const T& v) { w.bytes(v.bytes); }
  static void write_json(json::Writer& w, const T& v) { w.text(v.to_base64()); }
  template <class Src>
  static Result<T> read(Src& src) {
    auto b = src.read_byte_value();
    if (!b) return std::unexpected(b.error());
    auto v = T::from_span(*b);
    if (!v) return fail(to_text(v.error()));
    return *v;
  }
};

template <>
struct Codec<ByteBuf> {
  static void write(cbor::Writer& w, const ByteBuf& v) { w.bytes(v.data); }
  static void write_json(json::Writer& w, const ByteBuf& v) { w.text(encode_base64(v.data)); }
  template <class Src>
  static Result<ByteBuf> read(Src& src) {
    auto b = src.read_byte_value();
    if (!b) return std::unexpected(b.error());
    return ByteBuf{std::move(*b)};
  }
};

}  // namespace kivo::codec

template <class Tag, std::size_t N>
struct std::hash<kivo::FixedBytes<Tag, N>> {
  std::size_t operator()(const kivo::FixedBytes<Tag, N>& v) const noexcept {
    std::size_t h;
    static_assert(N >= sizeof(h));
    std::memcpy(&h, v.bytes.data(), sizeof(h));
    return h;
  }
};
