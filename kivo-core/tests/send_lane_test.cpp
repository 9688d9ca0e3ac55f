// The lane server against a raw receiver on a live session: offered roots, manifest and
// leaf frames that verify, compression per file, refusals, a changed source and several
// lanes at once.

#include "send_test_support.hpp"
#include "testing/b3sum.hpp"
#include "testing/leaf_data.hpp"

namespace kivo::engine {
namespace send_lane_test {

// 262144 bytes, the leaf size that goes with a leaf_log2 of 18.
constexpr std::uint64_t kLeaf = 1u << 18;

// Text of 1 MiB, and a JPEG of two leaves whose bytes after the signature compress well.
struct Album {
  std::filesystem::path text;
  std::filesystem::path jpeg;
};

Album write_album(const testing::TempDir& dir) {
  Album a{dir / "notes.txt", dir / "photo.jpg"};
  testing::write_file(a.text, testing::text_leaf(1u << 20, 7));
  // One full leaf plus a second one of 1000 bytes, so the short last leaf is covered too. The body
  // is compressible text, so if these leaves arrive raw, it is not because the data would not
  // shrink.
  auto jpeg = testing::text_leaf(kLeaf + 1000, 9);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF, jpeg[3] = 0xE0;
  testing::write_file(a.jpeg, jpeg);
  return a;
}

class SendLaneTest : public SendTest {
 protected:
  // A sent album whose offer the raw peer has read.
  TransferId offered(const std::vector<std::filesystem::path>& paths) {
    connect();
    const auto id = send(paths);
    // Kept in the fixture because the later checks take file sizes, roots and leaf sizes from the
    // offer, as a receiver would. Call offered() before anything that reads it.
    offer = next<peer::Offer>();
    EXPECT_EQ(offer.transfer_id, id);
    return id;
  }

  // The file's verified leaves, decompressed where they came compressed; the encodings seen.
  std::vector<peer::Encoding> fetch_verified(RawStream& l, const TransferId& id, std::uint32_t file,
                                             const std::vector<std::uint8_t>& cvs) {
    const auto& entry = offer.files[file];
    const auto layout = *LeafLayout::make(entry.size, entry.leaf_log2);
    // Ranges are half open, so 0 to leaf_count asks for the whole file. The last argument is the
    // number of frames to read back.
    auto got = ask(l, leaves(id, {{file, 0, layout.leaf_count()}}), layout.leaf_count());
    EXPECT_EQ(got.size(), layout.leaf_count());
    std::vector<peer::Encoding> encodings;
    LeafDecoder decoder;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& h = got[i].header;
      EXPECT_EQ(h.kind, peer::FrameKind::Leaf);
      EXPECT_EQ(h.file_index, file);
      EXPECT_EQ(h.index, i);
      // raw_len is the leaf's plain length even when it travels compressed; wire_len is the number
      // of bytes actually sent.
      EXPECT_EQ(h.raw_len, *layout.leaf_len(i));
      EXPECT_EQ(h.wire_len, got[i].payload.size());
      std::vector<std::uint8_t> bytes = got[i].payload;
      if (h.encoding == peer::Encoding::Zstd) {
        auto d = decoder.decode(got[i].payload, h.raw_len);
        EXPECT_TRUE(d);
        if (d) bytes.assign(d->begin(), d->end());
      }
      // Verification runs on the plain bytes, against both the manifest and the offered root. The
      // result has two layers: whether the check could be made, and whether the leaf matched.
      auto ok = tree::verify_leaf(layout, i, bytes, cvs, entry.root);
      EXPECT_TRUE(ok && *ok) << "leaf " << i;
      encodings.push_back(h.encoding);
    }
    return encodings;
  }

  peer::Offer offer;
};

TEST_F(SendLaneTest, AlbumOfTextAndJpegIsOfferedAndServedVerified) {
  // The roots are compared with those of the separate b3sum tool, so the sender's hashing is not
  // judged by itself. Without the tool the whole test is skipped.
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  const auto album = write_album(dir);
  const auto id = offered({album.text, album.jpeg});
  ASSERT_EQ(offer.files.size(), 2u);
  EXPECT_EQ(offer.files[0].name, "notes.txt");
  EXPECT_EQ(offer.files[1].name, "photo.jpg");
  EXPECT_EQ(offer.files[0].size, 1u << 20);
  EXPECT_EQ(hex(offer.files[0].root), testing::b3sum_hex(album.text));
  EXPECT_EQ(hex(offer.files[1].root), testing::b3sum_hex(album.jpeg));
  for (const auto& f : offer.files) EXPECT_EQ(f.leaf_log2, 18);

  auto l = lane();
  std::vector<std::vector<std::uint8_t>> cvs;
  for (std::uint32_t file = 0; file < 2; ++file) {
    // 1 MiB makes 4 leaves; the JPEG's 263144 bytes make 2.
    const auto layout = *LeafLayout::make(offer.files[file].size, 18);
    auto m = ask(l, manifest(id, file, 0, layout.leaf_count()), 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].header.kind, peer::FrameKind::Manifest);
    EXPECT_EQ(m[0].header.index, 0u);
    // A manifest holds 32 bytes per leaf, 128 for the text and 64 for the JPEG, and is sent
    // uncompressed, hence the equal lengths on the next line.
    EXPECT_EQ(m[0].header.raw_len, layout.leaf_count() * 32);
    EXPECT_EQ(m[0].header.wire_len, m[0].header.raw_len);
    EXPECT_TRUE(tree::verify_manifest(layout, m[0].payload, offer.files[file].root));
    cvs.push_back(m[0].payload);
  }
  // A slice of the manifest starts at the asked leaf.
  auto slice = ask(l, manifest(id, 0, 1, 3), 1);
  ASSERT_EQ(slice.size(), 1u);
  EXPECT_EQ(slice[0].header.index, 1u);
  // Leaves 1 and 2 at 32 bytes each are bytes 32 to 96 of the full manifest.
  EXPECT_EQ(slice[0].payload, std::vector<std::uint8_t>(cvs[0].begin() + 32, cvs[0].begin() + 96));

  const auto text = fetch_verified(l, id, 0, cvs[0]);
  EXPECT_EQ(text, std::vector<peer::Encoding>(4, peer::Encoding::Zstd));
  const auto jpeg = fetch_verified(l, id, 1, cvs[1]);
  EXPECT_EQ(jpeg, std::vector<peer::Encoding>(2, peer::Encoding::Raw));

  // Without the receiver's wish, text goes raw too; an empty request is answered with
  // nothing and the lane goes on.
  auto raw_text = ask(l, leaves(id, {{0, 0, 1}}, false), 1);
  ASSERT_EQ(raw_text.size(), 1u);
  EXPECT_EQ(raw_text[0].header.encoding, peer::Encoding::Raw);
  EXPECT_EQ(ask(l, leaves(id, {}), 0).size(), 0u);
  // Served on the same lane right after the empty request, which shows that the lane is still
  // open. The range names only leaf 1 of file 1.
  EXPECT_EQ(ask(l, leaves(id, {{1, 1, 2}}), 1).size(), 1u);
}

TEST_F(SendLaneTest, RefusalsCarryTheirCodeAndDetail) {
  const auto album = write_album(dir);
  testing::write_file(dir / "one.txt", "a single leaf");
  // The cases below rely on this order: file 0 has 4 leaves, file 1 has 2 and file 2 has 1.
  const auto id = offered({album.text, album.jpeg, dir / "one.txt"});

  // A send to another device, and one still being prepared (no serving list yet).
  auto [other, other_rx] = OutgoingTransfer::make(tid(7), TestDevice::make(3).device_key());
  (void)other->set_files(std::make_shared<send::ServingList>());
  engine->inner()->add_outgoing(other);
  // Unlike the one above, this send gets no serving list, and it is addressed to the connected
  // receiver. That is why it is answered with Busy, a passing state, and not with UnknownTransfer.
  auto [preparing, preparing_rx] = OutgoingTransfer::make(tid(8), receiver());
  engine->inner()->add_outgoing(preparing);

  std::vector<peer::LeafRange> items_65 = {{0, 0, 4}, {1, 0, 2}};
  // 4 + 2 + 59 = 65 leaves, one more than a request may ask for. Asking for the same leaf
  // repeatedly counts each time.
  for (int i = 0; i < 59; ++i) items_65.push_back({2, 0, 1});
  std::vector<peer::LeafRange> items_1025(1025, peer::LeafRange{2, 0, 0});

  struct Case {
    const char* name;
    peer::LaneRequest request;
    ErrorCode code;
    std::string_view detail;
  };
  const Case cases[] = {
      {"no such transfer", leaves(tid(9), {{0, 0, 1}}), ErrorCode::UnknownTransfer, "unknown transfer"},
      {"another device's send", leaves(tid(7), {}), ErrorCode::UnknownTransfer, "not served"},
      {"still preparing", manifest(tid(8), 0, 0, 2), ErrorCode::Busy, "not served"},
      {"65 leaves", leaves(id, items_65), ErrorCode::BadMessage, "bad leaf request"},
      {"1025 items", leaves(id, items_1025), ErrorCode::BadMessage, "bad leaf request"},
      {"start = end", leaves(id, {{0, 2, 2}}), ErrorCode::BadMessage, "bad leaf request"},
      {"past the last leaf", leaves(id, {{1, 1, 3}}), ErrorCode::BadMessage, "bad leaf request"},
      {"no such file", leaves(id, {{3, 0, 1}}), ErrorCode::BadMessage, "bad leaf request"},
      {"manifest of one leaf", manifest(id, 2, 0, 1), ErrorCode::BadMessage, "bad manifest range"},
      {"manifest start = end", manifest(id, 0, 1, 1), ErrorCode::BadMessage, "bad manifest range"},
      {"manifest past the end", manifest(id, 0, 0, 5), ErrorCode::BadMessage, "bad manifest range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends its lane, so every case needs a fresh one.
    auto l = lane();
    const auto e = refusal(l, c.request);
    // Takes the id out of whichever request kind the case holds. The refusal must echo it even
    // when no such transfer exists.
    const auto named = std::visit([](const auto& r) { return r.transfer_id; },
                                  static_cast<const peer::LaneVariant&>(c.request));
    EXPECT_EQ(e.transfer_id, named);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    // The lane ends after a refusal.
    EXPECT_FALSE(run(l.read_lane_frame()));
  }

  // 64 leaves in all are served.
  std::vector<peer::LeafRange> items_64(items_65.begin(), items_65.end() - 1);
  auto l = lane();
  EXPECT_EQ(ask(l, leaves(id, items_64), 64).size(), 64u);

  // Paused by the user: refused until resumed.
  post(id, OutMsg{OutMsg::Pause{}});
  // Reading this notice first also makes sure that the pause has taken effect before the next lane
  // asks for a leaf.
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));
  auto paused = lane();
  const auto e = refusal(paused, leaves(id, {{0, 0, 1}}));
  EXPECT_EQ(e.code, ErrorCode::Paused);
  EXPECT_EQ(e.detail, "paused by the sender");
  post(id, OutMsg{OutMsg::Resume{}});
  // Resuming sends the offer again, identical to the first. Waiting for it keeps the next request
  // from arriving while the send is still paused.
  EXPECT_EQ(next<peer::Offer>(), offer);
  auto resumed = lane();
  EXPECT_EQ(ask(resumed, leaves(id, {{0, 0, 1}}), 1).size(), 1u);
}

TEST_F(SendLaneTest, AChangedOnlySourceFailsTheSendAtTheFirstChangedLeaf) {
  const auto album = write_album(dir);
  const auto id = offered({album.text});
  post(id, OutMsg{OutMsg::Accepted{}});

  // Same size, leaf 2 differs.
  auto bytes = testing::read_file(album.text);
  // XOR with 0xff changes the byte whatever it was. Offset 524293 is the sixth byte of leaf 2, and
  // the file keeps its length, so only the content can give the change away.
  bytes[2 * kLeaf + 5] ^= 0xff;
  testing::write_file(album.text, bytes);

  auto l = lane();
  // Four leaves are asked for but three frames expected: leaves 0 and 1, then the error in place
  // of leaf 2. Leaf 3 is not sent.
  auto got = ask(l, leaves(id, {{0, 0, 4}}), 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.kind, peer::FrameKind::Leaf);
  EXPECT_EQ(got[1].header.kind, peer::FrameKind::Leaf);
  ASSERT_EQ(got[2].header.kind, peer::FrameKind::Error);
  const auto e = codec::from_cbor<peer::PeerError>(got[2].payload);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (peer::PeerError{id, ErrorCode::SourceChanged, "cannot serve leaf"}));

  // Its only file failed: nothing is left, so the send cancels itself as failed and tells
  // the receiver.
  EXPECT_EQ(next<peer::Cancel>(), (peer::Cancel{id, peer::CancelReason::Failed, ErrorCode::SourceChanged}));
  wait_state(id, TransferState::failed(ErrorCode::SourceChanged));
  // The send has left the list of outgoing transfers, and only a tombstone remains under its id.
  EXPECT_FALSE(engine->inner()->outgoing(id));
  ASSERT_TRUE(engine->inner()->tombstone(id));
  // A lane now finds no transfer.
  auto after = lane();
  EXPECT_EQ(refusal(after, leaves(id, {{0, 0, 1}})).detail, "unknown transfer");
}

// A request longer than the leaves prepared at once: the leaves before a changed one in
// a later batch are all served, in order, before the refusal.
TEST_F(SendLaneTest, ALongRequestIsServedInOrderUpToAChangedLeaf) {
  const auto path = dir / "long.txt";
  testing::write_file(path, testing::text_leaf(20 * kLeaf, 3));
  const auto id = offered({path});
  post(id, OutMsg{OutMsg::Accepted{}});
  auto bytes = testing::read_file(path);
  // Leaf 11 is changed, so the answer is leaves 0 to 10 followed by one error frame, 12 frames in
  // all.
  bytes[11 * kLeaf + 9] ^= 0xff;
  testing::write_file(path, bytes);

  auto l = lane();
  auto got = ask(l, leaves(id, {{0, 0, 20}}), 12);
  ASSERT_EQ(got.size(), 12u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(got[i].header.kind, peer::FrameKind::Leaf) << i;
    EXPECT_EQ(got[i].header.index, i);
    // The file is an exact multiple of the leaf size, so no leaf is short.
    EXPECT_EQ(got[i].header.raw_len, kLeaf) << i;
  }
  ASSERT_EQ(got[11].header.kind, peer::FrameKind::Error);
  const auto e = codec::from_cbor<peer::PeerError>(got[11].payload);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (peer::PeerError{id, ErrorCode::SourceChanged, "cannot serve leaf"}));
}

TEST_F(SendLaneTest, UnreadableSourcePausesTheSend) {
  const auto album = write_album(dir);
  const auto id = offered({album.text});
  post(id, OutMsg{OutMsg::Accepted{}});
  // A folder where the file was: it opens, but does not read.
  std::filesystem::remove(album.text);
  std::filesystem::create_directory(album.text);

  auto l = lane();
  const auto e = refusal(l, leaves(id, {{0, 0, 1}}));
  EXPECT_EQ(e, (peer::PeerError{id, ErrorCode::SourceUnavailable, "cannot serve leaf"}));
  // A source that cannot be read only pauses the send, which stays listed as outgoing. Changed
  // content, in contrast, fails it for good.
  wait_state(id, TransferState::paused_peer(ErrorCode::SourceUnavailable));
  EXPECT_TRUE(engine->inner()->outgoing(id));
}

TEST_F(SendLaneTest, SeveralLanesAreServedAtOnce) {
  const auto big = dir / "big.txt";
  testing::write_file(big, testing::text_leaf(16 * kLeaf, 3));
  const auto id = offered({big});
  const auto layout = *LeafLayout::make(16 * kLeaf, 18);
  auto l0 = lane();
  // This extra lane fetches the manifest once; the leaves from the four other lanes are checked
  // against it.
  auto m = ask(l0, manifest(id, 0, 0, 16), 1);
  ASSERT_EQ(m.size(), 1u);
  const auto cvs = m[0].payload;

  std::vector<RawStream> lanes;
  for (int i = 0; i < 4; ++i) lanes.push_back(lane());
  // Every lane's request goes out before any answer is read.
  auto go = [&]() -> awaitable<std::vector<std::vector<RawStream::LaneFrame>>> {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      // Lane i gets its own quarter of the file: lane 2 asks for leaves 8 to 11.
      auto r = leaves(id, {{0, 4 * i, 4 * i + 4}});
      // On a failed send the empty result trips the size check after the run, so the test does not
      // wait for answers that cannot come.
      if (!co_await lanes[i].send_request(std::move(r))) co_return std::vector<std::vector<RawStream::LaneFrame>>{};
    }
    std::vector<std::vector<RawStream::LaneFrame>> out(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      for (int k = 0; k < 4; ++k) {
        auto f = co_await lanes[i].read_lane_frame();
        // A lane that ends early leaves its list short, which the check for 4 frames per lane
        // catches.
        if (!f) co_return out;
        out[i].push_back(std::move(*f));
      }
    }
    co_return out;
  };
  const auto got = run(go());
  ASSERT_EQ(got.size(), 4u);
  LeafDecoder decoder;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 4u);
    for (const auto& f : got[i]) {
      ASSERT_EQ(f.header.kind, peer::FrameKind::Leaf);
      // Integer division maps a leaf back to the lane that asked for it: leaf 9 gives 2. A frame
      // delivered on the wrong lane would show here.
      EXPECT_EQ(f.header.index / 4, i);
      auto d = decoder.decode(f.payload, f.header.raw_len);
      ASSERT_TRUE(d);
      auto ok = tree::verify_leaf(layout, f.header.index, *d, cvs, offer.files[0].root);
      EXPECT_TRUE(ok && *ok);
    }
  }
  const auto t = engine->inner()->outgoing(id);
  ASSERT_TRUE(t);
  // 16 leaves of 262144 bytes are 4194304. The manifest fetched earlier is not part of this count,
  // and the wire total is smaller because the text was compressed.
  EXPECT_EQ(t->served_raw.load(), 16 * kLeaf);
  EXPECT_LT(t->served_wire.load(), t->served_raw.load());
}

}  // namespace send_lane_test
}  // namespace kivo::engine
