#pragma once
// The buffer in which secret values travel: its bytes are overwritten with zeros when it
// is released or its storage moves, and it never prints them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo-proto/codec/record.hpp"

namespace kivo {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the buffer over (no copy is left behind).
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) : b_(std::move(bytes)) {}
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  SecretBytes(const SecretBytes& o) : SecretBytes(copy_of(o.span())) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> span() const { return b_; }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  // Appends; when the buffer must grow, the old storage is zeroed before it is freed.
  void append(std::span<const std::uint8_t> more);
  // Zeroes the bytes and empties the buffer.
  void wipe() noexcept;

  std::string debug() const { return "SecretBytes(<redacted>)"; }
  bool operator==(const SecretBytes& o) const { return b_ == o.b_; }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace kivo

namespace kivo::codec {

template <>
struct Codec<SecretBytes> {  // CBOR only: secrets never go into JSON
  static void write(cbor::Writer& w, const SecretBytes& v) { w.bytes(v.span()); }
  template <class Src>
  static Result<SecretBytes> read(Src& src) {
    auto b = src.read_byte_value();
    if (!b) return std::unexpected(b.error());
    return SecretBytes(std::move(*b));
  }
};

}  // namespace kivo::codec
