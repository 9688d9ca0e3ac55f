#pragma once
// Leaf compression on lanes: the sender's per-file choice, one zstd frame per leaf sent
// only when it is smaller, and the receiver's strict check of a compressed leaf against
// the length it must decode to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "kivo-core/util/io_error.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kivo::engine {

// Whether one outgoing file's leaves are compressed: a trial over its first bytes, then on
// or off for good. Shared by every lane serving the file.
class FileCodec {
 public:
  enum class State : std::uint8_t { Trial = 0, On = 1, Off = 2 };

  static constexpr std::uint64_t kMaxSample = 524288;

  // Off when the file's extension names a compressed format, else Trial over the first
  // min(size, 512 KiB) bytes.
  FileCodec(const std::filesystem::path& path, std::uint64_t size);

  // Whether the leaf (its index within the file and its bytes) should go to the encoder.
  // The first leaf of a file on trial turns it Off when its bytes start like a compressed
  // format.
  bool wants(std::uint64_t leaf_index, std::span<const std::uint8_t> leaf);
  // Accounts one leaf during the trial: its raw length and the length it took on the wire
  // (compressed, or raw when compression did not shrink it). Once the sample is covered the
  // file turns On when compression saved at least 5 %, else Off.
  void record(std::uint64_t raw_len, std::uint64_t wire_len);

  State state() const;
  std::uint64_t sample() const { return sample_; }

 private:
  const std::uint64_t sample_;
  mutable std::mutex mutex_;
  State state_;
  std::uint64_t raw_ = 0;
  std::uint64_t wire_ = 0;
};

std::string_view debug_name(FileCodec::State s);

// One lane's compressor: a zstd context at a fixed level writing the content size into
// the frame header and no checksum, with an output buffer kept from leaf to leaf.
class LeafEncoder {
 public:
  static IoResult<LeafEncoder> make(int level);

  LeafEncoder(LeafEncoder&&) noexcept = default;
  LeafEncoder& operator=(LeafEncoder&&) noexcept = default;
  ~LeafEncoder() = default;

  // The leaf as one zstd frame when that is strictly smaller than the leaf, else none.
  // The bytes stay valid until the next call.
  std::optional<std::span<const std::uint8_t>> encode(std::span<const std::uint8_t> leaf);

  std::string_view debug() const { return "LeafEncoder"; }

 private:
  struct Free {
    void operator()(ZSTD_CCtx_s* c) const;
  };
  explicit LeafEncoder(std::unique_ptr<ZSTD_CCtx_s, Free> cctx) : cctx_(std::move(cctx)) {}

  std::unique_ptr<ZSTD_CCtx_s, Free> cctx_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
};

enum class DecodeError {
  OverBound,
  NotOneFrame,
  WrongLength,
};

std::string_view to_text(DecodeError e);
std::string_view debug_name(DecodeError e);

// The largest compressed frame accepted for a leaf of that length: zstd's compress bound
// (0 for a length beyond what zstd can compress).
std::uint64_t max_wire_len(std::uint64_t leaf_len);

// One receiving lane's decompressor. A compressed leaf is checked before anything is
// decompressed or allocated for it: at most `max_wire_len` bytes, exactly one complete
// zstd frame, a content size in its header equal to the expected length. It then has to
// decompress to exactly that length. `leaf_len` must come from the file's leaf layout,
// never from the peer.
class LeafDecoder {
 public:
  LeafDecoder() = default;
  LeafDecoder(LeafDecoder&&) noexcept = default;
  LeafDecoder& operator=(LeafDecoder&&) noexcept = default;
  ~LeafDecoder() = default;

  // The leaf's leaf_len bytes, valid until the next call.
  std::expected<std::span<const std::uint8_t>, DecodeError> decode(std::span<const std::uint8_t> compressed,
                                                                   std::uint64_t leaf_len);

  // Bytes the decoder holds: its zstd context and its output buffer.
  std::size_t footprint() const;

  std::string_view debug() const { return "LeafDecoder"; }

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* d) const;
  };

  std::unique_ptr<ZSTD_DCtx_s, Free> dctx_;  // made on first use
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
};

}  // namespace kivo::engine
