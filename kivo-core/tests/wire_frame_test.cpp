// Control-stream framing over streams in memory.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "kivo-core/wire/frame.hpp"
#include "kivo-proto/tests/values.hpp"
#include "testing/memory_stream.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::wire {
namespace wire_frame_test {

using boost::asio::awaitable;
using testing::MemoryPipe;
using testing::run_awaitable;
using peer::ControlMessage;

TransferId ids() { return test::counting<TransferId>(); }

std::vector<std::uint8_t> encoded(const ControlMessage& m) {
  cbor::Bytes out;
  peer::encode_control(m, out);
  return out;
}

// Builds the frame without write_frame, so the read tests do not lean on the writer, and takes a
// body that need not be a valid message.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out(4 + body.size());
  // The length goes first in big-endian order: the shifts are 24, 16, 8 and 0, so a body of 48
  // bytes gets the prefix 0, 0, 0, 0x30.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> frame_of(const ControlMessage& m) { return frame_of(encoded(m)); }

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A peer error whose encoded message is exactly n bytes long (n of at least 70000).
ControlMessage message_of_size(std::size_t n) {
  peer::PeerError e{std::nullopt, peer::ErrorCode::Internal, std::string(n - 100, 'x')};
  // The overhead is measured on a draft and then reused, which holds just while the CBOR length
  // header of the text keeps its size. That header takes 5 bytes from 65536 characters up; with n
  // at 70000 the draft has 69900, so draft and final text are both in that range. An n under 100
  // would wrap in n - 100.
  const std::size_t overhead = encoded(e).size() - e.detail.size();
  e.detail.resize(n - overhead, 'x');
  return e;
}

WireResult<Incoming> read_one(net::RecvHalf& recv) { return run_awaitable(read_control(recv)); }

TEST(WriteFrame, AcceptIsOneWriteOfLengthAndMessage) {
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto r = run_awaitable(write_frame(*send, peer::Accept{ids()}));
  ASSERT_TRUE(r) << r.error().text();
  const auto bytes = pipe->drain();
  ASSERT_EQ(bytes.size(), 52u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 0x30}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()), encoded(peer::Accept{ids()}));
  // One entry for both parts: 4 prefix bytes plus 48 of message, the 0x30 checked above.
  EXPECT_EQ(pipe->writes(), std::vector<std::size_t>{52});
  EXPECT_FALSE(pipe->finished()) << "a frame does not finish the stream";
}

TEST(WriteFrame, LimitIsInclusiveAndNothingIsSentOverIt) {
  const auto largest = message_of_size(MAX_FRAME);
  ASSERT_EQ(encoded(largest).size(), MAX_FRAME);
  auto pipe = MemoryPipe::make();
  auto send = pipe->sender();
  auto recv = pipe->receiver();
  ASSERT_TRUE(run_awaitable(write_frame(*send, largest)));
  auto back = read_one(*recv);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->message());
  EXPECT_EQ(*back->message(), largest);

  // MAX_FRAME is 4194304, so one byte more gives the 4194305 in the error text. The refusal comes
  // before anything is written, which is why the pipe still shows the single write of the earlier
  // frame and nothing unread.
  auto over = run_awaitable(write_frame(*send, message_of_size(MAX_FRAME + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), WireError::Kind::Encode);
  EXPECT_EQ(over.error().text(), "could not encode a frame: frame of 4194305 bytes exceeds the limit");
  EXPECT_EQ(pipe->writes().size(), 1u) << "the oversized frame was not written";
  EXPECT_EQ(pipe->unread(), 0u);
}

TEST(ReadControl, FramesReadBackInOrderThenTheStreamEndsCleanly) {
  const std::vector<ControlMessage> sent = {
      peer::Accept{ids()},
      peer::Defer{ids(), peer::DeferReason::LowStorage},
      peer::PeerError{std::nullopt, peer::ErrorCode::Busy, "not now"},
      peer::Delivered{ids(), {0, 2}},
  };
  // A pipe of 64 bytes, so that the writer and the reader take turns.
  auto d = testing::memory_duplex(64);
  std::vector<ControlMessage> got;
  bool ended = false;
  run_awaitable([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The writer needs a coroutine of its own: the first frame takes 52 of the pipe's 64 bytes, so
    // awaiting all the writes here would block on room that the read loop below has yet to make.
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          for (const auto& m : sent) EXPECT_TRUE(co_await write_frame(*d.a.send, m));
          EXPECT_TRUE(d.a.send->finish());
        },
        boost::asio::detached);
    for (;;) {
      auto in = co_await read_control(*d.b.recv);
      if (!in) {
        // ASSERT macros expand to a plain return, which a coroutine does not accept, so the
        // failure is recorded and co_return leaves; `ended` then stays false and fails the test
        // outside.
        ADD_FAILURE() << in.error().text();
        co_return;
      }
      if (in->is_end()) break;
      got.push_back(*in->message());
    }
    ended = true;
    auto again = co_await read_control(*d.b.recv);
    EXPECT_TRUE(again && again->is_end()) << "the end stays the end";
  }());
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, sent);
}

TEST(ReadBody, EndsAndLimits) {
  const auto accept = frame_of(peer::Accept{ids()});
  // The prefix 0x00400001 is 4194305, one over MAX_FRAME. The three bytes after it must stay in
  // the stream, hence the 4 consumed in its case.
  const std::vector<std::uint8_t> over_limit = {0x00, 0x40, 0x00, 0x01, 1, 2, 3};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    std::string error;     // empty: a body (or a clean end) is read
    bool body;             // a body comes back
    std::size_t consumed;  // bytes taken from the stream
  } cases[] = {
      {"clean end before any frame", {}, "", false, 0},
      {"end after two bytes of a length", {0, 0}, "stream ended early", false, 2},
      {"end after three bytes of a length", {0, 0, 0}, "stream ended early", false, 3},
      {"end inside a body", std::vector<std::uint8_t>(accept.begin(), accept.begin() + 20), "stream ended early",
       false, 20},
      {"a whole frame", accept, "", true, accept.size()},
      {"an empty body", {0, 0, 0, 0}, "", true, 4},
      {"a length over the limit", over_limit, "bad frame: frame of 4194305 bytes exceeds the limit", false, 4},
  };
  for (const auto& c : cases) {
    auto pipe = MemoryPipe::make();
    auto recv = pipe->receiver();
    pipe->push(c.in);
    pipe->finish();
    auto r = run_awaitable(read_body(*recv));
    // Checked for failures as well as successes, since it shows where the reader stopped: of the
    // 52-byte frame cut at 20 it takes the prefix and the 16 body bytes there are.
    EXPECT_EQ(pipe->consumed(), c.consumed) << c.what;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    // A clean end and an empty body are both successes; the optional tells them apart, with no
    // value for the end and an empty vector for the prefix 0, 0, 0, 0.
    EXPECT_EQ(r->has_value(), c.body) << c.what;
  }
}

TEST(ReadBody, OversizedLengthIsRefusedBeforeAnyBodyArrives) {
  // Only the prefix is there; the reader must not wait for (or allocate) the body.
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  // The pipe is not finished, so a reader that went on to the body would find neither bytes nor an
  // end. The refused length comes back unchanged in the error.
  pipe->push(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff});
  auto r = run_awaitable(read_body(*recv));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().decode_error());
  EXPECT_EQ(*r.error().decode_error(), codec::DecodeError::too_large(0xffffffffu));
}

TEST(ReadBody, LargestBodyIsRead) {
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  std::vector<std::uint8_t> body(MAX_FRAME, 0xab);
  pipe->push(frame_of(body));
  auto r = run_awaitable(read_body(*recv));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, body);
}

TEST(ReadControl, UnknownAndDamagedFramesLeaveTheStreamInStep) {
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  // The literals are split after \x64 and \x66 where a hex digit follows: an escape takes in as
  // many hex digits as it can, so the b of body or the a of accept would become part of the
  // number.
  const std::string ping = "\xa2\x64type\x64ping\x64" "body\xa0";
  const std::string accept_no_id = "\xa2\x64type\x66" "accept\x64" "body\xa0";
  pipe->push(frame_of(text_bytes(ping)));
  pipe->push(frame_of(peer::Accept{ids()}));
  pipe->push(frame_of(text_bytes(accept_no_id)));
  // A zero length is a body to read_body, but no message can be decoded from it, so read_control
  // reports it as malformed.
  pipe->push(frame_of(std::vector<std::uint8_t>{}));
  pipe->push(frame_of(peer::CancelAck{ids()}));
  pipe->finish();

  auto first = read_one(*recv);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->unknown_type());
  EXPECT_EQ(first->unknown_type()->type, "ping");

  auto second = read_one(*recv);
  ASSERT_TRUE(second && second->message());
  EXPECT_EQ(*second->message(), ControlMessage(peer::Accept{ids()}));

  // The bad frame's body was taken from the stream in full although decoding failed, so the next
  // read starts at the next length prefix.
  auto third = read_one(*recv);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), WireError::Kind::Decode);
  EXPECT_EQ(third.error().text(), "bad frame: malformed message: missing field `transfer_id`");

  auto empty = read_one(*recv);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().decode_error());
  EXPECT_EQ(empty.error().decode_error()->kind, codec::DecodeError::Kind::Malformed);

  auto fifth = read_one(*recv);
  ASSERT_TRUE(fifth && fifth->message());
  EXPECT_EQ(*fifth->message(), ControlMessage(peer::CancelAck{ids()}));

  auto end = read_one(*recv);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->is_end());
}

TEST(Framing, StreamFailuresComeBackAsNetErrors) {
  // An empty error text means that the direction is not checked for that fault: a reset hits the
  // reader of a_to_b, a stop the writer into b_to_a, and the connection-wide faults both.
  struct Case {
    const char* what;
    void (*fault)(testing::MemoryDuplex&);
    std::string read_error;
    std::string write_error;
  } cases[] = {
      {"the peer resets its side", [](testing::MemoryDuplex& d) { d.a_to_b->reset(7); }, "stream reset by peer", ""},
      {"the peer stops reading", [](testing::MemoryDuplex& d) { d.b_to_a->stop(7); }, "", "stream reset by peer"},
      {"the peer closes the connection",
       [](testing::MemoryDuplex& d) { d.fail(net::NetError::closed(0, "shutdown")); },
       "connection closed with code 0: shutdown", "connection closed with code 0: shutdown"},
      {"the connection is lost", [](testing::MemoryDuplex& d) { d.fail(net::NetError::lost("timed out")); },
       "connection lost: timed out", "connection lost: timed out"},
  };
  for (const auto& c : cases) {
    auto d = testing::memory_duplex();
    // Half a frame has arrived when the fault strikes.
    const auto accept = frame_of(peer::Accept{ids()});
    d.a_to_b->push(std::span(accept).first(10));
    c.fault(d);
    if (!c.read_error.empty()) {
      auto r = run_awaitable(read_control(*d.b.recv));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), WireError::Kind::Net) << c.what;
      EXPECT_EQ(r.error().text(), c.read_error) << c.what;
    }
    if (!c.write_error.empty()) {
      auto w = run_awaitable(write_frame(*d.b.send, peer::Accept{ids()}));
      ASSERT_FALSE(w) << c.what;
      EXPECT_EQ(w.error().text(), c.write_error) << c.what;
    }
  }
}

TEST(Framing, AReaderWaitingInsideAFrameSeesTheFault) {
  auto d = testing::memory_duplex();
  const auto accept = frame_of(peer::Accept{ids()});
  // The prefix and 26 of the 48 body bytes, so the reader gets past the length and waits inside
  // the body.
  d.a_to_b->push(std::span(accept).first(30));
  // Starts as a success, so the test fails unless the read really stores an error here.
  WireResult<Incoming> got = Incoming{Incoming::End{}};
  run_awaitable([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          // Runs once the reader is waiting for the rest of the body.
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
          d.a.send->reset(1);
        },
        boost::asio::detached);
    got = co_await read_control(*d.b.recv);
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "stream reset by peer");
}

}  // namespace wire_frame_test
}  // namespace kivo::wire
