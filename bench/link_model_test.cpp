#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link_model.hpp"

namespace kivo::bench {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Puts a packet of `n` bytes, each the byte `tag`, in at `now`.
bool put(LinkDirection& l, std::size_t n, std::uint8_t tag, std::int64_t now) {
  std::memset(l.tail(), tag, n);
  return l.commit(n, now);
}

struct Out {
  std::uint8_t tag;
  std::size_t size;
  std::int64_t due;
};

// Takes off every packet, in order, checking that each holds its own bytes throughout.
std::vector<Out> drain(LinkDirection& l) {
  std::vector<Out> out;
  while (auto due = l.next_due()) {
    const std::uint8_t* p = l.front();
    for (std::size_t i = 1; i < l.front_size(); ++i) EXPECT_EQ(p[i], p[0]);
    out.push_back({p[0], l.front_size(), *due});
    l.pop();
  }
  return out;
}

TEST(LinkDirection, DelaysEachPacketAfterItsLastBitLeavesTheSerializer) {
  LinkConfig c;
  c.rate_bps = 12e6;  // 1500 bytes in 1 ms
  c.delay_ns = 10 * kMs;
  c.queue_bytes = 1 << 20;
  LinkDirection l(c);
  ASSERT_TRUE(put(l, 1500, 1, 0));
  ASSERT_TRUE(put(l, 1500, 2, 0));         // waits for the first
  ASSERT_TRUE(put(l, 750, 3, 5 * kMs));    // the serializer is idle again by then
  ASSERT_TRUE(put(l, 1500, 4, 5 * kMs + kMs / 4));  // behind the third, which ends at 5.5 ms
  const auto out = drain(l);
  ASSERT_EQ(out.size(), 4u);
  const std::int64_t want[] = {11 * kMs, 12 * kMs, 15 * kMs + kMs / 2, 16 * kMs + kMs / 2};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].tag, i + 1);
    EXPECT_EQ(out[i].due, want[i]) << i;
  }
  EXPECT_EQ(l.counts().packets, 4u);
  EXPECT_EQ(l.counts().bytes, 1500u * 3 + 750);
}

TEST(LinkDirection, WithoutARateOnlyTheDelayApplies) {
  LinkConfig c;
  c.rate_bps = 0;
  c.delay_ns = 3 * kMs;
  LinkDirection l(c);
  for (std::uint8_t i = 0; i < 100; ++i) ASSERT_TRUE(put(l, 2000, i, 0));
  const auto out = drain(l);
  ASSERT_EQ(out.size(), 100u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].tag, i);
    EXPECT_EQ(out[i].due, 3 * kMs);
  }
}

TEST(LinkDirection, DropsWhatTheQueueCannotHoldAndTakesMoreOnceItDrains) {
  LinkConfig c;
  c.rate_bps = 12e6;
  c.queue_bytes = 3000;  // two packets of 1500, the one being sent included
  LinkDirection l(c);
  EXPECT_TRUE(put(l, 1500, 1, 0));
  EXPECT_TRUE(put(l, 1500, 2, 0));
  EXPECT_FALSE(put(l, 1500, 3, 0));
  EXPECT_FALSE(put(l, 1000, 4, kMs / 2));  // 2250 bytes still ahead of it
  EXPECT_TRUE(put(l, 1500, 5, kMs));     // the first has gone
  EXPECT_FALSE(put(l, 1500, 6, kMs));
  EXPECT_EQ(l.counts().queue_full, 3u);
  const auto out = drain(l);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tag, 1);
  EXPECT_EQ(out[1].tag, 2);
  EXPECT_EQ(out[2].tag, 5);
  EXPECT_EQ(out[2].due, 3 * kMs);
}

TEST(LinkDirection, KeepsAtMostItsSlotsAndReusesThemInOrder) {
  LinkConfig c;
  c.rate_bps = 0;
  c.slots = 3;
  LinkDirection l(c);
  std::vector<int> got;
  std::uint8_t next = 0;
  for (int round = 0; round < 5; ++round) {
    while (put(l, 100 + next, next, 0)) ++next;  // fills every free slot, then one is refused
    got.push_back(l.front()[0]);
    EXPECT_EQ(l.front_size(), 100u + l.front()[0]);
    l.pop();
  }
  EXPECT_EQ(next, 7);  // 3, then one more per freed slot
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(l.counts().ring_full, 5u);
  EXPECT_EQ(l.held(), 2u);
}

TEST(LinkDirection, LosesTheConfiguredShareAtRandom) {
  struct Case {
    double loss;
    int low;
    int high;
  };
  for (const Case k : {Case{0.0, 0, 0}, Case{0.01, 70, 130}, Case{0.25, 2350, 2650}, Case{1.0, 10000, 10000}}) {
    LinkConfig c;
    c.rate_bps = 0;
    c.loss = k.loss;
    c.seed = 7;
    LinkDirection l(c);
    for (int i = 0; i < 10000; ++i) {
      if (put(l, 64, 0, i)) l.pop();
    }
    const auto lost = static_cast<int>(l.counts().lost);
    EXPECT_GE(lost, k.low) << k.loss;
    EXPECT_LE(lost, k.high) << k.loss;
    EXPECT_EQ(l.counts().packets + l.counts().lost, 10000u);
  }
}

}  // namespace
}  // namespace kivo::bench
