#include "kivo-core/engine/compression.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

namespace kivo::engine {

using namespace std::string_view_literals;

namespace {

// Extensions of formats that are compressed already, lower case.
constexpr std::array kCompressedExtensions = {
    "gz"sv,   "xz"sv,   "7z"sv,   "br"sv,   "mp4"sv,  "m4v"sv,  "mov"sv,  "mkv"sv,  "avi"sv,  "3gp"sv,
    "3g2"sv,  "wmv"sv,  "flv"sv,  "mpg"sv,  "mts"sv,  "mp3"sv,  "m4a"sv,  "aac"sv,  "ogg"sv,  "oga"sv,
    "wma"sv,  "amr"sv,  "jpg"sv,  "png"sv,  "gif"sv,  "jxl"sv,  "zip"sv,  "tgz"sv,  "txz"sv,  "zst"sv,
    "rar"sv,  "bz2"sv,  "lz4"sv,  "cab"sv,  "dmg"sv,  "apk"sv,  "aab"sv,  "ipa"sv,  "jar"sv,  "odt"sv,
    "ods"sv,  "odp"sv,  "webm"sv, "mpeg"sv, "m2ts"sv, "hevc"sv, "opus"sv, "flac"sv, "jpeg"sv, "webp"sv,
    "heic"sv, "heif"sv, "avif"sv, "zstd"sv, "tbz2"sv, "lzma"sv, "apks"sv, "xapk"sv, "epub"sv, "docx"sv,
    "xlsx"sv, "pptx"sv,
};

// A compressed format's first bytes: one or two byte strings at fixed offsets. A signature
// matches only a leaf that holds all of them.
struct Signature {
  std::string_view bytes;
  std::size_t at = 0;
  std::string_view more = {};
  std::size_t more_at = 0;
};

const std::array kSignatures = {
    Signature{"\x1F\x8B"sv},                          // gzip
    Signature{"\xFF\xD8\xFF"sv},                      // JPEG
    Signature{"BZh"sv},                               // bzip2
    Signature{"ID3"sv},                               // MP3 with an ID3 tag
    Signature{"\x1A\x45\xDF\xA3"sv},                  // Matroska, WebM
    Signature{"\x50\x4B\x03\x04"sv},                  // ZIP and formats built on it
    Signature{"\x28\xB5\x2F\xFD"sv},                  // zstd
    Signature{"OggS"sv},                              // Ogg
    Signature{"fLaC"sv},                              // FLAC
    Signature{"GIF87a"sv},                            // GIF
    Signature{"GIF89a"sv},                            //
    Signature{"\xFD\x37\x7A\x58\x5A\x00"sv},          // xz
    Signature{"\x37\x7A\xBC\xAF\x27\x1C"sv},          // 7z
    Signature{"\x52\x61\x72\x21\x1A\x07"sv},          // RAR
    Signature{"\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv},  // PNG
    Signature{"ftyp"sv, 4},                           // ISO base media: MP4, MOV, HEIF, AVIF
    Signature{"RIFF"sv, 0, "WEBP"sv, 8},              // WebP
};

bool has_at(std::span<const std::uint8_t> leaf, std::string_view bytes, std::size_t at) {
  return leaf.size() >= at + bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), leaf.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool starts_compressed(std::span<const std::uint8_t> leaf) {
  return std::ranges::any_of(kSignatures, [&](const Signature& s) {
    return has_at(leaf, s.bytes, s.at) && has_at(leaf, s.more, s.more_at);
  });
}

// The text after the last dot of the file name, ASCII letters lower-cased; none when the
// name has no dot or its only dot leads it.
std::string extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool compressed_extension(const std::filesystem::path& path) {
  const std::string ext = extension(path);
  return !ext.empty() && std::ranges::find(kCompressedExtensions, std::string_view(ext)) != kCompressedExtensions.end();
}

// Grows a reusable output buffer without clearing it.
std::uint8_t* reserve(std::unique_ptr<std::uint8_t[]>& buffer, std::size_t& capacity, std::size_t size) {
  if (size > capacity) {
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity = size;
  }
  return buffer.get();
}

IoError zstd_error(std::string_view what, std::size_t code) {
  return IoError::make(IoKind::Other, std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

FileCodec::FileCodec(const std::filesystem::path& path, std::uint64_t size)
    : sample_(std::min(size, kMaxSample)), state_(compressed_extension(path) ? State::Off : State::Trial) {}

bool FileCodec::wants(std::uint64_t leaf_index, std::span<const std::uint8_t> leaf) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Trial && leaf_index == 0 && starts_compressed(leaf)) state_ = State::Off;
  return state_ != State::Off;
}

void FileCodec::record(std::uint64_t raw_len, std::uint64_t wire_len) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Trial) return;
  __extension__ using Wide = unsigned __int128;
  raw_ += raw_len;
  wire_ += std::min(wire_len, raw_len);
  if (raw_ < sample_) return;
  // raw × 0.95 ≥ wire, in integers: 19 × raw ≥ 20 × wire.
  state_ = Wide{raw_} * 19 >= Wide{wire_} * 20 ? State::On : State::Off;
}

FileCodec::State FileCodec::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string_view debug_name(FileCodec::State s) {
  switch (s) {
    case FileCodec::State::Trial: return "Trial";
    case FileCodec::State::On: return "On";
    case FileCodec::State::Off: return "Off";
  }
  return {};
}

void LeafEncoder::Free::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

IoResult<LeafEncoder> LeafEncoder::make(int level) {
  std::unique_ptr<ZSTD_CCtx_s, Free> cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected(IoError::make(IoKind::Other, "could not create a zstd compression context"));
  const std::array<std::pair<ZSTD_cParameter, int>, 3> params = {{
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 0},
  }};
  for (const auto& [param, value] : params) {
    const std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(r)) return std::unexpected(zstd_error("could not configure zstd compression", r));
  }
  return LeafEncoder(std::move(cctx));
}

std::optional<std::span<const std::uint8_t>> LeafEncoder::encode(std::span<const std::uint8_t> leaf) {
  if (leaf.size() < 2) return std::nullopt;  // nothing fits in fewer bytes than the leaf
  const std::size_t room = leaf.size() - 1;
  std::uint8_t* out = reserve(out_, capacity_, room);
  const std::size_t n = ZSTD_compress2(cctx_.get(), out, room, leaf.data(), leaf.size());
  if (ZSTD_isError(n) || n == 0 || n >= leaf.size()) return std::nullopt;
  return std::span<const std::uint8_t>(out, n);
}

std::string_view to_text(DecodeError e) {
  switch (e) {
    case DecodeError::OverBound: return "compressed leaf over the bound";
    case DecodeError::NotOneFrame: return "not exactly one zstd frame";
    case DecodeError::WrongLength: return "compressed leaf does not decode to its length";
  }
  return {};
}

std::string_view debug_name(DecodeError e) {
  switch (e) {
    case DecodeError::OverBound: return "OverBound";
    case DecodeError::NotOneFrame: return "NotOneFrame";
    case DecodeError::WrongLength: return "WrongLength";
  }
  return {};
}

std::uint64_t max_wire_len(std::uint64_t leaf_len) {
  if (leaf_len > SIZE_MAX) return 0;
  const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(leaf_len));
  return ZSTD_isError(bound) ? 0 : bound;
}

void LeafDecoder::Free::operator()(ZSTD_DCtx_s* d) const { ZSTD_freeDCtx(d); }

std::expected<std::span<const std::uint8_t>, DecodeError> LeafDecoder::decode(std::span<const std::uint8_t> compressed,
                                                                              std::uint64_t leaf_len) {
  if (compressed.size() > max_wire_len(leaf_len)) return std::unexpected(DecodeError::OverBound);

  // One complete frame of compressed data (not a skippable frame), nothing after it.
  static_assert(ZSTD_MAGICNUMBER == 0xFD2FB528);
  constexpr std::array<std::uint8_t, 4> kMagic = {0x28, 0xB5, 0x2F, 0xFD};
  if (compressed.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), compressed.begin())) {
    return std::unexpected(DecodeError::NotOneFrame);
  }
  const std::size_t frame = ZSTD_findFrameCompressedSize(compressed.data(), compressed.size());
  if (ZSTD_isError(frame) || frame != compressed.size()) return std::unexpected(DecodeError::NotOneFrame);

  // The declared length first, so nothing is sized from the peer's frame.
  const unsigned long long content = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content != leaf_len) {
    return std::unexpected(DecodeError::WrongLength);
  }

  if (!dctx_) {
    dctx_.reset(ZSTD_createDCtx());
    if (!dctx_) throw std::bad_alloc();
  }
  const auto len = static_cast<std::size_t>(leaf_len);
  std::uint8_t* out = reserve(out_, capacity_, len);
  const std::size_t n = ZSTD_decompressDCtx(dctx_.get(), out, len, compressed.data(), compressed.size());
  if (ZSTD_isError(n) || n != len) return std::unexpected(DecodeError::WrongLength);
  return std::span<const std::uint8_t>(out, len);
}

std::size_t LeafDecoder::footprint() const { return (dctx_ ? ZSTD_sizeof_DCtx(dctx_.get()) : 0) + capacity_; }

}  // namespace kivo::engine
