/*
 * Checks how a guest request proves itself and how it is answered, mostly against one Shared built
 * on a fake clock, a fixed key and channels whose receiving ends the fixture keeps. The tests
 * build a header with the batch keys, change one piece of it, and see whether check_auth or
 * authenticate still accepts it. Counters then go through enter, which works on the batch's inner
 * state and is called here only under that batch's lock. Events sent along the way wait in a
 * channel until a test drains them, so each drain marks where the next check starts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kivo-core/guest/shared.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"

namespace kivo::guest {
namespace auth_test {

namespace asio = boost::asio;
using asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;
using net::guest_http::Endpoint;
using testing::FakeClock;
using testing::run_on;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string text_of(const Reply& r) {
  // Kept in a local because begin and end must come from the same object, which two separate calls
  // to bytes() would not promise.
  const auto b = r.bytes();
  return {b.begin(), b.end()};
}

std::optional<std::string> header_of(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    // An exact comparison that minds letter case; the first match wins.
    if (n == name) return v;
  }
  return std::nullopt;
}

class GuestAuth : public testing::RuntimeFixture {
 protected:
  // The key is fixed and kept as a member, so a test can derive the same batch keys as Shared and
  // work out the expected tags itself. The clock is declared before shared and is therefore
  // destroyed after it, which matters because the hooks take their time source from it.
  GuestAuth() {
    auto [etx, erx] = async::channel<TransferEvent>();
    auto [ntx, nrx] = async::channel<GuestNotice>();
    GuestConfig cfg("alice", "/nonexistent",
                    *GuestInterface::make(asio::ip::make_address_v4("192.168.1.20"), 24));
    GuestToken token;
    token.bytes.fill(0x11);
    key.bytes.fill(0x22);
    Hooks hooks;
    hooks.mono_clock = clock.mono();
    shared = std::make_shared<Shared>(SharedInit{std::move(cfg), token, key, std::move(etx), std::move(ntx),
                                                 rt.executor(), rt.blocking_executor(), std::move(hooks)});
    events.emplace(std::move(erx));
    notices.emplace(std::move(nrx));
  }

  // A request of the page's kind, tagged with the keys of `id` for the counter.
  RequestHead tagged(const GuestBatchId& id, std::uint64_t counter, const Bytes& body, std::string method = "PUT",
                     std::string path = "/g/t/batches/x/files/0/chunks/0") const {
    RequestHead h;
    h.method = std::move(method);
    h.path = std::move(path);
    const auto keys = BatchKeys::derive(key, id);
    // The header is the decimal counter, a full stop and the encoded tag, so counter 7 gives "7."
    // and then the tag. Method and path are read from h because the parameters have already been
    // moved from.
    h.auth = std::to_string(counter) + "." + encode_base64(keys.request_tag(h.method, h.path, counter, body).bytes);
    return h;
  }

  std::shared_ptr<Batch> add_batch(std::uint64_t counter) {
    api::GuestManifest m{"Browser", {{"a.txt", 10}}};
    // The counter passed here counts as already used: a batch made with 7 refuses 7 and takes 8.
    auto b = Batch::from_manifest(*GuestBatchId::random(), *TransferId::random(), m,
                                  asio::ip::make_address("192.168.1.77"), counter, 16, shared->now());
    shared->add_batch(b);
    return b;
  }

  // Runs f with the batch's state locked.
  template <class F>
  auto locked(const std::shared_ptr<Batch>& b, F f) {
    // f runs while the guard g is held, and its result is handed out as a value. Don't return a
    // reference into BatchInner, as it would be used after the lock is gone.
    return run_on(rt, [&]() -> awaitable<decltype(f(std::declval<BatchInner&>()))> {
      auto g = co_await b->lock();
      co_return f(*g);
    }());
  }

  std::vector<TransferEvent> drain() {
    // Takes what is queued without waiting and leaves the channel empty, so a later drain shows
    // only newer events.
    std::vector<TransferEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  FakeClock clock;
  GuestKey key;
  std::shared_ptr<Shared> shared;
  std::optional<async::Receiver<TransferEvent>> events;
  std::optional<async::Receiver<GuestNotice>> notices;
};

TEST_F(GuestAuth, TheHeaderReadsAsACounterAndATagOverTheRequestAsSent) {
  const GuestBatchId id = *GuestBatchId::random();
  const auto keys = BatchKeys::derive(key, id);
  const Bytes body = {'a', 'b', 'c'};
  const RequestHead right = tagged(id, 7, body);
  // Cuts off "7.", which is two characters only because the counter has a single digit.
  const std::string tag = right.auth->substr(2);
  const Hash full = keys.request_tag(right.method, right.path, 7, body);
  const std::string short_tag = encode_base64(std::span(full.bytes).first(31));
  const std::string too_long_tag = encode_base64(Bytes(33, 1));

  EXPECT_EQ(Shared::check_auth(right, body, keys).ok, true);
  EXPECT_EQ(Shared::check_auth(right, body, keys).counter, 7u);

  struct Case {
    const char* what;
    std::optional<std::string> auth;
    bool ok;
  };
  // The tag covers the counter's value, not its spelling: "+7" and "007" both read as 7 and pass
  // with the same tag. "8" is well formed but fails, since the tag was made for 7.
  // 18446744073709551616 is one more than 64 bits can hold, so it must be refused rather than wrap
  // to 0.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"no full stop", "7" + tag, false},
      {"an empty counter", "." + tag, false},
      {"a lone sign", "+." + tag, false},
      {"a signed counter", "+7." + tag, true},
      {"a minus sign", "-7." + tag, false},
      {"a leading zero", "007." + tag, true},
      {"a space", " 7." + tag, false},
      {"a fill character", "7." + tag + "=", false},
      {"a 31-byte tag", "7." + short_tag, false},
      {"a 33-byte tag", "7." + too_long_tag, false},
      {"an empty tag", "7.", false},
      {"standard base64", "7." + std::string(tag).replace(0, 1, "+"), false},
      {"the counter 2^64", "18446744073709551616." + tag, false},
      {"another counter", "8." + tag, false},
  };
  for (const auto& c : cases) {
    RequestHead h = right;
    h.auth = c.auth;
    EXPECT_EQ(Shared::check_auth(h, body, keys).ok, c.ok) << c.what;
  }

  // The largest counter reads; the tag covers method, path, counter and body exactly.
  const RequestHead top = tagged(id, UINT64_MAX, body);
  EXPECT_EQ(Shared::check_auth(top, body, keys).counter, UINT64_MAX);
  // Starts again from the accepted request before each change, so one field alone explains each
  // refusal. The "?x" case shows that a query string is part of the tagged path.
  RequestHead other = right;
  other.method = "POST";
  EXPECT_FALSE(Shared::check_auth(other, body, keys).ok);
  other = right;
  other.path += "?x";
  EXPECT_FALSE(Shared::check_auth(other, body, keys).ok);
  EXPECT_FALSE(Shared::check_auth(right, Bytes{'a', 'b'}, keys).ok);
  EXPECT_FALSE(Shared::check_auth(right, body, BatchKeys::derive(key, *GuestBatchId::random())).ok);
}

TEST_F(GuestAuth, AuthenticationFindsTheBatchOrSignsItsAbsence) {
  const auto b = add_batch(1);
  const Bytes body;

  auto found = shared->authenticate(tagged(b->id, 5, body, "GET", "/g/t/batches/x"), body, b->id);
  ASSERT_TRUE(std::holds_alternative<Shared::Authenticated>(found));
  const auto& a = std::get<Shared::Authenticated>(found);
  EXPECT_EQ(a.batch, b);
  EXPECT_EQ(a.counter, 5u);
  EXPECT_EQ(a.keys.auth, BatchKeys::derive(key, b->id).auth);

  // A wrong tag: the unsigned 403.
  RequestHead wrong = tagged(b->id, 5, body);
  // Changed after tagging, so the tag still stands for PUT and no longer fits.
  wrong.method = "DELETE";
  auto refused = shared->authenticate(wrong, body, b->id);
  ASSERT_TRUE(std::holds_alternative<Reply>(refused));
  const Reply& r403 = std::get<Reply>(refused);
  EXPECT_EQ(r403.status, 403);
  EXPECT_EQ(text_of(r403), R"({"error":"auth"})");
  EXPECT_TRUE(r403.headers.empty());

  // A right tag for a batch the link does not hold: 404, signed for its counter.
  const GuestBatchId unknown = *GuestBatchId::random();
  // Keys come from the link's key and the batch id alone, so a correct tag can be made, and
  // checked, for a batch that was never added.
  auto absent = shared->authenticate(tagged(unknown, 9, body), body, unknown);
  ASSERT_TRUE(std::holds_alternative<Reply>(absent));
  const Reply& r404 = std::get<Reply>(absent);
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(r404.content_type, "application/json");
  EXPECT_EQ(text_of(r404), R"({"error":"not_found"})");
  EXPECT_EQ(header_of(r404, "x-kivo-mac"),
            encode_base64(BatchKeys::derive(key, unknown).response_mac(9, r404.bytes()).bytes));
  // Neither the wrong tag nor the unknown batch has left a lockout entry.
  EXPECT_TRUE(shared->lockouts().size() == 0);
}

TEST_F(GuestAuth, EachCounterIsTakenOnceAndOnlyRising) {
  const auto b = add_batch(7);
  const auto t0 = shared->now();
  clock.advance(5s);
  struct Step {
    std::uint64_t counter;
    bool taken;
  };
  // Starting from 7, an equal or lower counter is refused. 8 is taken once, a jump to 1000 is
  // fine, and 999 is then too old although it was never used.
  const Step steps[] = {{7, false}, {6, false}, {8, true}, {8, false}, {1000, true}, {999, false}, {1001, true}};
  for (const auto& s : steps) {
    const bool taken = locked(b, [&](BatchInner& in) { return shared->enter(*b, in, s.counter); });
    EXPECT_EQ(taken, s.taken) << s.counter;
  }
  EXPECT_EQ(locked(b, [](BatchInner& in) { return in.last_counter; }), 1001u);
  // The fake clock was moved on after t0, so this shows that entering stamps the batch with the
  // current time.
  EXPECT_EQ(locked(b, [](BatchInner& in) { return in.heard; }), t0 + 5s);
  EXPECT_TRUE(drain().empty());
}

TEST_F(GuestAuth, AStalledAllowedBatchShowsAsReceivingOnceHeardFrom) {
  const auto b = add_batch(1);
  struct Case {
    const char* what;
    bool allowed;
    bool done;
    bool emits;
  };
  const Case cases[] = {
      {"allowed and unfinished", true, false, true},
      {"finished", true, true, false},
      {"still waiting", false, false, false},
  };
  // The batch already counts 1 as used and every use below increments first: the first case enters
  // 2 and 3, the second 4 and the third 5.
  std::uint64_t counter = 1;
  for (const auto& c : cases) {
    locked(b, [&](BatchInner& in) {
      in.stalled = true;
      in.allowed = c.allowed;
      in.done = c.done;
      in.state = c.allowed ? GuestBatchState::Allowed : GuestBatchState::Waiting;
      return 0;
    });
    EXPECT_TRUE(locked(b, [&](BatchInner& in) { return shared->enter(*b, in, ++counter); })) << c.what;
    // Drained before the second enter, so that the later empty drain proves the event is sent
    // once.
    const auto events_seen = drain();
    if (c.emits) {
      const TransferEvent receiving{TransferEvent::State{b->transfer_id, TransferState::receiving()}};
      EXPECT_EQ(events_seen, std::vector<TransferEvent>{receiving}) << c.what;
      EXPECT_FALSE(locked(b, [](BatchInner& in) { return in.stalled; })) << c.what;
      // Heard again: nothing more to say.
      EXPECT_TRUE(locked(b, [&](BatchInner& in) { return shared->enter(*b, in, ++counter); }));
      EXPECT_TRUE(drain().empty());
    } else {
      EXPECT_TRUE(events_seen.empty()) << c.what;
      // The counter was taken, yet the mark stays: being heard from clears it only for a batch
      // that is allowed and not done.
      EXPECT_TRUE(locked(b, [](BatchInner& in) { return in.stalled; })) << c.what;
    }
  }
  // A refused counter does not clear the mark.
  locked(b, [&](BatchInner& in) {
    in.stalled = true;
    in.allowed = true;
    in.done = false;
    in.state = GuestBatchState::Allowed;
    return 0;
  });
  // Passes counter without incrementing it. It is still 5, the last one taken, so enter refuses
  // it.
  EXPECT_FALSE(locked(b, [&](BatchInner& in) { return shared->enter(*b, in, counter); }));
  EXPECT_TRUE(drain().empty());
}

TEST(GuestReplies, TheFixedAnswersAndSignedOnesAreExact) {
  const Reply e = ended();
  EXPECT_EQ(e.status, 410);
  EXPECT_EQ(text_of(e), R"({"error":"ended"})");
  const Reply a = auth_failed();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(text_of(a), R"({"error":"auth"})");

  GuestKey key;
  key.bytes.fill(3);
  const auto keys = BatchKeys::derive(key, GuestBatchId{});
  const Reply dup = signed_error(keys, 12, api::GuestErrorKind::Duplicate, 4);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(text_of(dup), R"({"error":"duplicate","next":4})");
  // The MAC covers the request's counter, 12, together with the body bytes, so the "next" value is
  // signed too.
  EXPECT_EQ(header_of(dup, "x-kivo-mac"), encode_base64(keys.response_mac(12, dup.bytes()).bytes));
  const Reply empty = signed_reply(keys, 13, 204, {});
  EXPECT_EQ(empty.status, 204);
  // A 204 has no body but is signed all the same, over the counter and an empty body.
  EXPECT_EQ(header_of(empty, "x-kivo-mac"), encode_base64(keys.response_mac(13, {}).bytes));
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without fill.
  EXPECT_EQ(header_of(empty, "x-kivo-mac")->size(), 43u);
}

}  // namespace auth_test
}  // namespace kivo::guest
