#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/engine/compression.hpp"
#include "testing/leaf_data.hpp"

namespace kivo::engine {
namespace compression_test {

using Bytes = std::vector<std::uint8_t>;
using State = FileCodec::State;
using testing::random_leaf;
using testing::text_leaf;

constexpr std::size_t kLeaf = 262144;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One zstd frame of the data, with or without its content size in the header.
Bytes frame(const Bytes& data, bool content_size = true, int level = 1) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The frame with its 4-byte content size field rewritten.
Bytes claiming(Bytes f, std::uint32_t content_size) {
  const std::uint8_t fhd = f.at(4);
  EXPECT_EQ(fhd >> 6, 2) << "the frame's content size is not a 4-byte field";
  EXPECT_EQ(fhd & 3, 0) << "the frame names a dictionary";
  const std::size_t at = 5 + ((fhd & 0x20) != 0 ? 0 : 1);
  for (int i = 0; i < 4; ++i) f.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(content_size >> (8 * i));
  return f;
}

TEST(FileCodecNew, ExtensionTable) {
  struct Case {
    std::string path;
    State state;
  };
  const std::vector<Case> cases = {
      {"/home/u/photo.JPG", State::Off},
      {"IMG_0001.heic", State::Off},
      {"backup.tar.gz", State::Off},
      {"report.Docx", State::Off},
      {"clip.m2ts", State::Off},
      {"song.3g2", State::Off},
      {".hidden.mp4", State::Off},
      {"notes.txt", State::Trial},
      {"archive", State::Trial},
      {".gz", State::Trial},  // a hidden file's name, not an extension
      {"trailing.", State::Trial},
      {"photo.jpg.txt", State::Trial},
      {"/data/movies.zip/list", State::Trial},  // the folder's name does not count
      {"x.jpeg2", State::Trial},
      {"odd.\xff\xfe", State::Trial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileCodec(c.path, 1 << 20).state(), c.state) << c.path;
  }
}

TEST(FileCodecWants, SignaturesOfTheFirstLeaf) {
  struct Case {
    std::string name;
    Bytes start;  // exactly the signature's minimum length
  };
  const Bytes z4(4, 0);
  const std::vector<Case> cases = {
      {"gzip", {0x1F, 0x8B}},
      {"JPEG", {0xFF, 0xD8, 0xFF}},
      {"bzip2", bytes("BZh")},
      {"ID3", bytes("ID3")},
      {"Matroska", {0x1A, 0x45, 0xDF, 0xA3}},
      {"ZIP", {0x50, 0x4B, 0x03, 0x04}},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}},
      {"Ogg", bytes("OggS")},
      {"FLAC", bytes("fLaC")},
      {"GIF87a", bytes("GIF87a")},
      {"GIF89a", bytes("GIF89a")},
      {"xz", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}},
      {"7z", {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}},
      {"RAR", {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}},
      {"PNG", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}},
      {"ISO base media", cat({0x00, 0x00, 0x00, 0x18}, bytes("ftyp"))},
      {"WebP", cat(cat(bytes("RIFF"), z4), bytes("WEBP"))},
  };
  for (const auto& c : cases) {
    {
      FileCodec codec("data", 1 << 20);
      EXPECT_FALSE(codec.wants(0, cat(c.start, text_leaf(100)))) << c.name;
      EXPECT_EQ(codec.state(), State::Off) << c.name;
      EXPECT_FALSE(codec.wants(1, text_leaf(100))) << c.name;
    }
    {
      FileCodec codec("data", 1 << 20);
      EXPECT_FALSE(codec.wants(0, c.start)) << c.name << " alone";
    }
    {
      // One byte short of the signature's length, or its last byte changed.
      FileCodec short_codec("data", 1 << 20);
      EXPECT_TRUE(short_codec.wants(0, std::span(c.start).first(c.start.size() - 1))) << c.name << " short";
      EXPECT_EQ(short_codec.state(), State::Trial) << c.name;
      Bytes changed = c.start;
      changed.back() ^= 0x01;
      FileCodec changed_codec("data", 1 << 20);
      EXPECT_TRUE(changed_codec.wants(0, changed)) << c.name << " changed";
    }
    {
      // Only the file's first leaf is looked at.
      FileCodec codec("data", 1 << 20);
      EXPECT_TRUE(codec.wants(1, c.start)) << c.name << " later leaf";
      EXPECT_EQ(codec.state(), State::Trial) << c.name;
    }
  }
  // A RIFF file that is not WebP (a WAVE file) stays on trial.
  FileCodec wave("sound", 1 << 20);
  EXPECT_TRUE(wave.wants(0, cat(cat(bytes("RIFF"), z4), bytes("WAVE"))));
  EXPECT_EQ(wave.state(), State::Trial);
}

TEST(FileCodecWants, DecidedStatesSkipTheSignatures) {
  FileCodec on("t", 1000);
  on.record(1000, 100);
  ASSERT_EQ(on.state(), State::On);
  EXPECT_TRUE(on.wants(0, Bytes{0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(on.state(), State::On);

  FileCodec off("photo.jpg", 1000);
  EXPECT_FALSE(off.wants(0, text_leaf(100)));
  EXPECT_FALSE(off.wants(3, text_leaf(100)));
}

TEST(FileCodecRecord, TrialDecision) {
  struct Leaf {
    std::uint64_t raw;
    std::uint64_t wire;
  };
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<Leaf> leaves;
    std::vector<State> after;  // the state after each leaf
  };
  const std::vector<Case> cases = {
      {"saves 4 %", 1000, {{1000, 960}}, {State::Off}},
      {"saves 5 %", 1000, {{1000, 950}}, {State::On}},
      {"100 KiB samples all of it", 102400, {{65536, 100}, {36864, 100}}, {State::Trial, State::On}},
      {"10 MiB samples 512 KiB",
       10 << 20,
       {{262144, 1000}, {262143, 1000}, {1, 1}},
       {State::Trial, State::Trial, State::On}},
      {"a raw leaf counts its raw size", 1000, {{500, 9999}, {500, 0}}, {State::Trial, State::On}},
      {"decided for good", 1000, {{1000, 1000}, {1000, 0}, {100000, 0}}, {State::Off, State::Off, State::Off}},
      {"an empty file decides at once", 0, {{0, 0}}, {State::On}},
  };
  for (const auto& c : cases) {
    FileCodec codec("f.txt", c.size);
    EXPECT_EQ(codec.sample(), std::min<std::uint64_t>(c.size, FileCodec::kMaxSample)) << c.name;
    for (std::size_t i = 0; i < c.leaves.size(); ++i) {
      codec.record(c.leaves[i].raw, c.leaves[i].wire);
      EXPECT_EQ(codec.state(), c.after[i]) << c.name << ", leaf " << i + 1;
    }
  }
  // A file that is off from its name is never put on trial.
  FileCodec jpg("p.jpg", 1000);
  jpg.record(1000, 10);
  EXPECT_EQ(jpg.state(), State::Off);
}

TEST(LeafEncoder, OneSmallerFrameWithContentSizeAndNoChecksum) {
  auto enc = LeafEncoder::make(1);
  ASSERT_TRUE(enc.has_value()) << enc.error().text();
  EXPECT_EQ(enc->debug(), "LeafEncoder");
  LeafDecoder dec;
  for (const std::size_t len : {kLeaf, std::size_t{1000}, kLeaf, std::size_t{2}}) {
    const Bytes leaf = text_leaf(len, len);
    const auto out = enc->encode(leaf);
    if (len == 2) {
      EXPECT_FALSE(out.has_value());  // no frame fits in one byte
      continue;
    }
    ASSERT_TRUE(out.has_value()) << len;
    const Bytes f(out->begin(), out->end());
    EXPECT_LT(f.size(), leaf.size());
    EXPECT_EQ(ZSTD_findFrameCompressedSize(f.data(), f.size()), f.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(f.data(), f.size()), len);
    EXPECT_EQ(f.at(4) & 0x04, 0) << "checksum flag set";
    const auto back = dec.decode(f, len);
    ASSERT_TRUE(back.has_value()) << to_text(back.error());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), leaf.begin(), leaf.end())) << len;
  }
}

TEST(LeafEncoder, LeavesThatDoNotShrinkStayRaw) {
  auto enc = LeafEncoder::make(1);
  ASSERT_TRUE(enc.has_value());
  EXPECT_FALSE(enc->encode(random_leaf(kLeaf)).has_value());
  EXPECT_FALSE(enc->encode(random_leaf(100)).has_value());
  EXPECT_FALSE(enc->encode(Bytes{}).has_value());
  EXPECT_FALSE(enc->encode(Bytes{'a'}).has_value());
  // The encoder still works after a failed leaf.
  EXPECT_TRUE(enc->encode(text_leaf(kLeaf)).has_value());
}

TEST(LeafEncoder, UsesItsLevel) {
  const Bytes leaf = text_leaf(kLeaf);
  std::vector<std::size_t> sizes;
  for (const int level : {-7, 1, 19}) {
    auto enc = LeafEncoder::make(level);
    ASSERT_TRUE(enc.has_value()) << level;
    const auto out = enc->encode(leaf);
    ASSERT_TRUE(out.has_value()) << level;
    sizes.push_back(out->size());
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
}

TEST(LeafDecoder, HostileLeavesAreRefused) {
  const Bytes leaf = text_leaf(kLeaf);
  const Bytes good = frame(leaf);
  const Bytes half = frame(text_leaf(kLeaf / 2));
  const std::uint64_t bound = max_wire_len(kLeaf);
  ASSERT_EQ(bound, ZSTD_compressBound(kLeaf));

  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4};
  Bytes wrong_magic = good;
  wrong_magic[0] ^= 0x01;
  Bytes long_junk = cat(good, Bytes(bound - good.size() + 1, 0));

  struct Case {
    std::string name;
    Bytes input;
    std::uint64_t leaf_len;
    DecodeError error;
    bool decompressed = false;  // passes the checks of the header and reaches zstd
  };
  const std::vector<Case> cases = {
      {"one byte over the bound", long_junk, kLeaf, DecodeError::OverBound},
      {"over the bound of a shorter leaf", good, 100, DecodeError::OverBound},
      {"empty", {}, kLeaf, DecodeError::NotOneFrame},
      {"three bytes", Bytes(good.begin(), good.begin() + 3), kLeaf, DecodeError::NotOneFrame},
      {"truncated", Bytes(good.begin(), good.end() - 1), kLeaf, DecodeError::NotOneFrame},
      {"header only", Bytes(good.begin(), good.begin() + 9), kLeaf, DecodeError::NotOneFrame},
      {"trailing byte", cat(good, {0}), kLeaf, DecodeError::NotOneFrame},
      {"two frames", cat(half, half), kLeaf, DecodeError::NotOneFrame},
      {"junk at the bound", Bytes(bound, 0x5A), kLeaf, DecodeError::NotOneFrame},
      {"random bytes", random_leaf(5000), kLeaf, DecodeError::NotOneFrame},
      {"wrong magic", wrong_magic, kLeaf, DecodeError::NotOneFrame},
      {"skippable frame", skippable, kLeaf, DecodeError::NotOneFrame},
      {"skippable frame for an empty leaf", skippable, 0, DecodeError::NotOneFrame},
      {"no content size", frame(leaf, false), kLeaf, DecodeError::WrongLength},
      {"content size one short", good, kLeaf + 1, DecodeError::WrongLength},
      {"content size one over", good, kLeaf - 1, DecodeError::WrongLength},
      {"declares more, decodes less", claiming(frame(Bytes(kLeaf / 2, 0)), kLeaf), kLeaf, DecodeError::WrongLength,
       true},
      {"bomb declaring 64 MiB", frame(Bytes(64 << 20, 0)), kLeaf, DecodeError::WrongLength},
      {"bomb declaring its leaf", claiming(frame(Bytes(64 << 20, 0)), kLeaf), kLeaf, DecodeError::WrongLength, true},
  };

  // What a decoder holds after one honest leaf of this length.
  LeafDecoder honest;
  ASSERT_TRUE(honest.decode(good, kLeaf).has_value());
  const std::size_t footprint = honest.footprint();

  for (const auto& c : cases) {
    LeafDecoder dec;
    const auto out = dec.decode(c.input, c.leaf_len);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name << ": " << debug_name(out.error());
    EXPECT_LE(dec.footprint(), footprint) << c.name;
    if (!c.decompressed) {
      EXPECT_EQ(dec.footprint(), 0u) << c.name << ": allocated before the header was checked";
    }
    // The same decoder reads an honest leaf afterwards, and refuses the same input again.
    const auto next = dec.decode(good, kLeaf);
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_TRUE(std::equal(next->begin(), next->end(), leaf.begin(), leaf.end())) << c.name;
    const auto again = dec.decode(c.input, c.leaf_len);
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error(), c.error) << c.name;
  }
}

TEST(LeafDecoder, EdgeLengths) {
  LeafDecoder dec;
  EXPECT_EQ(dec.debug(), "LeafDecoder");
  // An empty frame for an empty leaf is one frame of the right length.
  const auto empty = dec.decode(frame({}), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A frame right at the bound is read; raw blocks make a frame larger than its data.
  const Bytes noise = random_leaf(1000);
  const Bytes raw_frame = frame(noise);
  ASSERT_GT(raw_frame.size(), noise.size());
  ASSERT_LE(raw_frame.size(), max_wire_len(noise.size()));
  const auto back = dec.decode(raw_frame, noise.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), noise.begin(), noise.end()));
  // A later, shorter leaf reuses the buffer and comes back at its own length.
  const Bytes small = text_leaf(300);
  const auto s = dec.decode(frame(small), small.size());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), small.size());
  EXPECT_EQ(max_wire_len(0), ZSTD_compressBound(0));
}

TEST(DecodeError, Texts) {
  EXPECT_EQ(to_text(DecodeError::OverBound), "compressed leaf over the bound");
  EXPECT_EQ(to_text(DecodeError::NotOneFrame), "not exactly one zstd frame");
  EXPECT_EQ(to_text(DecodeError::WrongLength), "compressed leaf does not decode to its length");
}

}  // namespace compression_test
}  // namespace kivo::engine
