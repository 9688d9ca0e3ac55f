// A lane over streams in memory: requests as frames, answers as headed data frames.

#include <gtest/gtest.h>

#include <vector>

#include "kivo-core/wire/frame.hpp"
#include "kivo-core/wire/lane.hpp"
#include "testing/memory_stream.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::wire {
namespace wire_lane_test {

using boost::asio::awaitable;
using testing::MemoryPipe;
using testing::run_awaitable;
using peer::FrameHeader;
using peer::FrameKind;

TEST(LaneIo, RequestTravelsAsOneFrameAndDecodes) {
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto recv = pipe->receiver();
  const peer::LaneRequest req = peer::ManifestRequest{TransferId{}, 1, 0, 2};
  ASSERT_TRUE(run_awaitable(write_frame(*send, req)));
  // The 4-byte length prefix and the 74-byte message checked below go out in one write.
  EXPECT_EQ(pipe->writes(), std::vector<std::size_t>{78});
  // Without the finish the second read_body would wait for another length instead of reporting the
  // clean end.
  send->finish();

  auto body = run_awaitable(read_body(*recv));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->size(), 74u);
  auto back = peer::decode_lane_request(**body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
  auto end = run_awaitable(read_body(*recv));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the receiver finished: a clean end";
}

TEST(LaneIo, FramesAreAHeaderAndAPayloadInTwoWrites) {
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto recv = pipe->receiver();
  const std::vector<std::uint8_t> leaf(1000, 0x5a);
  const FrameHeader leaf_header{FrameKind::Leaf, peer::Encoding::Raw, 0, 7, 1000, 1000};
  const FrameHeader error_header{FrameKind::Error, peer::Encoding::Raw, 0, 0, 0, 0};
  run_awaitable([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await write_lane_frame(*send, leaf_header, leaf));
    EXPECT_TRUE(co_await write_lane_frame(*send, error_header, {}));
  }());
  // A lane frame makes two entries, 24 header bytes and then the payload; the frame without a
  // payload still makes its second one, of 0 bytes.
  EXPECT_EQ(pipe->writes(), (std::vector<std::size_t>{24, 1000, 24, 0}));
  send->finish();

  run_awaitable([&]() -> awaitable<void> {
    auto h = co_await read_lane_header(*recv);
    EXPECT_TRUE(h && *h == leaf_header);
    // read_lane_header stops after the 24 header bytes, so the caller must take exactly wire_len
    // bytes before the next header; otherwise payload bytes would be parsed as one.
    std::vector<std::uint8_t> payload(h->wire_len);
    EXPECT_TRUE(co_await recv->read_exact(payload));
    EXPECT_EQ(payload, leaf);
    auto e = co_await read_lane_header(*recv);
    EXPECT_TRUE(e && *e == error_header);
  }());
}

// read_lane_frame: the payload the picker gives room for is read with its header; a
// pick of no room leaves the payload to the caller, in step.
TEST(LaneIo, AFrameIsReadWithThePayloadItsHeaderPicks) {
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto recv = pipe->receiver();
  const std::vector<std::uint8_t> leaf(1000, 0x5a);
  const std::vector<std::uint8_t> error_body(12, 0x33);
  const FrameHeader leaf_header{FrameKind::Leaf, peer::Encoding::Raw, 0, 7, 1000, 1000};
  const FrameHeader error_header{FrameKind::Error, peer::Encoding::Raw, 0, 0, 12, 12};
  run_awaitable([&]() -> awaitable<void> {
    // The view must point into memory that its owner keeps alive, so both come from this copy and
    // not from `leaf`.
    auto owned = std::make_shared<std::vector<std::uint8_t>>(leaf);
    net::SharedBytes shared{owned, *owned};
    EXPECT_TRUE(co_await write_shared_lane_frame(*send, leaf_header, std::move(shared)));
    EXPECT_TRUE(co_await write_lane_frame(*send, error_header, error_body));
  }());
  send->finish();

  run_awaitable([&]() -> awaitable<void> {
    std::vector<std::uint8_t> payload;
    const PayloadFor pick = [&](const FrameHeader& h) -> std::span<std::uint8_t> {
      if (h.kind != FrameKind::Leaf) return {};
      // The resize comes before the span is made, as it may move the buffer; the vector must then
      // stay untouched until the frame has been read into it.
      payload.resize(h.wire_len);
      return payload;
    };
    auto h = co_await read_lane_frame(*recv, pick);
    EXPECT_TRUE(h && *h == leaf_header);
    EXPECT_EQ(payload, leaf);
    // Emptied so that the check below proves that the second pick gave no room.
    payload.clear();
    auto e = co_await read_lane_frame(*recv, pick);
    EXPECT_TRUE(e && *e == error_header);
    EXPECT_TRUE(payload.empty());
    std::vector<std::uint8_t> rest(12);
    EXPECT_TRUE(co_await recv->read_exact(rest));
    EXPECT_EQ(rest, error_body) << "the unpicked payload is next on the lane";
  }());
}

// Frames written as one batch arrive in order; a batch read takes frames until a pick
// says no more (that frame's payload read only when picked) or its count is reached,
// and the next read goes on in step; a bad header or a cut payload fails the batch.
TEST(LaneIo, FramesTravelInBatches) {
  const auto leaf_header = [](std::uint64_t i, std::uint32_t n) {
    return FrameHeader{FrameKind::Leaf, peer::Encoding::Raw, 0, i, n, n};
  };
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto recv = pipe->receiver();
  std::vector<std::weak_ptr<std::vector<std::uint8_t>>> owners;
  run_awaitable([&]() -> awaitable<void> {
    std::vector<SharedLaneFrame> frames;
    for (std::uint64_t i = 0; i < 5; ++i) {
      // Size and fill both depend on i, so a payload that lands in the wrong frame shows: frame 3
      // is 103 bytes of value 3.
      auto owned = std::make_shared<std::vector<std::uint8_t>>(100 + i, static_cast<std::uint8_t>(i));
      owners.push_back(owned);
      const std::span<const std::uint8_t> bytes(*owned);
      frames.push_back({leaf_header(i, static_cast<std::uint32_t>(bytes.size())), net::SharedBytes{owned, bytes}});
    }
    EXPECT_TRUE(co_await write_shared_lane_frames(*send, std::move(frames)));
  }());
  // Batching does not merge the pieces in this count: five frames still give ten writes, header
  // and payload in turn.
  EXPECT_EQ(pipe->writes(), (std::vector<std::size_t>{24, 100, 24, 101, 24, 102, 24, 103, 24, 104}));
  send->finish();

  run_awaitable([&]() -> awaitable<void> {
    // All five slots exist from the start, so a span into one slot stays valid while another is
    // resized.
    std::vector<std::vector<std::uint8_t>> payloads(5);
    // Frame 2 stops the first batch with its payload read; frame 3 stops the second
    // without, leaving its payload for a plain read.
    const PayloadsFor pick = [&](std::size_t k, const FrameHeader& h) -> PayloadPick {
      auto& into = payloads[h.index];
      // Sized for frame 3 too, although the pick gives no room for it: the plain read below needs
      // the 103 bytes.
      into.resize(h.wire_len);
      if (h.index == 3) return {{}, false};
      // The first part is where the payload goes, the second whether the batch goes on; a stop
      // still keeps the frame that caused it in the result.
      return {into, h.index != 2 && k < 10};
    };
    // Asks for up to 4 frames and gets 3: the picks for frames 0 and 1 go on, and frame 2 says
    // stop.
    auto first = co_await read_lane_frames(*recv, 4, pick);
    EXPECT_TRUE(first && *first == (std::vector<FrameHeader>{leaf_header(0, 100), leaf_header(1, 101),
                                                              leaf_header(2, 102)}));
    auto second = co_await read_lane_frames(*recv, 4, pick);
    EXPECT_TRUE(second && *second == std::vector<FrameHeader>{leaf_header(3, 103)});
    // These 103 bytes have to be taken first, or the next batch would look for a header inside
    // them.
    EXPECT_TRUE(co_await recv->read_exact(payloads[3]));
    // Frame 4's pick would go on, so the count of 1 is what stops here, before a read that could
    // meet the end of the lane.
    auto third = co_await read_lane_frames(*recv, 1, pick);
    EXPECT_TRUE(third && *third == std::vector<FrameHeader>{leaf_header(4, 104)}) << "the count ends a batch";
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(payloads[i], std::vector<std::uint8_t>(100 + i, static_cast<std::uint8_t>(i))) << "frame " << i;
    }
    // Nothing is left, and an end before the first header fails the batch instead of giving an
    // empty list.
    auto end = co_await read_lane_frames(*recv, 2, pick);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().text(), "stream ended early");
    }
  }());

  struct Case {
    const char* what;
    std::vector<std::uint8_t> after_first;  // bytes after one whole frame of 10
    WireError::Kind kind;
    std::string text;
  } cases[] = {
      {"a bad second header", std::vector<std::uint8_t>(24, 0), WireError::Kind::Header,
       "bad frame header: unknown frame kind 0"},
      {"a second payload cut short", {}, WireError::Kind::Net, "stream ended early"},
  };
  for (const auto& c : cases) {
    auto cut = MemoryPipe::make();
    auto r = cut->receiver();
    const auto head = leaf_header(0, 10).encode();
    cut->push(std::vector<std::uint8_t>(head.begin(), head.end()));
    cut->push(std::vector<std::uint8_t>(10, 1));
    // No bytes stands for the cut case: a valid second header announces 10 payload bytes and 4
    // follow.
    if (c.after_first.empty()) {
      const auto next = leaf_header(1, 10).encode();
      cut->push(std::vector<std::uint8_t>(next.begin(), next.end()));
      cut->push(std::vector<std::uint8_t>(4, 1));
    } else {
      cut->push(c.after_first);
    }
    cut->finish();
    std::vector<std::uint8_t> payload;
    // The pick goes on each time and the count is 3, so the fault in the second frame is what ends
    // the batch. The first frame arrived whole, yet its header is not returned.
    auto got = run_awaitable(read_lane_frames(*r, 3, [&](std::size_t, const FrameHeader& h) -> PayloadPick {
      payload.resize(h.wire_len);
      return {payload, true};
    }));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_EQ(got.error().text(), c.text) << c.what;
  }
}

TEST(LaneIo, HeaderReadFailures) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    WireError::Kind kind;
    std::string text;
  } cases[] = {
      {"the lane ends after 10 header bytes", std::vector<std::uint8_t>(10, 0), WireError::Kind::Net,
       "stream ended early"},
      {"the lane ends before a header", {}, WireError::Kind::Net, "stream ended early"},
      {"kind 0", std::vector<std::uint8_t>(24, 0), WireError::Kind::Header, "bad frame header: unknown frame kind 0"},
      {"reserved bits", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       WireError::Kind::Header, "bad frame header: reserved header bits set"},
  };
  // Unlike read_body, a header read has no clean end: a lane that stops before the first byte
  // gives the same error as one that stops after 10.
  for (const auto& c : cases) {
    auto pipe = MemoryPipe::make();
    auto recv = pipe->receiver();
    pipe->push(c.in);
    pipe->finish();
    auto r = run_awaitable(read_lane_header(*recv));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_EQ(r.error().header_error() != nullptr, c.kind == WireError::Kind::Header) << c.what;

    // The first read used up its bytes, so read_lane_frame gets the same input in a new pipe.
    auto again = MemoryPipe::make();
    auto recv2 = again->receiver();
    again->push(c.in);
    again->finish();
    bool picked = false;
    auto f = run_awaitable(read_lane_frame(*recv2, [&](const FrameHeader&) {
      picked = true;
      return std::span<std::uint8_t>();
    }));
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().kind(), c.kind) << c.what;
    EXPECT_EQ(f.error().text(), c.text) << c.what;
    // The header is checked before the picker is asked, so a picker does not see a bad one.
    EXPECT_FALSE(picked) << c.what;
  }
}

TEST(LaneIo, APayloadCutShortByTheLanesEndIsANetError) {
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  const FrameHeader h{FrameKind::Leaf, peer::Encoding::Raw, 0, 1, 100, 100};
  const auto head = h.encode();
  pipe->push(std::vector<std::uint8_t>(head.begin(), head.end()));
  // 40 of the 100 bytes that the header announces; the read must fail and not pass off the part as
  // a payload.
  pipe->push(std::vector<std::uint8_t>(40, 1));
  pipe->finish();
  std::vector<std::uint8_t> payload(100);
  auto r = run_awaitable(read_lane_frame(*recv, [&](const FrameHeader&) { return std::span<std::uint8_t>(payload); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WireError::Kind::Net);
  EXPECT_EQ(r.error().text(), "stream ended early");
}

TEST(LaneIo, AStoppedLaneFailsTheWriter) {
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  // Stopped before the first byte is written, so the header's write already meets it.
  pipe->stop(0);
  auto r = run_awaitable(write_lane_frame(*send, FrameHeader{}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream reset by peer");
}

}  // namespace wire_lane_test
}  // namespace kivo::wire
