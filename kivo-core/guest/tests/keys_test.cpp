/*
 * Checks key derivation, request tags and sealed messages against results computed apart from the
 * code under test: b3sum for the derived keys and keyed hashes, libsodium for the seals. Fixed
 * link keys and batch ids make the derived keys repeatable, and the associated data is spelled out
 * by hand, sealed with libsodium, and then handed to the opening functions. Refusal tests start
 * from a message or tag that is accepted, change something about it and expect no result; the
 * in-place ones also expect the text region to be zeroed. The b3sum comparisons skip when that
 * tool is absent, while the other tests run without it.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo-core/guest/keys.hpp"
#include "kivo-core/guest/seal.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-proto/debug.hpp"
#include "testing/b3sum.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::guest {
namespace keys_test {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

// Bytes count up 0, 1, 2 and so on, so a shifted or swapped byte changes what is derived. Repeated
// calls give the same key, which lets separate `derive` calls be compared.
GuestKey link_key() {
  GuestKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Sixteen bytes counting up from `first`: the default gives a0 to af. `batch_id(0xb0)` gives b0 to
// bf, which shares no byte with the default and serves as the other batch.
GuestBatchId batch_id(std::uint8_t first = 0xa0) {
  GuestBatchId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Takes two digits at a time, so "ff01" gives 255 and 1. A single digit left at the end is
// dropped, and a pair that does not begin as a hex number makes `std::stoi` throw.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return hex_prefix(b, b.size()); }

// The associated data written out byte by byte, apart from the code under test.
Bytes hand_aad(const GuestBatchId& batch, std::array<std::uint8_t, 4> file, std::array<std::uint8_t, 8> chunk,
               std::uint8_t last) {
  // 13 bytes of label, 16 of batch id, 4 of file index, 8 of chunk index and 1 flag make 42.
  // Callers pass the two indexes as big-endian bytes, so a byte order slip in the code under test
  // shows up as a message that does not open.
  Bytes out = bytes_of("kivo/guest/v1");
  append(out, batch.bytes);
  append(out, file);
  append(out, chunk);
  out.push_back(last);
  return out;
}

// The file index field of a manifest, which belongs to no single file.
constexpr std::array<std::uint8_t, 4> kAllOnes4 = {0xff, 0xff, 0xff, 0xff};
// The chunk index field of a file's root, the seal that carries the file's hash.
constexpr std::array<std::uint8_t, 8> kAllOnes8 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::array<std::uint8_t, 8> kZero8 = {};

// nonce ‖ ciphertext ‖ tag sealed by libsodium itself, with a chosen nonce.
Bytes sodium_seal(const Key& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                  std::uint8_t nonce_fill = 0x37) {
  // `sodium_init` gives 0 the first time, 1 when it has already run and -1 on failure, so calling
  // it for each seal is fine.
  EXPECT_GE(sodium_init(), 0);
  // Fills the nonce first; the resize keeps those 24 bytes and adds room for the ciphertext and
  // the 16-byte tag. A plaintext of 3 bytes makes a message of 43.
  Bytes out(24, nonce_fill);
  out.resize(24 + plain.size() + 16);
  unsigned long long len = 0;
  // The nonce is read from the front of the same buffer the ciphertext is written into, 24 bytes
  // further on, so the two do not overlap. The null argument is the secret nonce, which this
  // construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &len, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, out.data(), key.data());
  EXPECT_EQ(len, plain.size() + 16);
  return out;
}

// The three keys, the request tag and the answer check equal what b3sum computes over the
// layouts written out here, so a wrong context, byte order or layout cannot hide.
TEST(BatchKeys, DerivedKeysMatchB3sum) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); cannot compare";
  TempDir dir;
  const GuestKey key = link_key();
  // The key material is the 32-byte link key followed by the 16-byte batch id. The order is part
  // of the derivation: swapped, the same 48 bytes would give other keys.
  Bytes material(key.bytes.begin(), key.bytes.end());
  append(material, batch_id().bytes);
  ASSERT_EQ(material.size(), 48u);
  testing::write_file(dir / "material", material);

  const BatchKeys keys = BatchKeys::derive(link_key(), batch_id());
  const struct {
    const char* context;
    // Refers into `keys`, which must therefore outlive the table.
    const Key& key;
  } cases[] = {{"kivo guest v1 session", keys.session},
               {"kivo guest v1 manifest", keys.manifest},
               {"kivo guest v1 auth", keys.auth}};
  for (const auto& c : cases) {
    // The context strings contain spaces, so the single quotes keep each one a single argument on
    // the command line.
    auto expect = testing::b3sum_hex(dir / "material", fmt::format("--derive-key '{}'", c.context));
    // Stops here when b3sum gave no output, since the next line dereferences the result.
    ASSERT_TRUE(expect) << c.context;
    EXPECT_EQ(hex(c.key), *expect) << c.context;
  }
  EXPECT_NE(keys.session, keys.manifest);
  EXPECT_NE(keys.manifest, keys.auth);
  // Another batch of the same link has other keys.
  EXPECT_NE(BatchKeys::derive(link_key(), batch_id(0xb0)).session, keys.session);
}

TEST(BatchKeys, RequestTagAndAnswerCheckMatchB3sumOverTheExactLayouts) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); cannot compare";
  TempDir dir;
  const BatchKeys keys = BatchKeys::derive(link_key(), batch_id());
  // With `--keyed`, b3sum reads its 32 raw key bytes from standard input, so the key goes into a
  // file of its own that is redirected in.
  testing::write_file(dir / "auth", keys.auth);
  auto keyed = [&](const Bytes& layout) {
    testing::write_file(dir / "layout", layout);
    return testing::b3sum_hex(dir / "layout", "--keyed < " + (dir / "auth").string());
  };
  // A request's body enters the tag as its unkeyed BLAKE3 hash, in raw bytes. When b3sum fails
  // this gives an empty vector, which the caller's check for 32 bytes catches.
  auto plain = [&](const Bytes& body) {
    testing::write_file(dir / "body", body);
    auto h = testing::b3sum_hex(dir / "body");
    return h ? unhex(*h) : Bytes{};
  };

  const std::string chunk_path = "/g/" + GuestToken{}.to_base64() + "/batches/" + batch_id().to_base64() +
                                 "/files/2/chunks/17";
  // `counter_bytes` is `counter` written out by hand in big-endian order: 0x0102030405060708 is 1,
  // 2, up to 8. Little-endian code would start with 8 and give another tag.
  const struct {
    std::string method;
    std::string path;
    std::uint64_t counter;
    std::array<std::uint8_t, 8> counter_bytes;
    Bytes body;
  } requests[] = {
      {"GET", "/g/t/batches/" + batch_id().to_base64(), 1, {0, 0, 0, 0, 0, 0, 0, 1}, {}},
      {"PUT", chunk_path, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}, testing::pattern(5000)},
      {"POST", "/g/t/batches", 0xfffffffffffffffe, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
       bytes_of(R"({"batch_id":"x","manifest":"y"})")},
  };
  for (const auto& r : requests) {
    // Method, path, counter and body hash follow one another with no separator. For the POST row
    // that is 4 + 12 + 8 + 32 = 56 bytes.
    Bytes layout = bytes_of(r.method);
    append(layout, r.path);
    append(layout, r.counter_bytes);
    // The GET row has no body, yet it still adds 32 bytes, the hash of empty input.
    const Bytes body_hash = plain(r.body);
    ASSERT_EQ(body_hash.size(), 32u);
    append(layout, body_hash);
    auto expect = keyed(layout);
    ASSERT_TRUE(expect) << r.path;
    const Hash tag = keys.request_tag(r.method, r.path, r.counter, r.body);
    EXPECT_EQ(hex(tag.bytes), *expect) << r.method << " " << r.path;
    EXPECT_TRUE(keys.verify_request(r.method, r.path, r.counter, r.body, tag.bytes));
  }

  const struct {
    std::uint64_t counter;
    std::array<std::uint8_t, 8> counter_bytes;
    Bytes body;
  } answers[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 1}, {}},  // covers "resp" and the counter only
      {0x0a0b0c0d0e0f1011, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11}, bytes_of(R"({"state":"verifying"})")},
  };
  for (const auto& a : answers) {
    // Unlike a request, an answer is covered by its raw body and not by a hash of it. An empty
    // body leaves 4 + 8 = 12 bytes; the second row's 21-byte body makes 33.
    Bytes layout = bytes_of("resp");
    append(layout, a.counter_bytes);
    append(layout, a.body);
    auto expect = keyed(layout);
    ASSERT_TRUE(expect);
    EXPECT_EQ(hex(keys.response_mac(a.counter, a.body).bytes), *expect) << a.counter;
  }
}

TEST(SealAad, HasTheLayoutOfEachMessage) {
  const GuestBatchId id = batch_id();
  Bytes manifest = bytes_of("kivo/guest/v1");
  append(manifest, id.bytes);
  // The adjacent literals join into 26 digits, or 13 bytes: file index, chunk index, last flag.
  // With the label and the id that makes 42.
  append(manifest, unhex("ffffffff" "0000000000000000" "01"));
  ASSERT_EQ(manifest.size(), 42u);
  // Also pins `kManifestFile` to the value whose four bytes are all ff.
  const Aad got = seal::aad(id, kManifestFile, 0, true);
  EXPECT_EQ(Bytes(got.begin(), got.end()), manifest);

  // The twelve index bytes all differ, so a swap within a field or between the two fields cannot
  // go unnoticed.
  const Aad chunk = seal::aad(id, 0x01020304, 0x05060708090a0b0c, false);
  EXPECT_EQ(Bytes(chunk.begin(), chunk.end()),
            hand_aad(id, {1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11, 12}, 0));
  // Pins `kRootChunk` to eight ff bytes, with the last flag set.
  const Aad root = seal::aad(id, 7, kRootChunk, true);
  EXPECT_EQ(Bytes(root.begin(), root.end()), hand_aad(id, {0, 0, 0, 7}, kAllOnes8, 1));
}

TEST(Seal, OpensWhatLibsodiumSealed) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Bytes manifest = bytes_of(R"({"device":"Mac","files":[{"name":"a.txt","size":3}]})");
  const Bytes chunk = testing::pattern(70000);
  Hash file_hash;
  // Counts down from 200 to 169, so a hash returned with its bytes out of order would not compare
  // equal.
  for (std::size_t i = 0; i < file_hash.bytes.size(); ++i) file_hash.bytes[i] = static_cast<std::uint8_t>(200 - i);

  // The manifest is sealed under its own key; chunks and roots below share the session key and are
  // told apart by their associated data.
  auto m = keys.open_manifest(id, sodium_seal(keys.manifest, hand_aad(id, kAllOnes4, kZero8, 1), manifest));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, manifest);

  auto c = keys.open_chunk(id, 3, 9, false,
                           sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 3}, {0, 0, 0, 0, 0, 0, 0, 9}, 0), chunk));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, chunk);

  // A root's plaintext is the 32 bytes of the file's hash, which `open_root` hands back as a
  // `Hash`.
  auto r = keys.open_root(id, 3, sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 3}, kAllOnes8, 1), file_hash.bytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, file_hash);

  // An empty plaintext seals to exactly 40 bytes and opens; one byte less gives none.
  const Bytes empty_seal = sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 0}, kZero8, 1), {});
  ASSERT_EQ(empty_seal.size(), 40u);
  auto e = keys.open_chunk(id, 0, 0, true, empty_seal);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  // 39 bytes cannot hold a 24-byte nonce and a 16-byte tag, so there is nothing to authenticate.
  EXPECT_FALSE(keys.open_chunk(id, 0, 0, true, std::span(empty_seal).first(39)));
}

// Opened in place, a chunk is the plaintext where its ciphertext was; one that does not
// open releases nothing of it.
TEST(Seal, OpensAChunkInItsOwnBufferAndLeavesARefusedOneUntouched) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Bytes chunk = testing::pattern(70000, 3);
  const Bytes sealed = sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, 1), chunk);

  Bytes buffer = sealed;
  const auto plain = keys.open_chunk_in_place(id, 1, 2, true, buffer);
  ASSERT_TRUE(plain);
  // The result is a view into `buffer`, starting right after the nonce, so it is usable only while
  // the buffer lives and stays unchanged.
  EXPECT_EQ(plain->data(), buffer.data() + kNonceLen);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), chunk);

  // Each row is the chunk index and last flag to open with and the byte to flip, where `SIZE_MAX`
  // means none. The first two rows present an intact message with the wrong associated data; the
  // others use the right data and damage the text (byte 30 is text byte 6), the tag and the nonce.
  for (const auto& [chunk_index, last, flip] : std::vector<std::tuple<std::uint64_t, bool, std::size_t>>{
           {2, false, SIZE_MAX}, {3, true, SIZE_MAX}, {2, true, 30}, {2, true, sealed.size() - 1}, {2, true, 0}}) {
    Bytes damaged = sealed;
    if (flip != SIZE_MAX) damaged[flip] ^= 1;
    EXPECT_FALSE(keys.open_chunk_in_place(id, 1, chunk_index, last, damaged)) << chunk_index << last << flip;
    // Looks at the text region alone, leaving out the nonce in front and the tag behind.
    const Bytes text(damaged.begin() + kNonceLen, damaged.end() - kTagLen);
    EXPECT_EQ(text, Bytes(chunk.size(), 0)) << "a refused chunk's text was not cleared";
  }
  Bytes shorter(39, 0);
  EXPECT_FALSE(keys.open_chunk_in_place(id, 1, 2, true, shorter));
  Bytes empty = sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 0}, kZero8, 1), {});
  // Success with no text is an engaged optional holding an empty view, so callers must test the
  // optional and not the length to learn whether a chunk opened.
  const auto none = keys.open_chunk_in_place(id, 0, 0, true, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Handed a message piece by piece as it arrives, the opener gives what libsodium sealed,
// in place, however the pieces fall: a byte at a time, pieces that end inside the nonce,
// a block of the text or the tag, the whole at once, or nothing before `finish`.
TEST(SealOpener, OpensAMessageInPlaceHoweverItsPiecesFall) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Aad aad = seal::aad(id, 2, 5, false);
  // The cipher works in blocks of 64 bytes: 63 stops inside the first, 64 fills it and 65 spills
  // one byte into a second.
  for (const std::size_t length : {0, 1, 63, 64, 65, 1000, 70000}) {
    const Bytes plain = testing::pattern(length, 5);
    const Bytes sealed = sodium_seal(keys.session, aad, plain);
    // A piece of 0 stands for handing over nothing before `finish`. 23 stops one byte short of the
    // nonce's end, and 7 crosses that end with its fourth piece, at byte 28.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{23}, std::size_t{40},
                                    std::size_t{64}, std::size_t{100}, std::size_t{4099}, sealed.size()}) {
      Bytes buffer = sealed;
      seal::Opener opener(keys.session, aad);
      // The check on `piece` is needed because with 0 the position would not advance and the loop
      // would not end.
      for (std::size_t at = 0; piece > 0 && at < buffer.size();) {
        at = std::min(buffer.size(), at + piece);
        // `arrived` takes the whole prefix received so far, not just the new piece. For 65 bytes
        // of text (105 sealed) and pieces of 40 it sees 40, 80 and then 105 bytes.
        opener.arrived(std::span(buffer).first(at));
      }
      const auto got = opener.finish(buffer);
      ASSERT_TRUE(got) << length << " bytes in pieces of " << piece;
      EXPECT_EQ(got->data(), buffer.data() + kNonceLen);
      EXPECT_EQ(Bytes(got->begin(), got->end()), plain) << length << " bytes in pieces of " << piece;
    }
  }
}

// What `open_in_place` refuses the opener refuses too, and releases nothing: the text it
// decrypted while the message arrived is cleared.
TEST(SealOpener, RefusesWhatOpenInPlaceRefusesAndClearsWhatItDecrypted) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Aad aad = seal::aad(id, 1, 4, true);
  const Bytes plain = testing::pattern(5000, 9);
  const Bytes sealed = sodium_seal(keys.session, aad, plain);
  // Works on a copy, so damage done for one case does not reach the others.
  const auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  // Kept in a variable because the table below holds a reference to its session key.
  const BatchKeys other = BatchKeys::derive(link_key(), batch_id(0xb0));
  const struct {
    const char* name;
    Bytes message;
    Aad aad;
    const Key& key;
  } cases[] = {
      {"another chunk index", sealed, seal::aad(id, 1, 5, true), keys.session},
      {"the other last flag", sealed, seal::aad(id, 1, 4, false), keys.session},
      {"another batch's key", sealed, aad, other.session},
      {"a nonce bit flipped", flipped(3), aad, keys.session},
      {"an early text bit flipped", flipped(kNonceLen + 10), aad, keys.session},
      {"a text bit in the last block flipped", flipped(sealed.size() - kTagLen - 1), aad, keys.session},
      {"a tag bit flipped", flipped(sealed.size() - 1), aad, keys.session},
      {"the last byte cut", Bytes(sealed.begin(), sealed.end() - 1), aad, keys.session},
      {"39 bytes", Bytes(sealed.begin(), sealed.begin() + 39), aad, keys.session},
  };
  for (const auto& c : cases) {
    // Both ways of opening get a fresh copy, since each may overwrite the buffer it works on.
    Bytes in_place = c.message;
    EXPECT_FALSE(seal::open_in_place(c.key, c.aad, in_place)) << c.name;
    Bytes buffer = c.message;
    seal::Opener opener(c.key, c.aad);
    // The full message is 5040 bytes, so it arrives in six calls ending at 1000, 2000, up to 5000,
    // and 5040. The tag is complete only with the last of them.
    for (std::size_t at = 0; at < buffer.size();) {
      at = std::min(buffer.size(), at + 1000);
      opener.arrived(std::span(buffer).first(at));
    }
    EXPECT_FALSE(opener.finish(buffer)) << c.name;
    // The 39-byte case has no text region: it would run from offset 24 to offset 23, an invalid
    // iterator range.
    if (buffer.size() >= kSealOverhead) {
      const Bytes text(buffer.begin() + kNonceLen, buffer.end() - kTagLen);
      EXPECT_EQ(text, Bytes(text.size(), 0)) << c.name << ": the text was not cleared";
    }
  }
}

// A chunk's body reader hashes the sealed bytes for the request tag before it opens them
// where they lie, the bytes after the last piece it was handed included.
TEST(ChunkReader, HashesTheSealedBodyForTheTagAndOpensItInPlace) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Bytes plain = testing::pattern(70000, 4);
  const Bytes sealed = sodium_seal(keys.session, hand_aad(id, {0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, 1), plain);
  const std::string path = "/g/token/batches/id/files/1/chunks/2";
  // The tag is made over the sealed body, so a request can be checked before its chunk is
  // decrypted.
  const Hash tag = keys.request_tag("PUT", path, 7, sealed);
  // Covers a reader that was handed nothing, one handed 30000 of the 70040 bytes, and one handed
  // the whole body. In the first two `body_hash` has to take in the rest from the buffer itself.
  for (const std::size_t handed : {std::size_t{0}, std::size_t{30000}, sealed.size()}) {
    Bytes buffer = sealed;
    ChunkReader reader(keys.session, seal::aad(id, 1, 2, true));
    if (handed > 0) reader.arrived(std::span(buffer).first(handed / 2));
    if (handed > 0) reader.arrived(std::span(buffer).first(handed));
    // Must come before `open`, which replaces the ciphertext in this buffer with plaintext.
    const Hash body_hash = reader.body_hash(buffer);
    EXPECT_EQ(body_hash, blake3::hash(sealed)) << handed;
    // Takes the finished hash in place of the body. This agrees with `request_tag` because the tag
    // covers the body's hash and not the body itself.
    EXPECT_TRUE(keys.verify_request_hashed("PUT", path, 7, body_hash, tag.bytes)) << handed;
    EXPECT_FALSE(keys.verify_request_hashed("PUT", path, 8, body_hash, tag.bytes)) << handed;
    const auto got = reader.open(buffer);
    ASSERT_TRUE(got) << handed;
    EXPECT_EQ(Bytes(got->begin(), got->end()), plain) << handed;
  }
}

TEST(Seal, RefusesWhatDoesNotMatchItsKeyAadOrLength) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  const Bytes plain = testing::pattern(1000);
  Hash file_hash;
  file_hash.bytes.fill(0x99);
  const Bytes root_bytes(file_hash.bytes.begin(), file_hash.bytes.end());

  // These two seals differ in the last flag and the nonce. Both are opened correctly first, so the
  // refusals below come from the changed input and not from a bad seal.
  const Bytes chunk_last0 = *seal::seal(keys.session, seal::aad(id, 1, 4, false), plain);
  const Bytes chunk_last1 = *seal::seal(keys.session, seal::aad(id, 1, 4, true), plain);
  ASSERT_TRUE(keys.open_chunk(id, 1, 4, false, chunk_last0));
  ASSERT_TRUE(keys.open_chunk(id, 1, 4, true, chunk_last1));
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };

  // The attempts run while the table is being built; the loop after it just reads their results.
  const struct {
    const char* name;
    std::optional<Bytes> got;
  } chunks[] = {
      {"sealed with last 0, opened with last 1", keys.open_chunk(id, 1, 4, true, chunk_last0)},
      {"sealed with last 1, opened with last 0", keys.open_chunk(id, 1, 4, false, chunk_last1)},
      {"another chunk index", keys.open_chunk(id, 1, 5, false, chunk_last0)},
      {"another file index", keys.open_chunk(id, 2, 4, false, chunk_last0)},
      {"another batch id", keys.open_chunk(batch_id(0xb0), 1, 4, false, chunk_last0)},
      {"another batch's keys", BatchKeys::derive(link_key(), batch_id(0xb0)).open_chunk(id, 1, 4, false, chunk_last0)},
      {"a nonce bit flipped", keys.open_chunk(id, 1, 4, false, flipped(chunk_last0, 0))},
      {"a ciphertext bit flipped", keys.open_chunk(id, 1, 4, false, flipped(chunk_last0, 24 + 500))},
      {"a tag bit flipped", keys.open_chunk(id, 1, 4, false, flipped(chunk_last0, chunk_last0.size() - 1))},
      {"the last byte cut", keys.open_chunk(id, 1, 4, false, Bytes(chunk_last0.begin(), chunk_last0.end() - 1))},
      {"39 bytes", keys.open_chunk(id, 1, 4, false, Bytes(39, 0))},
      {"nothing", keys.open_chunk(id, 1, 4, false, Bytes{})},
      {"a chunk opened as the manifest", keys.open_manifest(id, chunk_last1)},
      {"a manifest sealed under the session key",
       keys.open_manifest(id, *seal::seal(keys.session, seal::aad(id, kManifestFile, 0, true), plain))},
  };
  for (const auto& c : chunks) EXPECT_FALSE(c.got) << c.name;

  // Sealed with the right key and associated data, these authenticate, which leaves the
  // plaintext's length as the reason to refuse them. A root must be exactly 32 bytes.
  const Bytes short_root(31, 7);
  const Bytes long_root(33, 7);
  const struct {
    const char* name;
    Bytes sealed;
  } roots[] = {
      {"under the manifest key", *seal::seal(keys.manifest, seal::aad(id, 1, kRootChunk, true), root_bytes)},
      {"with chunk index 0", *seal::seal(keys.session, seal::aad(id, 1, 0, true), root_bytes)},
      {"with last 0", *seal::seal(keys.session, seal::aad(id, 1, kRootChunk, false), root_bytes)},
      {"of another file", *seal::seal(keys.session, seal::aad(id, 2, kRootChunk, true), root_bytes)},
      {"of 31 bytes", *seal::seal(keys.session, seal::aad(id, 1, kRootChunk, true), short_root)},
      {"of 33 bytes", *seal::seal(keys.session, seal::aad(id, 1, kRootChunk, true), long_root)},
  };
  for (const auto& r : roots) EXPECT_FALSE(keys.open_root(id, 1, r.sealed)) << r.name;
  // The counterpart to the refusals: the same 32 bytes under the right key, index and flag do
  // open.
  EXPECT_EQ(keys.open_root(id, 1, *seal::seal(keys.session, seal::aad(id, 1, kRootChunk, true), root_bytes)),
            file_hash);
}

TEST(Seal, EverySealHasAFreshNonceAndIsFortyBytesLonger) {
  const GuestBatchId id = batch_id();
  const BatchKeys keys = BatchKeys::derive(link_key(), id);
  // From nothing, through one byte and both sides of a 64-byte block boundary, up to 4 MiB.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{4} << 20}) {
    const Bytes plain = testing::pattern(len, len + 1);
    const Aad aad = seal::aad(id, 0, 0, true);
    // Key, associated data and plaintext are the same for both seals, so the nonce is what must
    // make them differ. Reusing one under the same key would expose the XOR of two plaintexts.
    auto a = seal::seal(keys.session, aad, plain);
    auto b = seal::seal(keys.session, aad, plain);
    ASSERT_TRUE(a && b);
    // The growth does not depend on the length: 64 bytes become 104 and 0 bytes become 40.
    EXPECT_EQ(a->size(), len + kSealOverhead);
    EXPECT_NE(*a, *b) << len;
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 24, b->begin())) << "the nonces repeat";
    // An empty optional does not equal even an empty vector, so this also catches a failed open
    // when the length is 0.
    EXPECT_EQ(keys.open_chunk(id, 0, 0, true, *a), plain);
    EXPECT_EQ(keys.open_chunk(id, 0, 0, true, *b), plain);
  }
}

// The tag covers the path exactly as sent: no query, no other spelling of it.
TEST(BatchKeys, VerifyRequestComparesTheWholeTagOverTheExactRequest) {
  const BatchKeys keys = BatchKeys::derive(link_key(), batch_id());
  const std::string path = "/g/tok/batches/" + batch_id().to_base64() + "/files/0/chunks/3";
  const Bytes body = testing::pattern(300);
  const Hash tag = keys.request_tag("PUT", path, 9, body);
  ASSERT_TRUE(keys.verify_request("PUT", path, 9, body, tag.bytes));

  // %33 decodes to the digit 3, so both paths mean the same chunk once decoded, yet their tags
  // must differ because the text does.
  const std::string percent = "/g/tok/batches/" + batch_id().to_base64() + "/files/0/chunks/%33";
  // Each row is a well-formed tag for a slightly different request, or under another key, that is
  // then presented with the original request.
  const struct {
    const char* name;
    Hash claimed;
  } others[] = {
      {"over the path with a query", keys.request_tag("PUT", path + "?x=1", 9, body)},
      {"over a percent-encoded path", keys.request_tag("PUT", percent, 9, body)},
      {"over another counter", keys.request_tag("PUT", path, 10, body)},
      {"over another method spelling", keys.request_tag("put", path, 9, body)},
      {"over another body", keys.request_tag("PUT", path, 9, testing::pattern(300, 2))},
      {"under another batch's key", BatchKeys::derive(link_key(), batch_id(0xb0)).request_tag("PUT", path, 9, body)},
  };
  for (const auto& o : others) {
    EXPECT_NE(o.claimed, tag) << o.name;
    EXPECT_FALSE(keys.verify_request("PUT", path, 9, body, o.claimed.bytes)) << o.name;
  }
  // The first 32 bytes are the correct tag, so a comparison that ignored the extra byte would
  // accept it. The 31-byte prefix and the empty span test the other direction.
  Bytes longer(tag.bytes.begin(), tag.bytes.end());
  longer.push_back(0);
  const std::span<const std::uint8_t> whole(tag.bytes);
  EXPECT_FALSE(keys.verify_request("PUT", path, 9, body, whole.first(31)));
  EXPECT_FALSE(keys.verify_request("PUT", path, 9, body, longer));
  EXPECT_FALSE(keys.verify_request("PUT", path, 9, body, {}));
  // Flips the top bit in the first, a middle and the last byte, so a comparison that skips part of
  // the tag fails here.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    Hash bad = tag;
    bad.bytes[i] ^= 0x80;
    EXPECT_FALSE(keys.verify_request("PUT", path, 9, body, bad.bytes)) << i;
  }
}

TEST(BatchKeys, PrintRedactedAndAreWipedOnDrop) {
  const BatchKeys keys = BatchKeys::derive(link_key(), batch_id());
  EXPECT_EQ(keys.debug(), "BatchKeys(<redacted>)");
  EXPECT_EQ(fmt::format("{}", keys), "BatchKeys(<redacted>)");

  // The object is built in storage the test owns, so its bytes can still be looked at after the
  // destructor has run.
  alignas(BatchKeys) std::array<std::byte, sizeof(BatchKeys)> storage;
  auto* k = new (storage.data()) BatchKeys(BatchKeys::derive(link_key(), batch_id()));
  // Shows that the real key was in the storage beforehand; without this, zeros at the end would
  // prove little.
  ASSERT_EQ(k->auth, keys.auth);
  // Runs the destructor without releasing the memory.
  std::destroy_at(k);
  // Checks the full size of the object, so a new member of `BatchKeys` that is not wiped, or
  // padding left with other bytes, fails the test.
  for (std::byte b : storage) EXPECT_EQ(b, std::byte{0});
}

}  // namespace keys_test
}  // namespace kivo::guest
