// The view model's event path: 50 live transfers reporting progress every 10 ms beside
// 10,000 finished ones, each cycle applied and flushed as the pump does, and a snapshot
// of everything. Each figure is printed beside building the same TransferViews alone.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "kivo-ffi/app/model/flush.hpp"
#include "kivo-ffi/app/model/model.hpp"

using namespace kivo;
using namespace kivo::app;
using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

namespace {

constexpr int kLive = 50;
constexpr int kHistory = 10'000;
// The cycles advance a simulated clock, so the run takes only as long as the work itself.
constexpr int kCycles = 1'000;  // 10 s of 10 ms cycles

TransferId id_of(std::uint32_t n, bool live) {
  // Spread like the random ids of real transfers (their hash reads the first bytes).
  TransferId t;
  // Doubling n and adding the live flag keeps the two groups apart: n = 3 gives 6 when finished
  // and 7 when live. Multiplying by an odd constant modulo 2^64 maps different inputs to different
  // results, so the ids stay unique.
  const std::uint64_t x = (static_cast<std::uint64_t>(n) * 2 + (live ? 1 : 0)) * 0x9E3779B97F4A7C15ull;
  // Writes the product into the first eight bytes, lowest byte first.
  for (int i = 0; i < 8; ++i) t.bytes[i] = static_cast<std::uint8_t>(x >> (8 * i));
  return t;
}

// Counts what a flush delivers and adds up the byte counts it carries. It does nothing costly, so
// the timings show the model and the flush, not the receiver.
class CountingSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    ++events;
    if (e.transfer) bytes += static_cast<std::uint64_t>(e.transfer->done_bytes);
    return true;
  }
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
};

// Odd numbers become incoming, saved transfers and even ones outgoing, delivered ones, spread over
// 100 user names. The done count of 3,002,000 is the sum of the two file sizes, so each record is
// complete.
history::HistoryRecord finished(std::uint32_t n) {
  history::HistoryRecord r;
  r.id = id_of(n, false);
  r.direction = n % 2 ? history::HistoryDirection::Incoming : history::HistoryDirection::Outgoing;
  r.peer.bytes[0] = 4;
  r.peer_username = Username::parse("user" + std::to_string(n % 100)).value();
  r.files = {{"photo-" + std::to_string(n) + ".jpg", 3'000'000, history::FileOutcome::done(),
              std::filesystem::path("/home/u/Downloads/photo.jpg"), std::nullopt},
             {"notes.txt", 2'000, history::FileOutcome::done(), std::nullopt, std::nullopt}};
  r.outcome = n % 2 ? history::HistoryOutcome::saved() : history::HistoryOutcome::delivered();
  r.created_at = 1'700'000'000'000 + n;
  r.finished_at = r.created_at + 5000;
  r.done_bytes = 3'002'000;
  return r;
}

double ms_since(Wall::time_point t0) { return std::chrono::duration<double, std::milli>(Wall::now() - t0).count(); }

}  // namespace

int main() {
  ModelCell cell{Model(IdentityStatus{})};
  SinkSlot slot;
  auto sink = std::make_shared<CountingSink>();
  subscribe(slot, cell, sink);

  Instant mono = Instant{} + 1h;
  std::int64_t ms = 1'800'000'000'000;
  cell.with([&](Model& m) {
    std::vector<history::HistoryRecord> records;
    for (std::uint32_t n = 0; n < kHistory; ++n) records.push_back(finished(n));
    m.load_history(records);
    for (std::uint32_t n = 0; n < kLive; ++n) {
      const auto id = id_of(n, true);
      // The two files add up to 4,000,001,000 bytes, the total that the progress events below
      // report.
      m.apply({engine::TransferEvent::Added{id, {{"video.mp4", 4'000'000'000}, {"b.bin", 1000}}, std::nullopt, false,
                                            DeviceKey{{4, 1}}, std::nullopt}},
              mono, ms);
      m.apply({engine::TransferEvent::State{id, engine::TransferState::sending()}}, mono, ms);
    }
  });
  // The flush reads its time from this clock, which moves only when set, so its rate limit follows
  // the simulated time.
  ManualMonoClock clock(mono);
  flush_events(slot, cell, clock);
  // The flush above has sent what the setup left pending. Resetting the count here makes it cover
  // only the measured cycles; the byte sum is not reset.
  sink->events = 0;

  // The pump's path: a cycle's progress events applied, then one flush.
  std::uint64_t applied = 0;
  std::uint64_t done = 0;
  double flush_only_ms = 0;
  const auto t0 = Wall::now();
  for (int c = 0; c < kCycles; ++c) {
    mono += 10ms;
    // Set before the events are applied, so that they and the flush that follows see the same
    // instant.
    clock.set(mono);
    ms += 10;
    // Every live transfer reports the same count. After 1,000 cycles it is 65,536,000, far below
    // the total, so none of them reaches its end during the run.
    done += 65536;
    cell.with([&](Model& m) {
      for (std::uint32_t n = 0; n < kLive; ++n) {
        m.apply({engine::TransferEvent::Progress{id_of(n, true), done, 4'000'001'000}}, mono, ms);
        ++applied;
      }
    });
    // Times the flush separately inside the outer measurement; the difference between the two is
    // mainly the cost of applying.
    const auto tf = Wall::now();
    flush_events(slot, cell, clock);
    flush_only_ms += ms_since(tf);
  }
  const double flush_ms = ms_since(t0);
  // With at most one update per transfer in 100 ms, the 10 simulated seconds give about 50 * 100 =
  // 5,000 sends for 50,000 events applied.
  const auto sent = sink->events;

  // Reference: the same number of TransferViews of the live entries, built alone.
  std::uint64_t sink_bytes = 0;
  const auto t1 = Wall::now();
  cell.with([&](Model& m) {
    for (std::uint64_t k = 0; k < sent; ++k) {
      // k % kLive goes round the live ids, so any number of views can be built from the 50
      // entries. The entry is dereferenced unchecked, which relies on the ids having been added
      // above.
      const auto v = m.view_of(*m.entry(id_of(static_cast<std::uint32_t>(k % kLive), true)));
      sink_bytes += static_cast<std::uint64_t>(v.done_bytes);
    }
  });
  const double views_ms = ms_since(t1);

  // A snapshot of all 10,050 entries, beside building their views alone.
  const auto t2 = Wall::now();
  const auto snap = snapshot_of(cell);
  const double snap_ms = ms_since(t2);
  const auto t3 = Wall::now();
  // Adding up the file counts gives the views a visible use, so the compiler cannot drop the work
  // being timed.
  std::size_t built = 0;
  cell.with([&](Model& m) {
    for (std::uint32_t n = 0; n < kHistory; ++n) built += m.view_of(*m.entry(id_of(n, false))).files.size();
    for (std::uint32_t n = 0; n < kLive; ++n) built += m.view_of(*m.entry(id_of(n, true))).files.size();
  });
  const double snap_ref_ms = ms_since(t3);

  // Milliseconds times 1e6 are nanoseconds: 10 ms over 5,000 events would be 2,000 ns each.
  const double per_sent = flush_ms * 1e6 / static_cast<double>(sent);
  const double per_view = views_ms * 1e6 / static_cast<double>(sent);
  std::printf("apply + flush: %d transfers, progress every 10 ms for %d cycles beside %d finished entries\n", kLive,
              kCycles, kHistory);
  std::printf("  engine events applied      %llu\n", static_cast<unsigned long long>(applied));
  std::printf("  transferUpdated sent       %llu (at most one per transfer per 100 ms)\n",
              static_cast<unsigned long long>(sent));
  std::printf("  apply + flush              %.2f ms total, %.0f ns per event sent, %.0f ns per engine event\n",
              flush_ms, per_sent, flush_ms * 1e6 / static_cast<double>(applied));
  std::printf("  of which the flushes        %.2f ms, %.0f ns per event sent\n", flush_only_ms,
              flush_only_ms * 1e6 / static_cast<double>(sent));
  std::printf("  reference: views alone     %.2f ms total, %.0f ns per view\n", views_ms, per_view);
  // Compares only the flush with building a view, leaving out the cost of applying; the next ratio
  // includes it and divides by engine events instead.
  std::printf("  flush per event sent / view        %.2fx (aim: at most 2x)\n",
              flush_only_ms * 1e6 / static_cast<double>(sent) / per_view);
  std::printf("  apply + flush per engine event / view %.2fx\n",
              flush_ms * 1e6 / static_cast<double>(applied) / per_view);
  std::printf("snapshot of %zu transfers\n", snap.transfers.size());
  std::printf("  snapshot                   %.2f ms (aim: under 50 ms)\n", snap_ms);
  std::printf("  reference: views alone     %.2f ms\n", snap_ref_ms);
  // Printing the sums makes the results of the timed loops count as used.
  std::printf("  (checksums %llu %llu %zu)\n", static_cast<unsigned long long>(sink->bytes),
              static_cast<unsigned long long>(sink_bytes), built);
  return 0;
}
