#pragma once
// One direction of an emulated link: random loss, then a drop-tail queue in front of a
// serializer of the given rate, then a fixed delay. Packets live in a ring of fixed-size
// slots from the read that fills one to the write that delivers it; they leave in the
// order they came, each at the instant its last bit arrives at the far end. Time is in
// nanoseconds of any monotonic clock the caller reads (a fake one in tests).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

namespace kivo::bench {

struct LinkConfig {
  double rate_bps = 1e9;           // 0: no rate limit (and no queue)
  std::int64_t delay_ns = 0;       // one way
  std::uint64_t queue_bytes = 0;   // the most bytes waiting for the serializer, the one on it included
  double loss = 0;                 // share of packets lost at random, 0 to 1
  std::uint64_t seed = 1;
  std::size_t slots = 32768;       // packets held at once, queued or in flight
};

struct LinkCounts {
  std::uint64_t packets = 0;  // delivered
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;       // random loss
  std::uint64_t queue_full = 0;   // drop-tail
  std::uint64_t ring_full = 0;  // no slot free
};

class LinkDirection {
 public:
  static constexpr std::size_t kSlot = 2048;  // the largest packet (and MTU) it carries

  explicit LinkDirection(const LinkConfig& c)
      : c_(c), ring_(new std::uint8_t[(c.slots + 1) * kSlot]), sizes_(new Entry[c.slots + 1]), rng_(c.seed) {}

  // Where the next packet is to be read into (kSlot bytes): a free slot even when all
  // `slots` are held, so that a refused packet overwrites none of them.
  std::uint8_t* tail() { return ring_.get() + (head_ + count_) % (c_.slots + 1) * kSlot; }

  // The packet of `n` bytes just read into tail() at `now`: kept (true) or dropped.
  bool commit(std::size_t n, std::int64_t now) {
    if (count_ == c_.slots) return ++counts_.ring_full, false;
    if (c_.loss > 0 && uniform_(rng_) < c_.loss) return ++counts_.lost, false;
    std::int64_t done = now;
    if (c_.rate_bps > 0) {
      const std::int64_t start = busy_until_ > now ? busy_until_ : now;
      // Bytes still ahead of this packet: what the serializer has left from `now`.
      const double backlog = static_cast<double>(start - now) * c_.rate_bps / 8e9;
      if (backlog + static_cast<double>(n) > static_cast<double>(c_.queue_bytes)) return ++counts_.queue_full, false;
      done = start + static_cast<std::int64_t>(static_cast<double>(n) * 8e9 / c_.rate_bps);
      busy_until_ = done;
    }
    sizes_[(head_ + count_) % (c_.slots + 1)] = Entry{n, done + c_.delay_ns};
    ++count_;
    return true;
  }

  // The instant the oldest packet is due, if any is held.
  std::optional<std::int64_t> next_due() const {
    if (count_ == 0) return std::nullopt;
    return sizes_[head_].due;
  }
  const std::uint8_t* front() const { return ring_.get() + head_ * kSlot; }
  std::size_t front_size() const { return sizes_[head_].size; }
  // Takes the oldest packet off (delivered when `delivered`).
  void pop(bool delivered = true) {
    if (delivered) {
      ++counts_.packets;
      counts_.bytes += sizes_[head_].size;
    }
    head_ = (head_ + 1) % (c_.slots + 1);
    --count_;
  }

  std::size_t held() const { return count_; }
  const LinkCounts& counts() const { return counts_; }

 private:
  struct Entry {
    std::size_t size;
    std::int64_t due;
  };
  LinkConfig c_;
  // Left uninitialized: only the slots in use are ever touched.
  std::unique_ptr<std::uint8_t[]> ring_;
  std::unique_ptr<Entry[]> sizes_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::int64_t busy_until_ = 0;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  LinkCounts counts_;
};

}  // namespace kivo::bench
