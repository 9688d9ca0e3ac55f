#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <numeric>
#include <thread>

#include "kivo-core/net/node.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/async_support.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/udp_shim.hpp"

namespace kivo::net {
namespace quic_node_test {

namespace asio = boost::asio;

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_TRUE(cond)                      \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "failed: " #cond;            \
    co_return;                                    \
  }
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing::AllowList;

using async::first_of;
using async::sleep_for;

using testing::exchange;
using testing::read_to_end;
using testing::write_and_finish;

class QuicNodeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt_, std::move(a));
  }

  void SetUp() override {
    a_ = bind(1, hooks_a_);
    b_ = bind(2, hooks_b_);
  }
  void TearDown() override {
    run(close_all());
  }

  awaitable<void> close_all() {
    for (auto* n : {&a_, &b_, &c_}) {
      if (*n) co_await (*n)->close();
    }
  }

  Node bind(std::uint8_t key, std::shared_ptr<ContactHooks> hooks) {
    auto n = Node::bind(testing::loopback_settings(key, std::move(hooks)));
    if (!n) throw std::runtime_error(n.error().text());
    return *n;
  }

  awaitable<std::pair<Conn, Conn>> connect(const Node& from, const Node& to, DialTarget target) {
    return testing::connect(from, to, std::move(target));
  }
  awaitable<std::pair<Conn, Conn>> connect() { return connect(*a_, *b_, testing::target_of(*b_)); }

  async::Runtime rt_{4, 1};
  std::shared_ptr<AllowList> hooks_a_ = AllowList::everyone();
  std::shared_ptr<AllowList> hooks_b_ = AllowList::everyone();
  std::optional<Node> a_;
  std::optional<Node> b_;
  std::optional<Node> c_;
};

TEST_F(QuicNodeTest, DialByKeyAndExchangeOnStreamsBothWays) {
  auto [ab, ba] = run(connect());
  EXPECT_EQ(ab.remote_key(), b_->key());
  EXPECT_EQ(ba.remote_key(), a_->key());
  EXPECT_EQ(ab.alpn(), "kivo/1");
  EXPECT_EQ(ab.route(), PathKind::Direct);
  EXPECT_EQ(hooks_a_->asked(), (std::vector<TransportKey>{b_->key(), b_->key()}));  // before and after
  EXPECT_EQ(hooks_b_->asked(), std::vector<TransportKey>{a_->key()});

  // Sizes (opener's bytes, acceptor's answer) cover empty, tiny, odd and window-sized streams.
  const std::map<std::uint8_t, std::pair<std::size_t, std::size_t>> from_a = {
      {1, {0, 0}}, {2, {1, 5}}, {3, {3 << 20, 100}}, {4, {65537, 3 << 20}}};
  const std::map<std::uint8_t, std::pair<std::size_t, std::size_t>> from_b = {{7, {1000, 1 << 20}}, {8, {2 << 20, 0}}};
  run([&]() -> awaitable<void> {
    co_await (exchange(ab, ba, from_a) && exchange(ba, ab, from_b));
  }());

  const auto paths = ab.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(paths[0].addr, testing::target_of(*b_).direct_addrs[0]);
  EXPECT_GT(paths[0].stats.bytes_received, 4u << 20);
  EXPECT_GT(paths[0].stats.packets_sent, 1000u);
}

TEST_F(QuicNodeTest, DialTriesEveryDirectAddressAndKeepsTheOneThatAnswers) {
  testing::DatagramCounter silent(rt_.executor());
  DialTarget t = testing::target_of(*b_);
  t.direct_addrs.insert(t.direct_addrs.begin(), socket_addr_text(silent.address()));
  auto [ab, ba] = run(connect(*a_, *b_, t));
  EXPECT_GT(silent.count(), 0u);  // the handshake went to both
  const auto paths = ab.paths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_FALSE(paths[0].selected);
  EXPECT_TRUE(paths[1].selected);
  EXPECT_EQ(paths[1].addr, testing::target_of(*b_).direct_addrs[0]);
  // Once a path is chosen, no more QUIC goes to the other (only probes, to see whether
  // it starts answering).
  const std::size_t before = silent.quic_count();
  run(exchange(ab, ba, {{1, {100000, 100000}}}));
  EXPECT_EQ(silent.quic_count(), before);
}

TEST_F(QuicNodeTest, RefusedBeforeConnectSendsNoDatagram) {
  testing::DatagramCounter counter(rt_.executor());
  const TransportKey stranger = testing::test_key(3);
  hooks_a_->refuse(stranger);
  DialTarget t{stranger, std::nullopt, {socket_addr_text(counter.address())}};

  auto r = run(a_->dial(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Connect);
  EXPECT_EQ(counter.count(), 0u);

  // The counter does see a dial that is allowed (cut short: nobody answers there).
  hooks_a_->allow(stranger);
  auto cut = run([&]() -> awaitable<bool> {
    auto counted = [&]() -> awaitable<void> {
      while (counter.count() == 0) co_await sleep_for(std::chrono::milliseconds(1));
    };
    auto v = co_await first_of(a_->dial(t), counted());
    co_return v.index() == 1;
  }());
  EXPECT_TRUE(cut);
  EXPECT_GT(counter.count(), 0u);
}

TEST_F(QuicNodeTest, RefusedAfterHandshakeClosesWithNotAContact) {
  hooks_b_->refuse(a_->key());
  auto accepting = [&]() -> awaitable<NetResult<Conn>> {
    auto in = co_await b_->accept();
    co_return co_await in->finish();
  };
  // The dialler sees the refusal either at once or as the close of its connection.
  auto dialling = [&]() -> awaitable<NetError> {
    auto d = co_await a_->dial(testing::target_of(*b_));
    if (!d) co_return d.error();
    co_return co_await d->closed();
  };
  auto [accepted, seen] = run([&]() -> awaitable<std::tuple<NetResult<Conn>, NetError>> {
    co_return co_await (accepting() && dialling());
  }());
  EXPECT_EQ(seen, NetError::closed(1, "not a contact"));
  EXPECT_EQ(seen.text(), "connection closed with code 1: not a contact");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, NetError::Kind::Connect);
  EXPECT_EQ(hooks_b_->asked(), std::vector<TransportKey>{a_->key()});
}

TEST_F(QuicNodeTest, DiallingTheRightAddressWithTheWrongKeyFails) {
  DialTarget t = testing::target_of(*b_);
  t.transport_key = testing::test_key(3);
  auto r = run(a_->dial(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Connect);
  EXPECT_NE(r.error().text().find("not the dialled key"), std::string::npos) << r.error().text();
  // The acceptor's side of it fails too ...
  auto refused = run([&]() -> awaitable<NetResult<Conn>> {
    auto in = co_await b_->accept();
    co_return co_await in->finish();
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetError::Kind::Connect);
  // ... and the acceptor is unharmed: it takes the next, right dial.
  auto [ab, ba] = run(connect());
  EXPECT_EQ(ba.remote_key(), a_->key());
}

TEST_F(QuicNodeTest, ShortStreamsEndAndResetsArriveAsReset) {
  auto [ab, ba] = run(connect());
  run([&]() -> awaitable<void> {
    // Three bytes, then finish: an exact read of eight ends early; a full read gives 3.
    for (const bool exact : {true, false}) {
      auto out = co_await ab.open();
      const std::array<std::uint8_t, 3> three = {1, 2, 3};
      EXPECT_TRUE(co_await out->send->write_all(three));
      EXPECT_TRUE(out->send->finish());
      EXPECT_FALSE(out->send->finish());  // only once
      auto in = co_await ba.accept();
      std::array<std::uint8_t, 8> buf{};
      if (exact) {
        auto r = co_await in->recv->read_exact(buf);
        EXPECT_EQ(r, NetResult<void>(std::unexpected(NetError::ended())));
      } else {
        auto r = co_await in->recv->read_full(buf);
        EXPECT_EQ(r, NetResult<std::size_t>(3));
        EXPECT_EQ(co_await in->recv->read_full(buf), NetResult<std::size_t>(0));
      }
    }

    // The writer resets: the reader gets Reset.
    {
      auto out = co_await ab.open();
      const std::array<std::uint8_t, 10> some{};
      EXPECT_TRUE(co_await out->send->write_all(some));
      out->send->reset(7);
      auto in = co_await ba.accept();
      std::vector<std::uint8_t> buf(1 << 20);
      auto r = co_await in->recv->read_exact(buf);
      EXPECT_EQ(r, NetResult<void>(std::unexpected(NetError::reset())));
      EXPECT_FALSE(out->send->finish());
    }

    // The reader stops: the writer gets Reset.
    {
      auto out = co_await ab.open();
      std::vector<std::uint8_t> chunk(64 << 10);
      EXPECT_TRUE(co_await out->send->write_all(std::span(chunk).first(1)));
      auto in = co_await ba.accept();
      in->recv->stop(5);
      NetResult<void> w;
      for (int i = 0; i < 100000 && w; ++i) w = co_await out->send->write_all(chunk);
      EXPECT_EQ(w, NetResult<void>(std::unexpected(NetError::reset())));
      EXPECT_EQ(out->send->finish(), NetResult<void>(std::unexpected(NetError::reset())));
    }
  }());
}

TEST_F(QuicNodeTest, CloseCodesAndReasonsReachThePeer) {
  struct Case {
    std::uint8_t code;
    std::string reason;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {0, "shutdown", "shutdown"},
      {3, "unexpected device \u00e9", "unexpected device \u00e9"},
      {255, std::string("bad \xff utf-8"), "bad \ufffd utf-8"},
      {2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto [ab, ba] = run(connect());
    run([&]() -> awaitable<void> {
      // A read that is waiting when the peer closes ends with the close too.
      auto out = co_await ab.open();
      const std::array<std::uint8_t, 1> nine = {9};
      EXPECT_TRUE(co_await out->send->write_all(nine));
      auto in = co_await ba.accept();
      std::array<std::uint8_t, 1> one{};
      EXPECT_TRUE(co_await in->recv->read_exact(one));
      auto waiting = [&]() -> awaitable<NetResult<void>> {
        std::array<std::uint8_t, 4> more{};
        co_return co_await in->recv->read_exact(more);
      };
      auto closing = [&]() -> awaitable<void> {
        co_await testing::yield();
        ab.close(c.code, c.reason);
      };
      auto read = co_await (waiting() && closing());
      EXPECT_EQ(read, NetResult<void>(std::unexpected(NetError::closed(c.code, c.seen))));
      EXPECT_EQ(co_await ba.closed(), NetError::closed(c.code, c.seen));
      EXPECT_EQ(co_await ab.closed(), NetError::lost("closed locally"));
      auto after = co_await ab.open();
      EXPECT_FALSE(after);
    }());
  }
}

TEST_F(QuicNodeTest, LossyPathStillDeliversEveryByte) {
  testing::UdpShim shim(rt_.executor(), b_->local_endpoints()[0],
                        {.drop = 0.05, .duplicate = 0.05, .garbage = 0.03, .truncate = 0.03, .seed = 7});
  DialTarget t{b_->key(), std::nullopt, {socket_addr_text(shim.address())}};
  auto [ab, ba] = run(connect(*a_, *b_, t));
  const std::map<std::uint8_t, std::pair<std::size_t, std::size_t>> sizes = {{1, {2 << 20, 1 << 20}},
                                                                               {2, {777777, 1 << 20}}};
  run(exchange(ab, ba, sizes));
  EXPECT_GT(shim.counts().dropped.load(), 0u);
  EXPECT_GT(shim.counts().injected.load(), 0u);
  EXPECT_GT(ab.paths()[0].stats.packets_lost, 0u);
}

// The 4-byte big-endian head giving a frame body's length.
using FrameHead = std::array<std::uint8_t, 4>;
FrameHead frame_head(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Whether every owner is let go within five seconds (the last acknowledgements may still
// be on their way).
template <class T>
bool wait_released(const std::vector<std::weak_ptr<T>>& owners) {
  const auto released = [&] {
    return std::all_of(owners.begin(), owners.end(), [](const auto& w) { return w.expired(); });
  };
  for (int i = 0; i < 500 && !released(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return released();
}

// Bytes handed over by write_shared: each piece's owner scribbles over them when it is
// let go, so a stream that lets go before the peer acknowledged (and a loss resends
// from them) delivers the scribble.
struct ScribbledPiece {
  std::vector<std::uint8_t> bytes;
  ~ScribbledPiece() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xEE}); }
};

TEST_F(QuicNodeTest, SharedWritesSurviveLossAndAreLetGoOnceAcknowledged) {
  testing::UdpShim shim(rt_.executor(), b_->local_endpoints()[0], {.drop = 0.05, .duplicate = 0.02, .seed = 11});
  DialTarget t{b_->key(), std::nullopt, {socket_addr_text(shim.address())}};
  auto [ab, ba] = run(connect(*a_, *b_, t));
  // Pieces below and above the size the stream keeps in place, mixed with copied writes.
  const std::vector<std::size_t> sizes = {100, 300000, 8191, 8192, 1 << 20, 5, 65536, 700001, 1};
  const auto expected = testing::pattern(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 3);
  std::vector<std::weak_ptr<ScribbledPiece>> owners;
  run([&]() -> awaitable<void> {
    auto sending = [&]() -> awaitable<void> {
      auto p = co_await ab.open();
      if (!p) throw std::runtime_error("open: " + p.error().text());
      std::size_t off = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto part = std::span(expected).subspan(off, sizes[i]);
        off += sizes[i];
        NetResult<void> w;
        if (i % 3 == 2) {
          w = co_await p->send->write_all(part);
        } else {
          auto piece = std::make_shared<ScribbledPiece>();
          piece->bytes.assign(part.begin(), part.end());
          owners.push_back(piece);
          const auto bytes = std::span<const std::uint8_t>(piece->bytes);
          SharedBytes shared{std::move(piece), bytes};
          w = co_await p->send->write_shared(std::move(shared));
        }
        if (!w) throw std::runtime_error("write: " + w.error().text());
      }
      if (auto f = p->send->finish(); !f) throw std::runtime_error("finish: " + f.error().text());
      // Held until the peer has everything: the receiver answers only then.
      std::array<std::uint8_t, 1> done{};
      auto r = co_await p->recv->read_exact(done);
      if (!r) throw std::runtime_error("answer: " + r.error().text());
    };
    auto receiving = [&]() -> awaitable<std::vector<std::uint8_t>> {
      auto p = co_await ba.accept();
      if (!p) throw std::runtime_error("accept: " + p.error().text());
      auto got = co_await read_to_end(*p->recv);
      const std::array<std::uint8_t, 1> answer = {1};
      co_await write_and_finish(*p->send, answer);
      co_return got;
    };
    auto got = co_await (sending() && receiving());
    EXPECT_TRUE(got == expected) << "the received bytes differ";
  }());
  EXPECT_GT(shim.counts().dropped.load(), 0u);
  EXPECT_TRUE(wait_released(owners)) << "every piece is let go once acknowledged";
}

// Frames of a 4-byte head giving the body's length, written head and body together and
// read the same way, under loss: every body arrives whole and in step, a pick of no body
// leaves the bytes for a plain read, and a stream that ends inside a body gives Ended.
TEST_F(QuicNodeTest, HeadsAndBodiesTravelTogetherUnderLoss) {
  testing::UdpShim shim(rt_.executor(), b_->local_endpoints()[0], {.drop = 0.05, .duplicate = 0.02, .seed = 5});
  DialTarget t{b_->key(), std::nullopt, {socket_addr_text(shim.address())}};
  auto [ab, ba] = run(connect(*a_, *b_, t));
  const std::vector<std::uint32_t> sizes = {0, 1, 300000, 8192, 65536, 1 << 20, 17, 262144};
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> owners;
  run([&]() -> awaitable<void> {
    auto sending = [&]() -> awaitable<void> {
      auto p = co_await ab.open();
      if (!p) throw std::runtime_error("open: " + p.error().text());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto body = std::make_shared<const std::vector<std::uint8_t>>(testing::pattern(sizes[i], i + 1));
        owners.push_back(body);
        const auto head = frame_head(sizes[i]);
        const auto bytes = std::span<const std::uint8_t>(*body);
        SharedBytes shared{std::move(body), bytes};
        auto w = co_await p->send->write_head_shared(head, std::move(shared));
        if (!w) throw std::runtime_error("write: " + w.error().text());
      }
      // A last frame promising more body than follows.
      const auto head = frame_head(1000);
      const std::vector<std::uint8_t> cut(10, 7);
      SharedBytes copied{nullptr, cut};
      if (auto w = co_await p->send->write_head_shared(head, std::move(copied)); !w)
        throw std::runtime_error("write: " + w.error().text());
      if (auto f = p->send->finish(); !f) throw std::runtime_error("finish: " + f.error().text());
    };
    auto receiving = [&]() -> awaitable<void> {
      auto p = co_await ba.accept();
      if (!p) throw std::runtime_error("accept: " + p.error().text());
      std::vector<std::uint8_t> body;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::array<std::uint8_t, 4> head{};
        std::uint32_t declared = 0;
        // Every third frame's body is left to a plain read after the head.
        const bool later = i % 3 == 1;
        const RecvHalf::BodyFor pick = [&](std::span<const std::uint8_t> h) {
          declared = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
          body.assign(declared, 0);
          return later ? std::span<std::uint8_t>() : std::span<std::uint8_t>(body);
        };
        auto r = co_await p->recv->read_head_body(head, pick);
        EXPECT_TRUE(r) << "frame " << i << ": " << (r ? "" : r.error().text());
        if (later && declared > 0) {
          auto rest = co_await p->recv->read_exact(body);
          EXPECT_TRUE(rest) << "frame " << i;
        }
        EXPECT_EQ(declared, sizes[i]) << "frame " << i;
        EXPECT_TRUE(body == testing::pattern(sizes[i], i + 1)) << "frame " << i << ": the body differs";
      }
      std::array<std::uint8_t, 4> head{};
      std::vector<std::uint8_t> tail(1000);
      const RecvHalf::BodyFor all = [&](std::span<const std::uint8_t>) { return std::span<std::uint8_t>(tail); };
      auto r = co_await p->recv->read_head_body(head, all);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, NetError::Kind::Ended) << r.error().text();
      }
    };
    co_await (sending() && receiving());
  }());
  EXPECT_GT(shim.counts().dropped.load(), 0u);
  EXPECT_TRUE(wait_released(owners)) << "every body is let go once acknowledged";
}

// The same frames written and read in batches, each batch in one visit to the
// connection, under loss: every body arrives whole and in step across batches, a pick
// that says no more ends a batch early, and a stream that ends inside a batch gives Ended.
TEST_F(QuicNodeTest, BatchesOfFramesTravelInStepUnderLoss) {
  testing::UdpShim shim(rt_.executor(), b_->local_endpoints()[0], {.drop = 0.05, .duplicate = 0.02, .seed = 6});
  DialTarget t{b_->key(), std::nullopt, {socket_addr_text(shim.address())}};
  auto [ab, ba] = run(connect(*a_, *b_, t));
  const std::vector<std::uint32_t> sizes = {262144, 0, 1, 300000, 8192, 65536, 1 << 20, 17, 262144, 4096};
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> owners;
  run([&]() -> awaitable<void> {
    auto sending = [&]() -> awaitable<void> {
      auto p = co_await ab.open();
      if (!p) throw std::runtime_error("open: " + p.error().text());
      std::vector<FrameHead> heads;
      heads.reserve(sizes.size() + 2);
      for (std::size_t from = 0; from < sizes.size(); from += 3) {
        std::vector<SharedFrame> batch;
        for (std::size_t i = from; i < std::min(sizes.size(), from + 3); ++i) {
          auto body = std::make_shared<const std::vector<std::uint8_t>>(testing::pattern(sizes[i], i + 1));
          owners.push_back(body);
          heads.push_back(frame_head(sizes[i]));
          const auto bytes = std::span<const std::uint8_t>(*body);
          batch.push_back(SharedFrame{heads.back(), SharedBytes{std::move(body), bytes}});
        }
        auto w = co_await p->send->write_frames_shared(std::move(batch));
        if (!w) throw std::runtime_error("write: " + w.error().text());
      }
      // A last batch: a whole frame, then one promising more body than follows.
      const std::vector<std::uint8_t> cut(10, 7);
      std::vector<SharedFrame> last;
      heads.push_back(frame_head(10));
      last.push_back(SharedFrame{heads.back(), SharedBytes{nullptr, cut}});
      heads.push_back(frame_head(1000));
      last.push_back(SharedFrame{heads.back(), SharedBytes{nullptr, cut}});
      if (auto w = co_await p->send->write_frames_shared(std::move(last)); !w)
        throw std::runtime_error("write: " + w.error().text());
      if (auto f = p->send->finish(); !f) throw std::runtime_error("finish: " + f.error().text());
    };
    auto receiving = [&]() -> awaitable<void> {
      auto p = co_await ba.accept();
      if (!p) throw std::runtime_error("accept: " + p.error().text());
      std::vector<std::vector<std::uint8_t>> bodies(sizes.size());
      std::size_t next = 0;
      std::vector<std::uint8_t> heads(4 * 4);
      // Frame 4 (8192 bytes) ends its batch.
      const RecvHalf::FrameFor pick = [&](std::size_t, std::span<const std::uint8_t> h) -> RecvHalf::FramePick {
        const std::uint32_t n =
            std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
        const std::size_t i = next++;
        EXPECT_EQ(n, sizes[i]) << "frame " << i;
        bodies[i].assign(n, 0);
        return {bodies[i], i != 4};
      };
      std::vector<std::size_t> batches;
      while (next < sizes.size()) {
        const std::size_t room = std::min<std::size_t>(4, sizes.size() - next);
        auto r = co_await p->recv->read_frames(std::span(heads).first(4 * room), 4, pick);
        if (!r) throw std::runtime_error("read: " + r.error().text());
        batches.push_back(*r);
      }
      EXPECT_EQ(batches, (std::vector<std::size_t>{4, 1, 4, 1}));
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(bodies[i] == testing::pattern(sizes[i], i + 1)) << "frame " << i << ": the body differs";
      }
      std::vector<std::uint8_t> tail;
      std::size_t picked = 0;
      const RecvHalf::FrameFor all = [&](std::size_t, std::span<const std::uint8_t> h) {
        ++picked;
        tail.assign(std::uint32_t{h[2]} << 8 | h[3], 0);
        return RecvHalf::FramePick{tail, true};
      };
      auto r = co_await p->recv->read_frames(heads, 4, all);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, NetError::Kind::Ended) << r.error().text();
      }
      EXPECT_EQ(picked, 2u) << "the whole frame, then the cut one";
    };
    co_await (sending() && receiving());
  }());
  EXPECT_GT(shim.counts().dropped.load(), 0u);
  EXPECT_TRUE(wait_released(owners)) << "every body is let go once acknowledged";
}

TEST_F(QuicNodeTest, HostileDatagramsDoNotHurt) {
  auto [ab, ba] = run(connect());
  // Datagrams of every broken kind at the acceptor's socket while the connection runs.
  asio::ip::udp::socket raw(rt_.executor());
  raw.open(asio::ip::udp::v4());
  const auto to = b_->local_endpoints()[0];
  std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x00},
      {0xc0},                                 // a long header and nothing else
      {0xc0, 0x00, 0x00, 0x00, 0x01, 0xff},   // version 1 with a DCID length beyond the bytes
      {0x80, 0xde, 0xad, 0xbe, 0xef, 0x08},   // an unknown version
      {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},  // short header, unknown id
  };
  for (std::uint32_t seed = 1; seed < 200; ++seed) {
    auto p = testing::pattern(seed * 7 % 1500 + 1, seed);
    if (seed % 3 == 0) p[0] = 0xc0;  // looks like an Initial
    if (seed % 5 == 0 && p.size() > 5) p[1] = 0, p[2] = 0, p[3] = 0, p[4] = 1;
    junk.push_back(std::move(p));
  }
  auto initial = testing::pattern(1200, 99);  // a full-size "Initial" of noise
  initial[0] = 0xc3, initial[1] = 0, initial[2] = 0, initial[3] = 0, initial[4] = 1, initial[5] = 8;
  junk.push_back(initial);
  for (int round = 0; round < 5; ++round) {
    for (const auto& j : junk) raw.send_to(asio::buffer(j), to);
  }
  run(exchange(ab, ba, {{1, {1 << 20, 1 << 20}}}));
  // Still accepting new peers.
  c_ = bind(3, AllowList::everyone());
  auto [cb, bc] = run(connect(*c_, *b_, testing::target_of(*b_)));
  EXPECT_EQ(bc.remote_key(), c_->key());
}

TEST_F(QuicNodeTest, BadDirectAddressesAreRefusedByText) {
  const std::vector<std::string> bad = {"1.2.3.4",   "1.2.3.4:",        "1.2.3.4:65536", "[::1]",   "::1:80",
                                        "localhost:80", "1.2.3:80",     "01.2.3.4:80",   "[fe80::1%eth0]:80",
                                        "[1.2.3.4]:80", "1.2.3.4:+80",  " 1.2.3.4:80",   ""};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    DialTarget t{b_->key(), std::nullopt, {testing::target_of(*b_).direct_addrs[0], text}};
    auto r = run(a_->dial(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NetError::bad_address("bad socket address " + text));
    EXPECT_EQ(r.error().text(), "bad peer address: bad socket address " + text);
  }
  for (const auto& good : {"1.2.3.4:5", "[::1]:80", "255.255.255.255:65535", "[::ffff:1.2.3.4]:0"}) {
    auto ep = parse_socket_addr(good);
    ASSERT_TRUE(ep) << good;
    EXPECT_EQ(socket_addr_text(*ep), good);
  }
  EXPECT_EQ(hooks_a_->calls(), 0);  // nothing was dialled

  DialTarget not_a_key{TransportKey{}, std::nullopt, {"127.0.0.1:1"}};
  auto r = run(a_->dial(not_a_key));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::BadAddress);
}

TEST_F(QuicNodeTest, AddrListsLoopbackForWildcardSockets) {
  auto s = testing::loopback_settings(3, AllowList::everyone());
  s.bind_addrs = {{asio::ip::udp::v4(), 0}};
  auto n = Node::bind(s);
  ASSERT_TRUE(n);
  c_ = *n;
  const auto port = c_->local_endpoints()[0].port();
  const DialTarget self = c_->addr();
  EXPECT_EQ(self.transport_key, c_->key());
  EXPECT_FALSE(self.relay_url);
  ASSERT_FALSE(self.direct_addrs.empty());
  EXPECT_EQ(self.direct_addrs.back(), "127.0.0.1:" + std::to_string(port));
  for (const auto& a : self.direct_addrs) EXPECT_TRUE(a.ends_with(":" + std::to_string(port))) << a;

  // A node bound to one address lists just that one; and it can be dialled by it.
  EXPECT_EQ(b_->addr().direct_addrs, testing::target_of(*b_).direct_addrs);
  auto [cb, bc] = run(connect(*c_, *b_, b_->addr()));
  EXPECT_EQ(cb.remote_key(), b_->key());

  EXPECT_TRUE(is_interface_addr(asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(is_interface_addr(asio::ip::make_address("192.0.2.1")));
}

TEST_F(QuicNodeTest, DialsOverIpv6Loopback) {
  if (!is_interface_addr(asio::ip::make_address("::1"))) GTEST_SKIP() << "this machine has no IPv6 loopback";
  auto s = testing::loopback_settings(3, AllowList::everyone());
  s.bind_addrs = {{asio::ip::make_address("::1"), 0}};
  auto n = Node::bind(s);
  ASSERT_TRUE(n) << n.error().text();
  c_ = *n;
  auto s4 = testing::loopback_settings(4, AllowList::everyone());
  s4.bind_addrs = {{asio::ip::udp::v6(), 0}, {asio::ip::udp::v4(), 0}};
  auto d = Node::bind(s4);
  ASSERT_TRUE(d) << d.error().text();
  const DialTarget t = c_->addr();
  ASSERT_EQ(t.direct_addrs.size(), 1u);
  EXPECT_TRUE(t.direct_addrs[0].starts_with("[::1]:")) << t.direct_addrs[0];
  auto [dc, cd] = run(connect(*d, *c_, t));
  EXPECT_EQ(dc.paths()[0].addr, t.direct_addrs[0]);
  run(exchange(dc, cd, {{1, {200000, 1000}}}));
  run(d->close());
}

TEST_F(QuicNodeTest, WaitsCanBeCancelled) {
  auto [ab, ba] = run(connect());
  run([&]() -> awaitable<void> {
    auto out = co_await ab.open();
    const std::array<std::uint8_t, 1> one = {1};
    EXPECT_TRUE(co_await out->send->write_all(one));
    auto in = co_await ba.accept();
    std::array<std::uint8_t, 16> buf{};
    auto r1 = co_await first_of(in->recv->read_full(buf), sleep_for(std::chrono::milliseconds(50)));
    EXPECT_EQ(r1.index(), 1u);
    // The cancelled read took the byte it had with it; the stream itself reads on, and
    // nothing is written into the abandoned buffer.
    const std::array<std::uint8_t, 3> three = {7, 8, 9};
    EXPECT_TRUE(co_await out->send->write_all(three));
    EXPECT_TRUE(out->send->finish());
    std::array<std::uint8_t, 16> next{};
    EXPECT_EQ(co_await in->recv->read_full(next), NetResult<std::size_t>(3));
    EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.begin() + 3), std::vector<std::uint8_t>({7, 8, 9}));
    EXPECT_EQ(buf[1], 0);
    // Cancelled after two turns of the strand.
    EXPECT_FALSE(co_await testing::ready_now(ba.accept()));
    EXPECT_FALSE(co_await testing::ready_now(ba.closed()));
    EXPECT_FALSE(co_await testing::ready_now(b_->accept()));
    testing::DatagramCounter silent(co_await asio::this_coro::executor);
    DialTarget nowhere;
    nowhere.transport_key = testing::test_key(4);
    nowhere.direct_addrs.push_back(socket_addr_text(silent.address()));
    EXPECT_FALSE(co_await testing::ready_now(a_->dial(nowhere)));
  }());
  // The connection still works after the cancelled waits.
  run(exchange(ab, ba, {{5, {1000, 1000}}}));
}

TEST_F(QuicNodeTest, ManyStreamsOneAfterAnother) {
  // More streams than the peer grants at once: released streams give credit back.
  auto [ab, ba] = run(connect());
  constexpr int kStreams = 600;
  run([&]() -> awaitable<void> {
    auto opener = [&]() -> awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto p = co_await ab.open();
        if (!p) throw std::runtime_error("open: " + p.error().text());
        const std::array<std::uint8_t, 2> b = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        co_await write_and_finish(*p->send, b);
      }
    };
    auto acceptor = [&]() -> awaitable<int> {
      int seen = 0;
      for (int i = 0; i < kStreams; ++i) {
        auto p = co_await ba.accept();
        if (!p) throw std::runtime_error("accept: " + p.error().text());
        auto got = co_await read_to_end(*p->recv);
        if (got.size() == 2) ++seen;
      }
      co_return seen;
    };
    const int seen = co_await (opener() && acceptor());
    EXPECT_EQ(seen, kStreams);
  }());
}

TEST_F(QuicNodeTest, ClosingTheNodeClosesItsConnections) {
  auto [ab, ba] = run(connect());
  run(a_->close());
  EXPECT_EQ(run(ba.closed()), NetError::closed(0, "endpoint closed"));
  EXPECT_FALSE(run(a_->accept()));
  auto again = run(a_->dial(testing::target_of(*b_)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NetError::Kind::Connect);
}

// The last handle's end lets go of the contact hooks before it returns, even while a
// connection still holds the endpoint: they are the caller's, bound to its executors.
TEST_F(QuicNodeTest, TheLastHandleLetsGoOfTheHooksBeforeItReturns) {
  auto hooks = AllowList::everyone();
  std::weak_ptr<AllowList> watch = hooks;
  c_ = bind(3, std::move(hooks));
  auto [cb, bc] = run(connect(*c_, *b_, testing::target_of(*b_)));
  c_.reset();
  EXPECT_TRUE(watch.expired()) << "the endpoint still holds the hooks";
  EXPECT_EQ(run(bc.closed()), NetError::closed(0, "endpoint closed"));
  EXPECT_TRUE(cb);
}

}  // namespace quic_node_test
}  // namespace kivo::net
