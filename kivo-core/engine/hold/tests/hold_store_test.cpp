// The hold service's errors and the in-memory hold server that later engine tests use.

#include "testing/hold_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/random_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {
namespace hold_store_test {

using boost::asio::awaitable;
using engine::HoldError;
using engine::HoldRole;
using engine::PeerPresence;
using engine::SharedBytes;
using namespace std::chrono_literals;

// Checks the in-memory hold server by itself, so that tests running a whole engine against it can
// rely on its answers. The server keeps the holds, the events and a log of calls, and each store
// taken from it with device() is one device's view, which decides who the caller is. The fixture
// gives two views of one server, and park() takes a hold through create, header, segments and
// complete in that order. Each coroutine runs to its end inside run_awaitable, after which the
// test reads the server directly. Delays, cuts and scripted failures are set on the server, not on
// a view.
SharedBytes shared(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

// The detail passed to unreachable, conflict and refused follows a fixed prefix, while the other
// kinds have one fixed text. Tests further down compare some of these strings in full, so a
// changed wording breaks them too.
TEST(HoldError, DisplayTexts) {
  const std::vector<std::pair<HoldError, std::string>> cases = {
      {HoldError::unreachable("this account is not approved"),
       "the hold store is unreachable: this account is not approved"},
      {HoldError::quota_exceeded(), "hold quota exceeded"},
      {HoldError::expired(), "the hold expired"},
      {HoldError::gone(), "the hold is gone"},
      {HoldError::not_contact(), "not a connected contact"},
      {HoldError::conflict("already complete"), "hold state conflict: already complete"},
      {HoldError::refused(std::string(engine::kHeaderObjectTooLarge)),
       "hold request refused: the header object is too large"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  EXPECT_EQ(engine::to_text(HoldRole::Sender), "sender");
  EXPECT_EQ(engine::to_text(HoldRole::Receiver), "receiver");
}

// Device A parks a file of 21 leaves of 1 KiB (two segments) for device B.
class HoldStoreTest : public ::testing::Test {
 public:
  TestDevice a_dev = TestDevice::make(1);
  TestDevice b_dev = TestDevice::make(2);
  // Members are initialised in the order they are declared: the two devices and the server must
  // stay above the stores, whose initialisers use them.
  std::shared_ptr<HoldServer> server = HoldServer::make();
  std::shared_ptr<HoldStore> a = server->device(a_dev.device_key());
  std::shared_ptr<HoldStore> b = server->device(b_dev.device_key());
  // 20 * 1024 + 5 = 20485 bytes in leaves of 2^10 bytes make 20 full leaves and a last one of 5
  // bytes. The first segment takes 16 of them, the second the other 5.
  LeafLayout layout = LeafLayout::make(20 * 1024 + 5, 10).value();
  std::vector<std::uint8_t> header = random_bytes(4301, 1);
  std::vector<std::uint8_t> receipt = {1, 2, 3};

  // The header length is announced here, before the header is uploaded, and the server refuses a
  // header of another length.
  api::CreateHoldRequest request() const {
    return {b_dev.device_key(), layout.file_size(), layout.leaf_log2(), static_cast<std::uint32_t>(header.size())};
  }
  // Held lengths include 16 extra bytes for each leaf: 16 * 1040 = 16640 for segment 0, and 4 *
  // 1040 + 21 = 4181 for segment 1. The seed depends on s, so the two segments differ and a mix-up
  // shows, yet a repeated call gives the same bytes to compare with.
  std::vector<std::uint8_t> segment(std::uint64_t s) const { return random_bytes(*layout.held_segment_len(s), 10 + s); }

  // Creates, uploads and completes a hold; its id.
  HoldId park() {
    // The fixture comes in as a parameter, not as a capture: a coroutine keeps its parameters in
    // its own frame, but captures stay in the closure object and die with it. The checks inside
    // are EXPECT because ASSERT expands to a plain return, which a coroutine may not contain.
    return run_awaitable([](HoldStoreTest& t) -> awaitable<HoldId> {
      auto created = co_await t.a->create(t.request());
      EXPECT_TRUE(created);
      const auto id = created->hold_id;
      auto stored_header = co_await t.a->put_header(id, shared(t.header));
      EXPECT_TRUE(stored_header);
      for (std::uint64_t s = 0; s < t.layout.segment_count(); ++s) {
        auto stored = co_await t.a->put_segment(id, s, shared(t.segment(s)));
        EXPECT_TRUE(stored);
      }
      // Completing comes last, since a hold that lacks its objects answers with a conflict.
      auto done = co_await t.a->complete(id);
      EXPECT_TRUE(done);
      co_return id;
    }(*this));
  }
};

// Collects a body until its end. If pieces is given, it is increased once for each piece and not
// reset, so the caller must start it at zero.
awaitable<std::vector<std::uint8_t>> read_all(engine::HoldBody& body, std::size_t* pieces = nullptr) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto piece = co_await body.chunk();
    EXPECT_TRUE(piece);
    // Two ways out: an error, which the check above has already reported, or a successful answer
    // holding no piece, which is the normal end of the body.
    if (!piece || !*piece) break;
    out.insert(out.end(), (**piece)->begin(), (**piece)->end());
    if (pieces) ++*pieces;
  }
  co_return out;
}

TEST_F(HoldStoreTest, ParkFetchAndConfirmOneFile) {
  const auto id = park();
  auto s = server->status_of(id).value();
  EXPECT_EQ(s.state, api::HoldState::Ready);
  EXPECT_EQ(s.chunk_count, 2u);
  EXPECT_EQ(s.uploaded, IndexSet::full(2));
  EXPECT_TRUE(s.expires_at);
  // Completing produced a single event, addressed to the receiver; the sender gets none for its
  // own upload.
  ASSERT_EQ(server->events().size(), 1u);
  EXPECT_EQ(server->events()[0].first, b_dev.device_key());
  EXPECT_EQ(server->events()[0].second.get<api::ServerEvent::HoldReady>()->hold, s);

  run_awaitable([](HoldStoreTest& t, HoldId hold) -> awaitable<void> {
    auto listed = co_await t.b->list(HoldRole::Receiver);
    EXPECT_EQ(listed->size(), 1u);
    // The role picks the side of the hold, so the sender finds nothing when it asks as a receiver,
    // although it has a hold in the other role.
    auto none = co_await t.a->list(HoldRole::Receiver);
    EXPECT_TRUE(none->empty());
    auto sent = co_await t.a->list(HoldRole::Sender);
    EXPECT_EQ(sent->size(), 1u);

    // The header within a limit of exactly its length; one byte less is refused.
    auto got = co_await t.b->get_header(hold, t.header.size());
    EXPECT_EQ(got, t.header);
    auto refused = co_await t.b->get_header(hold, t.header.size() - 1);
    EXPECT_EQ(refused.error().text(), "hold request refused: the header object is too large");

    // A range of the second segment, in pieces of 1000 bytes.
    t.server->set_piece_size(1000);
    const auto seg = t.segment(1);
    // The range is half open. It starts at 1040, just after the first held leaf (1024 + 16), and
    // ends at 4181, the length of the segment. That is 3141 bytes, which arrive as three pieces of
    // 1000 and one of 141.
    auto body = co_await t.b->get_segment(hold, 1, 1040, 4181);
    EXPECT_TRUE(body);
    std::size_t pieces = 0;
    auto bytes = co_await read_all(**body, &pieces);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(seg.begin() + 1040, seg.end()));
    EXPECT_EQ(pieces, 4u);
    // One byte past the segment's 4181 refuses the whole request; the range is not shortened to
    // fit.
    auto past_end = co_await t.b->get_segment(hold, 1, 0, 4182);
    EXPECT_EQ(past_end.error().kind, HoldError::Kind::Refused);
    // Fetching is for the receiver. The sender is told the hold is gone, the same answer that a
    // deleted hold gives.
    auto by_sender = co_await t.a->get_segment(hold, 1, 0, 10);
    EXPECT_EQ(by_sender.error().kind, HoldError::Kind::Gone);

    auto delivered = co_await t.b->delivered(hold, shared(t.receipt));
    EXPECT_TRUE(delivered);
  }(*this, id));

  // The status is read again because s still holds the answer from before the delivery.
  s = server->status_of(id).value();
  EXPECT_EQ(s.state, api::HoldState::Delivered);
  EXPECT_EQ(s.receipt, (ByteBuf{{1, 2, 3}}));
  const auto events = server->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, a_dev.device_key());
  // get answers null for an event of another type, so the pointer is checked before it is used.
  const auto* delivered = events[1].second.get<api::ServerEvent::HoldDelivered>();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->hold_id, id);
  EXPECT_EQ(delivered->receipt, (ByteBuf{{1, 2, 3}}));

  // The log also has the two requests that failed, hence three entries for one successful fetch.
  const auto gets = server->calls(HoldOp::GetSegment);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].caller, b_dev.device_key());
  EXPECT_EQ(gets[0].index, 1u);
  EXPECT_EQ(gets[0].start, 1040u);
  EXPECT_EQ(gets[0].end, 4181u);
}

TEST_F(HoldStoreTest, StateRulesOfTheServer) {
  run_awaitable([](HoldStoreTest& t) -> awaitable<void> {
    using Kind = HoldError::Kind;
    // Turns a result into its error kind, or into an empty optional on success, so that an
    // unexpected success fails the comparison and no missing error is read.
    const auto kind = [](const auto& r) { return r ? std::optional<Kind>() : std::optional<Kind>(r.error().kind); };
    const auto id = (co_await t.a->create(t.request()))->hold_id;
    // Not complete yet: nothing for the receiver, and completing is a conflict.
    auto early = co_await t.a->complete(id);
    EXPECT_EQ(kind(early), Kind::Conflict);
    auto listed = co_await t.b->list(HoldRole::Receiver);
    EXPECT_TRUE(listed->empty());
    // Objects must have their lengths; only the sender uploads.
    const std::vector<std::uint8_t> one_byte(1, 1);
    auto short_header = co_await t.a->put_header(id, shared(one_byte));
    EXPECT_EQ(kind(short_header), Kind::Refused);
    auto short_segment = co_await t.a->put_segment(id, 0, shared(one_byte));
    EXPECT_EQ(kind(short_segment), Kind::Refused);
    // The file has segments 0 and 1, so index 2 is refused even though the bytes have a valid
    // segment's length.
    auto no_segment = co_await t.a->put_segment(id, 2, shared(t.segment(1)));
    EXPECT_EQ(kind(no_segment), Kind::Refused);
    auto by_receiver = co_await t.b->put_header(id, shared(t.header));
    EXPECT_EQ(kind(by_receiver), Kind::Gone);
    auto stored_header = co_await t.a->put_header(id, shared(t.header));
    EXPECT_TRUE(stored_header);
    auto second = co_await t.a->put_segment(id, 1, shared(t.segment(1)));
    EXPECT_TRUE(second);
    auto s = co_await t.a->status(id);
    EXPECT_TRUE(s->header_uploaded);
    // Ranges are half open: {1, 2} is segment 1 alone. Segments may arrive in any order, as
    // segment 0 is still missing here.
    EXPECT_EQ(s->uploaded.ranges(), (std::vector<IndexSet::Range>{{1, 2}}));

    t.server->expire(id);
    auto late = co_await t.a->put_segment(id, 0, shared(t.segment(0)));
    EXPECT_EQ(kind(late), Kind::Expired);
    auto expired = co_await t.a->status(id);
    EXPECT_EQ(expired->state, api::HoldState::Expired);
    // An expired hold stays visible until it is cancelled; after that its status is Gone.
    auto cancelled = co_await t.a->cancel(id);
    EXPECT_TRUE(cancelled);
    auto gone = co_await t.a->status(id);
    EXPECT_EQ(kind(gone), Kind::Gone);
  }(*this));
  const auto events = server->events();
  // Expiry tells the sender first and then the receiver, who hears of it although the hold never
  // became ready. Neither the late upload nor the cancel adds an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, a_dev.device_key());
  EXPECT_EQ(events[1].first, b_dev.device_key());
  EXPECT_TRUE(events[1].second.get<api::ServerEvent::HoldExpired>());
}

TEST_F(HoldStoreTest, ScriptedFailuresAndDelays) {
  // The count limits the failure to the next two status calls, so the third one succeeds. The
  // failure set for create below lasts until it is cleared.
  server->fail_next(HoldOp::Status, HoldError::unreachable("timed out"), 2);
  server->fail_always(HoldOp::Create, HoldError::quota_exceeded());
  run_awaitable([](HoldStoreTest& t) -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await t.a->create(t.request());
      EXPECT_EQ(refused.error().kind, HoldError::Kind::QuotaExceeded);
    }
    t.server->clear_failures(HoldOp::Create);
    const auto id = (co_await t.a->create(t.request()))->hold_id;
    auto first = co_await t.a->status(id);
    EXPECT_EQ(first.error().text(), "the hold store is unreachable: timed out");
    auto second = co_await t.a->status(id);
    EXPECT_FALSE(second);
    auto third = co_await t.a->status(id);
    EXPECT_TRUE(third);

    // Three stores at once, each held up; the first to finish ends the others.
    t.server->delay(HoldOp::PutSegment, 50ms);
    auto one = t.a->put_segment(id, 0, shared(t.segment(0)));
    auto two = t.a->put_segment(id, 1, shared(t.segment(1)));
    auto three = t.a->put_segment(id, 0, shared(t.segment(0)));
    // Segment 0 is stored twice on purpose, since calls are counted and not distinct segments. The
    // delay of 50 ms keeps all three in flight together, which the maximum of 3 below confirms.
    co_await async::first_of(std::move(one), std::move(two), std::move(three));
    // A call abandoned during its delay did nothing.
    t.server->delay(HoldOp::Complete, 10s);
    auto completing = t.a->complete(id);
    auto completed = co_await async::with_timeout(20ms, std::move(completing));
    EXPECT_FALSE(completed);
  }(*this));
  // Two refused creates and one that worked: failed calls are counted as well.
  EXPECT_EQ(server->count(HoldOp::Create), 3u);
  EXPECT_EQ(server->max_in_flight(HoldOp::PutSegment), 3u);
  // Every call has left, also the abandoned ones, and the abandoned complete did nothing.
  EXPECT_EQ(server->in_flight(HoldOp::PutSegment), 0u);
  EXPECT_EQ(server->in_flight(HoldOp::Complete), 0u);
  EXPECT_EQ(server->status_of(server->holds()[0])->state, api::HoldState::Uploading);
}

TEST_F(HoldStoreTest, BodiesCutShort) {
  const auto id = park();
  run_awaitable([](HoldStoreTest& t, HoldId hold) -> awaitable<void> {
    t.server->set_piece_size(100);
    // The cut at 250 is not a multiple of the piece size 100, so it falls inside the third piece
    // and must shorten it.
    t.server->cut_next_body(250);
    auto body = co_await t.b->get_segment(hold, 0, 0, 1040);
    std::size_t got = 0;
    for (;;) {
      auto piece = co_await (*body)->chunk();
      EXPECT_TRUE(piece);
      if (!*piece) break;
      got += (**piece)->size();
    }
    EXPECT_EQ(got, 250u);  // ended early, without an error

    // With a limit of zero and an error, the first chunk already fails. Opening the body still
    // succeeds, so a reader has to check each chunk.
    t.server->cut_next_body(0, HoldError::unreachable("the download stalled"));
    body = co_await t.b->get_segment(hold, 0, 0, 1040);
    auto stalled = co_await (*body)->chunk();
    EXPECT_EQ(stalled.error().text(), "the hold store is unreachable: the download stalled");

    body = co_await t.b->get_segment(hold, 0, 0, 1040);  // the cut was for one body only
    auto whole = co_await read_all(**body);
    EXPECT_EQ(whole.size(), 1040u);
  }(*this, id));
}

TEST_F(HoldStoreTest, ImmediateAnswersComeFromWhatTheDeviceKnows) {
  EXPECT_EQ(a->peer_presence(b_dev.device_key()), PeerPresence::Unknown);
  EXPECT_FALSE(a->peer_cert(b_dev.device_key()));
  EXPECT_FALSE(a->hold_secret());
  a->set_presence(b_dev.device_key(), PeerPresence::Offline);
  a->pin(b_dev.cert());
  a->set_hold_secret(a_dev.hold_secret());
  EXPECT_EQ(a->peer_presence(b_dev.device_key()), PeerPresence::Offline);
  EXPECT_EQ(a->peer_cert(b_dev.device_key()), b_dev.cert());
  EXPECT_EQ(a->hold_secret(), a_dev.hold_secret());
  a->unpin(b_dev.device_key());
  EXPECT_FALSE(a->peer_cert(b_dev.device_key()));
  EXPECT_EQ(b->peer_presence(a_dev.device_key()), PeerPresence::Unknown);  // each device its own view
  // The three lookups through a are counted, also the two that found nothing. Pinning and
  // unpinning are not lookups and leave the count alone.
  EXPECT_EQ(server->count(HoldOp::PeerCert), 3u);
  EXPECT_EQ(server->calls(HoldOp::PeerPresence)[0].device, b_dev.device_key());
  EXPECT_EQ(a->debug(), "HoldStore(" + a_dev.device_key().debug() + ")");
}

}  // namespace hold_store_test
}  // namespace kivo::testing
