// Held objects against the account server: uploads through the retry policy with their
// own time-out, downloads with ranges and expected lengths, read piece by piece with the
// stall rule, and one attempt for an error answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "kivo-core/util/select.hpp"
#include "testing/random_bytes.hpp"

namespace kivo::link::test {
namespace hold_objects_test {

using C = api::ApiErrorCode;
using std::chrono::milliseconds;

HoldId hold_id(std::uint8_t seed) {
  HoldId h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Opens the download and reads it to its end: the pieces, or the error that ended it.
struct Read {
  std::vector<Bytes> pieces;
  std::optional<ApiCallError> open_error;
  std::optional<ApiCallError> read_error;
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) out += text_of(p);
    return out;
  }
};

awaitable<Read> download(const ServerClient& c, HoldId hold, HoldObject object, std::optional<ByteRange> range,
                         std::optional<std::uint64_t> expected) {
  Read out;
  auto d = co_await c.open_hold_object(test_token(), hold, object, range, expected);
  if (!d) {
    out.open_error = d.error();
    co_return out;
  }
  for (;;) {
    auto piece = co_await d->chunk();
    if (!piece) {
      out.read_error = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    out.pieces.emplace_back((*piece)->begin(), (*piece)->end());
  }
}

TEST_F(LinkTest, AnUploadRetriedAfter503ResendsTheSameBuffer) {
  const HoldId hold = hold_id(1);
  const std::string path = hold_object_path(hold, HoldObject::chunk_at(2));
  server.script("PUT", path, {Step::answer(Reply::empty(503)), Step::route()});
  const auto data = kivo::testing::random_bytes(300000, 9);
  const SharedBytes body = std::make_shared<const Bytes>(data.begin(), data.end());
  RecordedWaits waits;
  auto r = run(client(quick_options(), ClientSeams{{}, nullptr, waits.fn()})
                   .put_hold_object(test_token(), hold, HoldObject::chunk_at(2), body));
  ASSERT_TRUE(r) << r.error().text();
  const auto puts = server.requests("PUT", path);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, text_of(*body));
  EXPECT_EQ(puts[1].body, text_of(*body));
  EXPECT_EQ(waits.taken(), std::vector<std::chrono::milliseconds>{100ms});
  const auto stored = server.holds().get(hold.to_base64(), "chunks/2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, text_of(*body));
  EXPECT_EQ(body.use_count(), 1);  // no attempt kept a hold on it

  // An error answer below 500 is final, as for any call.
  server.script("PUT", path, {Step::answer(Reply::error(413, C::PayloadTooLarge, "too big"))});
  auto refused = run(client().put_hold_object(test_token(), hold, HoldObject::chunk_at(2), body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "server answered 413 PayloadTooLarge: too big");
}

TEST_F(LinkTest, AnUploadIsTimedByItsSize) {
  // 64 KiB gives the request time-out plus 8 s, so an answer later than the plain
  // time-out still arrives; a download of a small object does not get that long.
  ClientOptions o = quick_options();
  o.request_timeout = 300ms;
  const HoldId hold = hold_id(2);
  const std::string path = hold_object_path(hold, HoldObject::header());
  Reply late = Reply::empty(204);
  late.delay = 800ms;
  server.script("PUT", path, {Step::answer(late)});
  auto c = client(o);
  EXPECT_EQ(c.object_timeout(64 << 10), Duration(300ms) + Duration(std::chrono::seconds(8)));
  auto r = run(c.put_hold_object(test_token(), hold, HoldObject::header(), std::make_shared<const Bytes>(64 << 10, 1)));
  EXPECT_TRUE(r) << r.error().text();
  // Without the size's allowance every attempt times out with the same delay.
  server.script("PUT", path, {Step::answer(late), Step::answer(late), Step::answer(late), Step::answer(late)});
  auto small = run(c.put_hold_object(test_token(), hold, HoldObject::header(), std::make_shared<const Bytes>(100, 1)));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "cannot reach the server: the request timed out");
}

TEST_F(LinkTest, DownloadsOfRangesAndExpectedLengths) {
  const HoldId hold = hold_id(3);
  const auto data = kivo::testing::random_bytes(100000, 4);
  const std::string object(data.begin(), data.end());
  server.holds().put(hold.to_base64(), "chunks/0", object);
  server.holds().put(hold.to_base64(), "header", object.substr(0, 1000));
  const std::string chunk = hold_object_path(hold, HoldObject::chunk_at(0));
  const std::string header = hold_object_path(hold, HoldObject::header());
  auto c = client();

  // A range is asked for and answered 206 with its bytes.
  auto ranged = run(download(c, hold, HoldObject::chunk_at(0), ByteRange{0, 65536}, 65536));
  ASSERT_FALSE(ranged.open_error) << ranged.open_error->text();
  ASSERT_FALSE(ranged.read_error) << ranged.read_error->text();
  EXPECT_EQ(ranged.all(), object.substr(0, 65536));
  EXPECT_EQ(server.requests().back().header("range"), "bytes=0-65535");
  auto middle = run(download(c, hold, HoldObject::chunk_at(0), ByteRange{70000, 70010}, 10));
  EXPECT_EQ(middle.all(), object.substr(70000, 10));

  struct Case {
    const char* name;
    Step step;
    std::optional<ByteRange> range;
    std::optional<std::uint64_t> expected;
    std::string open_error;  // empty: opens
  };
  Reply whole = Reply::bytes(200, object.substr(0, 1000));
  Reply ranged_answer = Reply::bytes(206, object.substr(0, 1000));
  Reply short_one = Reply::bytes(200, object.substr(0, 999));
  Reply no_length = Reply::bytes(200, object.substr(0, 999));
  no_length.chunked = true;
  const Case cases[] = {
      {"200 to a ranged request", Step::answer(whole), ByteRange{0, 65536}, 65536,
       "unexpected server response: the server ignored the byte range"},
      {"999 declared, 1000 expected", Step::answer(short_one), std::nullopt, 1000,
       "unexpected server response: the object has an unexpected length"},
      {"no length declared, 1000 expected", Step::answer(no_length), std::nullopt, 1000, ""},
      {"206 without a range asked", Step::answer(ranged_answer), std::nullopt, std::nullopt, ""},
      {"the length as expected", Step::answer(whole), std::nullopt, 1000, ""},
      {"404 without a body", Step::answer(Reply::empty(404)), std::nullopt, std::nullopt,
       "unexpected server response: HTTP 404 without an error body"},
      {"503 without a body", Step::answer(Reply::empty(503)), std::nullopt, std::nullopt,
       "server answered 503 Internal: HTTP 503"},
      {"404 with an error record", Step::route(), std::nullopt, std::nullopt,
       "server answered 404 NotFound: no such object"},
      {"429 is not retried here", Step::answer(Reply::error(429, C::RateLimited, "", 1)), std::nullopt, std::nullopt,
       "server answered 429 RateLimited"},
  };
  const HoldId missing = hold_id(99);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool route = k.step.kind == Step::Kind::Route;
    const HoldId which = route ? missing : hold;
    const std::string path = hold_object_path(which, HoldObject::header());
    server.script("GET", path, {k.step});
    const std::size_t before = server.count("GET", path);
    auto got = run(download(c, which, HoldObject::header(), k.range, k.expected));
    EXPECT_EQ(server.count("GET", path) - before, 1u);  // one attempt, never more
    if (k.open_error.empty()) {
      ASSERT_FALSE(got.open_error) << got.open_error->text();
      EXPECT_FALSE(got.read_error);
    } else {
      ASSERT_TRUE(got.open_error);
      EXPECT_EQ(got.open_error->text(), k.open_error);
    }
  }
  // Whatever a download without a declared length delivers is handed on.
  server.script("GET", header, {Step::answer(no_length)});
  EXPECT_EQ(run(download(c, hold, HoldObject::header(), std::nullopt, 1000)).all(), object.substr(0, 999));
}

TEST_F(LinkTest, AStalledBodyFailsAndATrickleDoesNot) {
  // The stall time-out is the request time-out; without an expected length the whole
  // download may take 1024 s more.
  ClientOptions o = quick_options();
  o.request_timeout = 500ms;
  const HoldId hold = hold_id(4);
  const std::string path = hold_object_path(hold, HoldObject::header());
  const std::string body(2000, 'k');
  Reply stall = Reply::bytes(200, body);
  stall.stall_after = 700;
  Reply trickle = Reply::bytes(200, body.substr(0, 10));
  trickle.trickle_bytes = 1;
  trickle.trickle_gap = 150ms;  // well under the stall time-out, ten times over
  Reply cut = Reply::bytes(200, body);
  cut.close_after = 300;
  server.script("GET", path, {Step::answer(stall)});
  auto c = client(o);

  auto stalled = run(download(c, hold, HoldObject::header(), std::nullopt, std::nullopt));
  ASSERT_TRUE(stalled.read_error);
  EXPECT_EQ(stalled.read_error->text(), "cannot reach the server: the download stalled");
  EXPECT_EQ(stalled.all(), body.substr(0, 700));

  // The same from a task that is not on a strand (the deadline is then raced per piece). It
  // runs on the runtime's workers: a context of its own would be gone while the cancelled
  // read's completion still holds its executor.
  server.script("GET", path, {Step::answer(stall)});
  auto off_strand = kivo::testing::run_on(boost::asio::any_io_executor(rt.executor()),
                                          download(c, hold, HoldObject::header(), std::nullopt, std::nullopt));
  ASSERT_TRUE(off_strand.read_error);
  EXPECT_EQ(off_strand.read_error->text(), "cannot reach the server: the download stalled");

  server.script("GET", path, {Step::answer(trickle), Step::answer(cut), Step::answer(Reply::bytes(200, body))});

  auto slow = run(download(c, hold, HoldObject::header(), std::nullopt, std::nullopt));
  EXPECT_FALSE(slow.read_error) << slow.read_error->text();
  EXPECT_EQ(slow.all(), body.substr(0, 10));
  EXPECT_GE(slow.pieces.size(), 5u);  // handed on as it came, not collected

  auto broken = run(download(c, hold, HoldObject::header(), std::nullopt, std::nullopt));
  ASSERT_TRUE(broken.read_error);
  EXPECT_THAT(broken.read_error->text(), ::testing::StartsWith("cannot reach the server: the answer broke off: "));

  // A body read to its end gives back its connection for the next request.
  auto fine = run(download(c, hold, HoldObject::header(), std::nullopt, 2000));
  EXPECT_EQ(fine.all(), body);
  EXPECT_EQ(c.idle_connections(), 1u);

  // With an expected length the whole download is bounded too: 500 ms for 10 bytes.
  server.script("GET", path, {Step::answer(trickle)});
  auto bounded = run(download(c, hold, HoldObject::header(), std::nullopt, 10));
  ASSERT_TRUE(bounded.read_error);
  EXPECT_EQ(bounded.read_error->text(), "cannot reach the server: the request timed out");
}

TEST_F(LinkTest, ADroppedDownloadClosesItsConnection) {
  const HoldId hold = hold_id(5);
  server.holds().put(hold.to_base64(), "header", std::string(4 << 20, 'z'));
  auto c = client();
  const auto got = run([&]() -> awaitable<std::size_t> {
    auto d = co_await c.open_hold_object(test_token(), hold, HoldObject::header(), std::nullopt, std::nullopt);
    if (!d) co_return 0;
    auto first = co_await d->chunk();
    co_return first && *first ? (*first)->size() : 0;
  }());
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, 256u << 10);
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_TRUE(server.wait_closed(server.requests().front().connection));
  EXPECT_EQ(c.idle_connections(), 0u);
}

TEST_F(LinkTest, ADownloadReadIntoTheCallersBufferGivesItsConnectionBackAtItsLastByte) {
  const HoldId hold = hold_id(6);
  const auto data = kivo::testing::random_bytes(3u << 20, 6);
  server.holds().put(hold.to_base64(), "chunks/0", std::string(data.begin(), data.end()));
  auto c = client();
  // The caller reads in steps of its own size and stops at the last byte it asked for,
  // never reading the end.
  struct Got {
    Bytes bytes;
    std::size_t idle = 0;  // pooled connections before the download is dropped
  };
  const auto fetch = [&](std::uint64_t start, std::uint64_t end, std::size_t step) -> awaitable<Got> {
    Got out;
    auto d = co_await c.open_hold_object(test_token(), hold, HoldObject::chunk_at(0), ByteRange{start, end},
                                         end - start);
    if (!d) co_return out;
    out.bytes.resize(end - start);
    for (std::size_t filled = 0; filled < out.bytes.size();) {
      const std::size_t want = std::min(step, out.bytes.size() - filled);
      auto n = co_await d->read_into(std::span<std::uint8_t>(out.bytes).subspan(filled, want));
      if (!n || *n == 0 || *n > want) co_return Got{};
      filled += *n;
    }
    out.idle = c.idle_connections();
    co_return out;
  };
  const auto first = run(fetch(0, 2u << 20, (256u << 10) + 16));
  const auto second = run(fetch(1000, (3u << 20) - 7, 1000));
  EXPECT_EQ(first.bytes, Bytes(data.begin(), data.begin() + (2 << 20)));
  EXPECT_EQ(second.bytes, Bytes(data.begin() + 1000, data.end() - 7));
  EXPECT_EQ(first.idle, 1u);
  EXPECT_EQ(second.idle, 1u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

}  // namespace hold_objects_test
}  // namespace kivo::link::test
