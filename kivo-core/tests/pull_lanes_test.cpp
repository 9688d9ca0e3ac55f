// The pull over loopback QUIC against a scripted sender: every file arrives and verifies
// with the write-ahead order kept (leaves stored as reserved before they are asked for,
// part files flushed before the state that counts them), hostile senders are requeued or
// fail the pull as they should, persist rolls back after a failed flush or store write,
// and the meter and first plan.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kivo-core/engine/receive/pull/lanes.hpp"
#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/files/part.hpp"
#include "testing/async_support.hpp"
#include "testing/event_log.hpp"
#include "testing/leaf_data.hpp"
#include "testing/probe_store.hpp"
#include "testing/pull_rig.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::engine::receive {
namespace pull_lanes_test {

using boost::asio::awaitable;
using testing::LeafAct;
using testing::ManifestAct;
using testing::PullRig;
using testing::PullRigOptions;
using testing::ServedFile;

// A leaf is 2^18 = 262144 bytes. File sizes below are given in leaves plus a remainder, so 9 *
// kLeaf + 1234 makes ten leaves, the last one short.
constexpr std::uint64_t kLeaf = std::uint64_t{1} << 18;

// Covers the shapes a file can take: ten leaves with a short last one, exactly three full leaves,
// a single short leaf, an empty file, and twelve small files of 300 to 1367 bytes. The order
// matters to the tests, since the position is the file index.
std::vector<ServedFile> mixed_files() {
  std::vector<ServedFile> files;
  files.push_back(testing::served_file(testing::text_leaf(9 * kLeaf + 1234, 1)));
  files.push_back(testing::served_file(testing::random_leaf(3 * kLeaf, 2)));
  files.push_back(testing::served_file(testing::random_leaf(5000, 3)));
  files.push_back(testing::served_file({}));
  for (int i = 0; i < 12; ++i) files.push_back(testing::served_file(testing::random_leaf(300 + i * 97, 10 + i)));
  return files;
}

// File 0 has seven leaves, numbered 0 to 6 with 77 bytes in the last, and file 1 has one. The
// persist test relies on these counts when it checks the queued ranges.
std::vector<ServedFile> small_set() {
  std::vector<ServedFile> files;
  files.push_back(testing::served_file(testing::random_leaf(6 * kLeaf + 77, 5)));
  files.push_back(testing::served_file(testing::random_leaf(2000, 6)));
  return files;
}

// With adaptive off the plan starts from the given numbers. The cap of 1024 is far above lanes *
// window * depth in these tests (the largest is 2 * 10 * 2 = 40), so it does not cut them down.
Tuning fixed_tuning(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth, bool zstd = true) {
  Tuning t;
  t.adaptive = false;
  t.lanes = lanes;
  t.leaves_per_request = window;
  t.pipeline_depth = depth;
  t.max_in_flight_leaves = 1024;
  t.compression = zstd;
  return t;
}

// The range is half open, as leaf ranges are throughout: end itself is not tested, and an empty
// range counts as contained.
bool contains(const IndexSet& s, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t i = start; i < end; ++i)
    if (!s.contains(i)) return false;
  return true;
}

// A short or missing file is not reported here: bytes that could not be read stay zero, and
// callers find out by comparing with the served data.
std::vector<std::uint8_t> read_part(const std::filesystem::path& p, std::uint64_t off, std::uint64_t len) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(off));
  std::vector<std::uint8_t> out(len);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
  return out;
}

class PullLanesTest : public testing::RuntimeFixture {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt, std::move(a));
  }

  // Runs the whole pull and stops the rig.
  PullOutcome pull_all(PullRig& rig) {
    // The rig is stopped whatever the outcome, so a failed pull is shut down too; judging the
    // outcome is left to the caller.
    auto out = run(pull(rig.context()));
    EXPECT_TRUE(run(rig.stop()));
    return out;
  }
};

TEST_F(PullLanesTest, PullsEveryFileInWriteAheadOrder) {
  auto probe = std::make_shared<testing::ProbeStore>();
  PullRigOptions o;
  o.tuning = fixed_tuning(3, 2, 2);
  o.store = probe;
  // The non-empty files hold 10 + 3 + 1 + 12 = 26 leaves, so limits of three and two leaves make
  // the pull reserve and save repeatedly while leaves are still coming in.
  o.reserve_bytes = 3 * kLeaf;  // many small reservations
  o.persist_bytes = 2 * kLeaf;  // and many saves
  PullRig rig(rt, mixed_files(), o);
  run(rig.start());

  // Every leaf asked for lies in the reserved set of a state already stored.
  std::atomic<int> unreserved{0};
  rig.server->on_leaf_request = [&](const peer::LeafRequest& r) {
    // Reads what the store holds at the moment the request arrives, not the scheduler's memory: a
    // reservation that is made but not yet stored counts as a violation.
    auto loaded = probe->inner().load();
    if (!loaded || loaded->empty()) {
      ++unreserved;
      return;
    }
    const auto& in = std::get<store::StoredTransfer::Incoming>(loaded->front().value);
    for (const auto& item : r.items) {
      if (!in.state || item.file_index >= in.state->files.size() ||
          !contains(in.state->files[item.file_index].reserved, item.start, item.end))
        ++unreserved;
    }
  };
  // Every stored verified leaf is on disk and its part file was flushed since the last
  // stored state.
  std::mutex mu;
  // Names of the part files flushed since the last stored state. It is emptied after each state,
  // so an old flush cannot vouch for leaves verified later.
  std::set<std::string> synced;
  std::vector<IndexSet> last_verified(rig.entries.size());
  int unflushed = 0;
  int states = 0;
  rig.shared->sync_part = [&](const std::filesystem::path& dir, std::string_view name) {
    {
      std::lock_guard lk(mu);
      synced.insert(std::string(name));
    }
    return files::sync_part_if_present(dir, name);
  };
  probe->on_incoming_state = [&](const TransferId&, const store::IncomingState& st) {
    std::lock_guard lk(mu);
    ++states;
    for (std::size_t i = 0; i < st.files.size(); ++i) {
      // A file whose verified set has not changed needs no new flush, so just the files that
      // gained leaves since the previous state are checked.
      if (st.files[i].verified == last_verified[i]) continue;
      if (!synced.contains(rig.entries[i].name)) ++unflushed;
      const auto& data = rig.server->files()[i].data;
      for (const auto& [s, e] : st.files[i].verified.ranges()) {
        const std::uint64_t lo = s * kLeaf;
        // The last leaf may be short, so the end is cut to the file size: leaves 0 to 9 of the
        // first file would end at 2621440, but its data ends at 2360530.
        const std::uint64_t hi = std::min<std::uint64_t>(e * kLeaf, data.size());
        auto disk = read_part(files::part_path(rig.dir.path(), rig.entries[i].name), lo, hi - lo);
        if (!std::equal(disk.begin(), disk.end(), data.begin() + static_cast<std::ptrdiff_t>(lo))) ++unflushed;
      }
      last_verified[i] = st.files[i].verified;
    }
    synced.clear();
  };

  auto out = pull_all(rig);
  ASSERT_EQ(out.kind, PullOutcome::Kind::Finished) << (out.error ? out.error->text() : "");
  EXPECT_TRUE(rig.parts_match());
  EXPECT_EQ(unreserved.load(), 0);
  EXPECT_EQ(unflushed, 0);
  // The checks above live in a hook, and would pass unseen if it hardly ran; this makes sure that
  // several states were stored.
  EXPECT_GT(states, 3);
  // Only the first file holds leaves that compress; they did.
  std::optional<TransferEvent::Compression> traffic;
  std::optional<TransferEvent::Progress> progress;
  // Events queue up during the pull. The loop drains them and keeps the latest of each kind, which
  // holds the final figures.
  while (auto e = testing::try_next_event(*rig.events)) {
    if (auto* t = std::get_if<TransferEvent::Compression>(&e->value)) traffic = *t;
    if (auto* p = std::get_if<TransferEvent::Progress>(&e->value)) progress = *p;
  }
  ASSERT_TRUE(traffic && progress);
  EXPECT_LT(traffic->wire, traffic->raw);
  EXPECT_EQ(progress->done, progress->total);
  // The last progress message reports every file saved, from the stored state.
  std::optional<peer::Progress> last;
  std::set<std::uint32_t> reported;
  while (auto m = rig.control.try_recv()) {
    if (auto* p = std::get_if<peer::Progress>(&m->variant())) {
      // A message need not list every file, so the indices are gathered over all messages, while
      // the saved flags are checked in the last one.
      for (const auto& f : p->files) reported.insert(f.file_index);
      last = *p;
    }
  }
  EXPECT_EQ(reported.size(), rig.entries.size());
  ASSERT_TRUE(last);
  for (const auto& f : last->files) EXPECT_TRUE(f.saved) << f.file_index;
}

// Many small files share windows beside a large one, while the plan drops from four
// lanes to one and goes back: the surplus lanes end, and are started again on new streams.
TEST_F(PullLanesTest, ThePlanMovesBetweenLaneCounts) {
  std::vector<ServedFile> files;
  files.push_back(testing::served_file(testing::random_leaf(16 * kLeaf + 5, 1)));
  // A thousand files of 8000 to 11996 bytes, one leaf each. They give requests with many items,
  // which the limits below are checked against, and enough work for the lane count to change twice
  // before the pull ends.
  for (int i = 0; i < 1000; ++i) files.push_back(testing::served_file(testing::random_leaf(8000 + 4 * i, 100 + i)));
  PullRigOptions o;
  o.tuning = fixed_tuning(4, 1, 2);
  PullRig rig(rt, std::move(files), o);
  run(rig.start());
  std::atomic<int> requests{0};
  std::atomic<bool> raised{false};
  auto* server = rig.server.get();
  auto shared = rig.shared;
  rig.server->on_leaf_request = [&, server, shared](const peer::LeafRequest& r) {
    EXPECT_LE(r.items.size(), peer::kMaxLeafItems);
    EXPECT_LE(leaves_in(r.items), peer::kMaxLeavesPerRequest);
    // The drop comes at the third request, when the pull is under way. The exchange lets the later
    // raise happen once, however many requests follow.
    if (++requests == 3) shared->set_plan(1, 1, 1);
    // The manifest stream and lanes 1 to 3 have finished their sides.
    if (requests > 3 && server->ended_streams() >= 4 && !raised.exchange(true)) shared->set_plan(4, 1, 2);
  };
  auto out = pull_all(rig);
  ASSERT_EQ(out.kind, PullOutcome::Kind::Finished) << (out.error ? out.error->text() : "");
  EXPECT_TRUE(raised.load());
  // One manifest stream, four lanes at the start and three lanes started again after the raise
  // make eight.
  EXPECT_GE(rig.server->streams(), 8);
  EXPECT_TRUE(rig.parts_match());
}

TEST_F(PullLanesTest, HostileSenders) {
  struct Case {
    const char* what;
    // Called with the file, the leaf and how often that leaf was asked for before, so the first
    // request passes 0. An empty function leaves the sender well behaved.
    std::function<LeafAct(std::uint32_t, std::uint64_t, unsigned)> leaf;
    std::function<ManifestAct(std::uint32_t, unsigned)> manifest;
    bool zstd;
    std::optional<std::string> error;  // none: the pull finishes
  };
  // Spoils leaf 2 of file 0 for its first `times` requests and answers plainly otherwise. With 3,
  // requests 0, 1 and 2 are bad and the fourth is good, so the pull finishes; with 4 the fourth is
  // bad too, and the pull gives up.
  const auto on_leaf = [](LeafAct act, unsigned times) {
    return [act, times](std::uint32_t f, std::uint64_t i, unsigned asked) {
      return f == 0 && i == 2 && asked < times ? act : LeafAct::Plain;
    };
  };
  const std::vector<Case> cases = {
      {"a leaf corrupted three times is taken the fourth", on_leaf(LeafAct::Corrupt, 3), {}, true, std::nullopt},
      {"a leaf corrupted four times fails the pull", on_leaf(LeafAct::Corrupt, 4), {}, true,
       "data failed verification repeatedly"},
      {"a bad zstd frame is a mismatch", on_leaf(LeafAct::BadZstd, 2), {}, true, std::nullopt},
      {"zstd on a lane that did not ask is dropped", on_leaf(LeafAct::Zstd, 1), {}, false, std::nullopt},
      {"raw on a lane that asked for zstd is fine", on_leaf(LeafAct::Raw, 100), {}, true, std::nullopt},
      {"an oversized frame reopens the stream", on_leaf(LeafAct::Oversize, 1), {}, true, std::nullopt},
      {"an error frame ends the pull", on_leaf(LeafAct::Error, 1), {}, true, "peer reported "},
      {"a manifest wrong three times is taken the fourth", {},
       [](std::uint32_t, unsigned asked) { return asked < 3 ? ManifestAct::Wrong : ManifestAct::Right; }, true,
       std::nullopt},
      {"a manifest wrong four times fails the pull", {}, [](std::uint32_t, unsigned) { return ManifestAct::Wrong; },
       true, "data failed verification repeatedly"},
      {"a manifest chunk for another file", {}, [](std::uint32_t, unsigned) { return ManifestAct::OtherFile; }, true,
       "protocol violation: unexpected manifest frame FrameHeader"},
  };
  // Windows of two leaves, and windows longer than the leaves a lane reads at once.
  for (const std::uint64_t window : {2u, 10u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", windows of " + std::to_string(window));
      PullRigOptions o;
      o.tuning = fixed_tuning(2, window, 2, c.zstd);
      // Text leaves, so that a sender that compresses has something to compress.
      std::vector<ServedFile> files;
      // Thirteen leaves, so leaf 2 exists and has others after it in both window sizes.
      files.push_back(testing::served_file(testing::text_leaf(12 * kLeaf + 77, 5)));
      files.push_back(testing::served_file(testing::random_leaf(2000, 6)));
      PullRig rig(rt, std::move(files), o);
      rig.server->leaf_script = c.leaf;
      rig.server->manifest_script = c.manifest;
      run(rig.start());
      auto out = pull_all(rig);
      if (!c.error) {
        ASSERT_EQ(out.kind, PullOutcome::Kind::Finished) << (out.error ? out.error->text() : "");
        EXPECT_TRUE(rig.parts_match());
      } else {
        ASSERT_EQ(out.kind, PullOutcome::Kind::Failed);
        // rfind from position 0 matches at the start of the text or not at all, so the case gives
        // a prefix: "peer reported " leaves the rest of the message open.
        EXPECT_EQ(out.error->text().rfind(*c.error, 0), 0u) << out.error->text();
      }
      if (std::string_view(c.what).starts_with("an oversized")) {
        EXPECT_GT(rig.server->streams(), 3);  // one manifest stream, two lanes, one reopened
      }
    }
  }
}

// A lane reads on while earlier leaves are checked and written: a leaf that fails its
// check goes back without taking the leaves after it along, and a write that fails ends
// the pull with only written leaves counted.
TEST_F(PullLanesTest, LeavesInFlightCountOnlyOnceWritten) {
  PullRigOptions o;
  // One lane with two windows of four leaves can have eight leaves on the way, so good leaves
  // follow the corrupted one and others are still coming when the space runs out.
  o.tuning = fixed_tuning(1, 4, 2);
  std::vector<ServedFile> files;
  files.push_back(testing::served_file(testing::random_leaf(12 * kLeaf, 7)));
  // Copied before the files are moved into the rig, to have the true bytes for the comparison at
  // the end.
  const std::vector<std::uint8_t> data = files[0].data;
  PullRig rig(rt, std::move(files), o);
  rig.server->leaf_script = [](std::uint32_t, std::uint64_t i, unsigned asked) {
    // Leaf 1 is bad the first time it is asked for. It fails its check before it is written, so it
    // uses none of the space budget set below.
    return i == 1 && asked == 0 ? LeafAct::Corrupt : LeafAct::Plain;
  };
  run(rig.start());
  // Room for five leaves: the sixth write fails.
  rig.shared->space_budget = std::make_shared<std::atomic<std::int64_t>>(5 * kLeaf);
  auto out = pull_all(rig);
  ASSERT_EQ(out.kind, PullOutcome::Kind::Failed);
  EXPECT_NE(out.error->text().find("no space left on device"), std::string::npos) << out.error->text();

  const Sched sched = rig.shared->snapshot();
  const IndexSet& verified = sched.files[0].verified;
  EXPECT_EQ(verified.count(), 5u);
  // The byte count has to agree with the verified set: leaves that were received but not written
  // add nothing to either.
  EXPECT_EQ(sched.raw_bytes, 5 * kLeaf);
  const auto part = files::part_path(rig.dir.path(), rig.names()[0]);
  for (std::uint64_t i = 0; i < 12; ++i) {
    // The test fixes how many leaves were written, not which ones, since leaf 1 comes back later
    // than its neighbours.
    if (!verified.contains(i)) continue;
    SCOPED_TRACE("leaf " + std::to_string(i));
    const auto at = static_cast<std::ptrdiff_t>(i * kLeaf);
    EXPECT_EQ(read_part(part, i * kLeaf, kLeaf), std::vector<std::uint8_t>(data.begin() + at, data.begin() + at + kLeaf));
  }
}

TEST_F(PullLanesTest, APauseEndsThePullInterrupted) {
  auto probe = std::make_shared<testing::ProbeStore>();
  PullRigOptions o;
  o.tuning = fixed_tuning(2, 1, 1);
  o.store = probe;
  PullRig rig(rt, small_set(), o);
  // The sender holds back every leaf, so the pull cannot finish by itself and the pause has to be
  // what ends it.
  rig.server->leaf_script = [](std::uint32_t, std::uint64_t, unsigned) { return LeafAct::Stall; };
  // Returning nothing lets the pull go on; returning an outcome ends it with that outcome.
  rig.on_command = [](const InMsg& m) -> std::optional<PullOutcome> {
    if (std::holds_alternative<InMsg::Pause>(m.value)) return PullOutcome::interrupted();
    return std::nullopt;
  };
  run(rig.start());
  // Both commands are sent before the pull starts, so they wait in the queue and are read in this
  // order.
  rig.incoming->send(InMsg{InMsg::Resume{}});  // changes nothing
  rig.incoming->send(InMsg{InMsg::Pause{}});
  auto out = pull_all(rig);
  EXPECT_EQ(out.kind, PullOutcome::Kind::Interrupted);
  const Sched sched = rig.shared->snapshot();
  EXPECT_FALSE(sched.pulling);
  // Windows that were out when the pause came must be given back, or a later pull would count
  // leaves that no lane is waiting for.
  EXPECT_EQ(sched.windows, 0u);
}

TEST_F(PullLanesTest, NoManifestStreamForFilesOfOneLeaf) {
  std::vector<ServedFile> files;
  files.push_back(testing::served_file(testing::random_leaf(1000, 1)));
  files.push_back(testing::served_file({}));
  PullRigOptions o;
  o.tuning = fixed_tuning(1, 1, 1);
  PullRig rig(rt, std::move(files), o);
  run(rig.start());
  auto out = pull_all(rig);
  EXPECT_EQ(out.kind, PullOutcome::Kind::Finished);
  // A file of several leaves cannot be checked without its manifest, as AFailedPersistRollsBack
  // shows; here the count of zero proves that neither file needed one.
  EXPECT_EQ(rig.server->manifest_requests(), 0);
  EXPECT_TRUE(rig.parts_match());
}

// Persist without lanes: a failed store write or flush leaves the scheduler as it was.
TEST_F(PullLanesTest, AFailedPersistRollsBack) {
  auto probe = std::make_shared<testing::ProbeStore>();
  PullRigOptions o;
  o.tuning = fixed_tuning(1, 1, 1);
  o.store = probe;
  o.reserve_bytes = 2 * kLeaf;
  PullRig rig(rt, small_set(), o);
  run(rig.start());
  auto& s = *rig.shared;
  s.start_pull(1, 1, 1);
  // The leaves are queued but not yet reserved in the store, so the lane is told to wait instead
  // of getting a window.
  EXPECT_EQ(s.next(0).kind, Next::Kind::Wait);

  // The store refuses the state that would hold the first reservation, so none of it may take
  // effect.
  probe->fail("save_incoming_state", store::StoreError::other("disk gone"));
  auto failed = run(persist(rig.inner, rig.incoming, rig.shared, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "transfer store: disk gone");
  {
    const Sched sched = s.snapshot();
    EXPECT_TRUE(sched.reserved_queue.empty());
    ASSERT_GE(sched.fresh_queue.ranges().size(), 2u);
    // The reservation of 2 * kLeaf had taken leaves 0 and 1 of file 0 from the queue. They are
    // back in front as a range of their own, ahead of the untouched leaves 2 to 6, so the order of
    // the pull is kept.
    EXPECT_EQ(sched.fresh_queue.ranges()[0], (LeafRange{0, 0, 2}));
    EXPECT_EQ(sched.fresh_queue.ranges()[1], (LeafRange{0, 2, 7}));
    EXPECT_EQ(sched.reserving, 0u);
    // Still dirty, so the next persist tries again without needing new work to prompt it.
    EXPECT_TRUE(sched.dirty);
    EXPECT_TRUE(sched.files[0].reserved.empty());
  }
  EXPECT_EQ(s.next(0).kind, Next::Kind::Wait);  // nothing unreserved reaches a lane

  probe->heal("save_incoming_state");
  ASSERT_TRUE(run(persist(rig.inner, rig.incoming, rig.shared, false)));
  auto w = s.next(0);
  ASSERT_EQ(w.kind, Next::Kind::Window);
  // Two leaves are now reserved, but the plan allows one leaf per window, so the lane gets leaf 0
  // alone.
  EXPECT_EQ(w.window, (std::vector<LeafRange>{{0, 0, 1}}));

  // A verified leaf whose part file cannot be flushed is not stored.
  const auto& data = rig.server->files()[0].data;
  auto no_manifest = s.verify_and_write(0, 0, std::span(data).first(kLeaf));
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().text(), "local storage: no manifest for the file");
  s.files[0].set_manifest(std::make_shared<files::MemoryManifest>(rig.server->files()[0].manifest));
  // The result has three outcomes: an error when the leaf cannot be handled, false when it does
  // not match, and true once it is checked and written. Comparing with true rules out the other
  // two.
  ASSERT_EQ(s.verify_and_write(0, 0, std::span(data).first(kLeaf)), true);
  // Writing does not count the leaf by itself; this call tells the scheduler about it and gives
  // the next persist something to store.
  s.leaf_ok(0, 0, kLeaf, kLeaf);
  s.sync_part = [](const std::filesystem::path&, std::string_view) -> IoResult<void> {
    return std::unexpected(IoError::make(IoKind::StorageFull, "no space left on device"));
  };
  // Taken before the failing persist: an unchanged count below proves that a failed flush stops it
  // before the store is written, so no stored state claims bytes that may not be on disk.
  const int calls = probe->calls("save_incoming_state");
  auto unflushed = run(persist(rig.inner, rig.incoming, rig.shared, true));
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().text(), "local storage: no space left on device");
  EXPECT_EQ(unflushed.error().code(), ErrorCode::StorageFull);
  EXPECT_EQ(probe->calls("save_incoming_state"), calls);
  {
    const Sched sched = s.snapshot();
    // File 0 stays marked for storing, so the next persist flushes it again rather than taking the
    // failed flush as done.
    EXPECT_TRUE(sched.store_files.contains(0));
    EXPECT_TRUE(sched.dirty);
  }
  EXPECT_TRUE(run(rig.shared->durable_copy()).verified[0].empty());
  // The progress events so far counted nothing: the leaf is not stored yet.
  std::uint64_t done = 0;
  while (auto e = testing::try_next_event(*rig.events))
    if (auto* p = std::get_if<TransferEvent::Progress>(&e->value)) done = p->done;
  EXPECT_EQ(done, 0u);

  // With the real flush back, the leaf is stored without being fetched again, and both the
  // progress event and the message to the peer now count it.
  s.sync_part = files::sync_part_if_present;
  ASSERT_TRUE(run(persist(rig.inner, rig.incoming, rig.shared, true)));
  EXPECT_EQ(run(rig.shared->durable_copy()).verified[0], *IndexSet::from_ranges({{0, 1}}));
  while (auto e = testing::try_next_event(*rig.events))
    if (auto* p = std::get_if<TransferEvent::Progress>(&e->value)) done = p->done;
  EXPECT_EQ(done, kLeaf);
  std::optional<peer::Progress> msg;
  while (auto m = rig.control.try_recv())
    if (auto* p = std::get_if<peer::Progress>(&m->variant())) msg = *p;
  ASSERT_TRUE(msg);
  // File 1 has made no progress, so the message leaves it out.
  ASSERT_EQ(msg->files.size(), 1u);
  EXPECT_EQ(msg->files[0].verified, *IndexSet::from_ranges({{0, 1}}));
  EXPECT_TRUE(run(rig.stop()));
}

// The product lanes * window * depth is what has to fit the cap. 4 * 4 * 4 = 64 is over 32, so the
// depth drops to 2; 16, 64 and 4 under a cap of 8 end as 4 * 1 * 2. Zeros become ones. An adaptive
// plan starts small, at 2 * 1 * 2 = 4 leaves, so a cap of 3 leaves it one lane, and a cap of 1 one
// leaf.
TEST(PullPlan, FirstPlanKeepsWithinTheInFlightCap) {
  struct Case {
    bool adaptive;
    std::uint64_t lanes, window, depth, cap;
    Plan expect;
  };
  const std::vector<Case> cases = {
      {false, 4, 4, 2, 32, {4, 4, 2}}, {false, 4, 4, 4, 32, {4, 4, 2}}, {false, 16, 64, 4, 8, {4, 1, 2}},
      {false, 0, 0, 0, 0, {1, 1, 1}},  {true, 4, 4, 2, 32, {2, 1, 2}},  {true, 4, 4, 2, 3, {1, 1, 2}},
      {true, 4, 4, 2, 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Tuning t;
    t.adaptive = c.adaptive;
    t.lanes = c.lanes;
    t.leaves_per_request = c.window;
    t.pipeline_depth = c.depth;
    t.max_in_flight_leaves = c.cap;
    auto p = first_plan(t);
    EXPECT_EQ(p.plan, c.expect) << c.lanes << " " << c.window << " " << c.depth << " " << c.cap;
    // A policy comes with adaptive tuning and not otherwise; it carries the cap along for the
    // plans that follow the first.
    EXPECT_EQ(p.policy.has_value(), c.adaptive);
    if (p.policy) {
      EXPECT_EQ(p.policy->cap(), std::max<std::uint64_t>(c.cap, 1));
    }
  }
}

TEST(PullMeter, SamplesCompareOnlyTheSamePath) {
  std::vector<peer::FileEntry> entries(1);
  entries[0].size = 1;
  entries[0].leaf_log2 = 18;
  std::vector<std::string> names{"a"};
  store::IncomingState reserved;
  reserved.files.resize(1);
  // The single leaf is marked as reserved from the start, so a window can be handed out without a
  // persist or a store.
  reserved.files[0].reserved = IndexSet::full(1);
  auto built = share(ShareInput{TransferId{}, "/x", &entries, &names, &reserved, nullptr});
  ASSERT_TRUE(built);
  auto& s = *built->shared;
  s.start_pull(1, 1, 1);
  using namespace std::chrono_literals;
  const auto t0 = Meter::Clock::now();
  Meter m(s, t0);
  // Builds a selected path with running totals, as a connection would report them; the meter has
  // to turn these into differences.
  auto path = [](std::string addr, std::uint64_t bytes, std::uint64_t sent, std::uint64_t lost) {
    net::PathInfo p;
    p.addr = std::move(addr);
    p.selected = true;
    p.stats = {20ms, bytes, sent, lost};
    return std::vector<net::PathInfo>{p};
  };
  ASSERT_EQ(s.next(0).kind, Next::Kind::Window);  // a window out
  // There is no earlier sample to subtract from, so the first one just sets the base and reports a
  // reset.
  auto first = m.sample(s, path("a", 1000, 10, 0), t0 + 500ms);
  EXPECT_TRUE(first.reset);
  EXPECT_FALSE(first.active);
  s.leaf_ok(0, 0, 5000, 5000);  // its leaf came
  auto second = m.sample(s, path("a", 9000, 30, 2), t0 + 1000ms);
  EXPECT_FALSE(second.reset);
  EXPECT_TRUE(second.active);
  // Differences from the sample before: 9000 - 1000 = 8000 bytes, 30 - 10 = 20 sent, 2 - 0 = 2
  // lost, over 1000 - 500 = 500 ms.
  EXPECT_EQ(second.path_bytes, 8000u);
  EXPECT_EQ(second.sent, 20u);
  EXPECT_EQ(second.lost, 2u);
  EXPECT_EQ(second.leaf_bytes, 5000u);
  EXPECT_EQ(second.interval, 500ms);
  EXPECT_EQ(second.stall, 0ms);
  auto stalled = m.sample(s, path("a", 9000, 30, 2), t0 + 3000ms);
  // No leaf has come since the sample at 1000 ms, so at 3000 ms the stall is 2000 ms.
  EXPECT_EQ(stalled.stall, 2000ms);
  // Another address has its own totals. Subtracting 9000 from its 100 would give nonsense, so the
  // meter starts over and leaves the byte count unset.
  auto moved = m.sample(s, path("b", 100, 1, 0), t0 + 3500ms);
  EXPECT_TRUE(moved.reset);
  EXPECT_FALSE(moved.path_bytes);
  // With no path at all there is nothing to compare either, and that too is a reset.
  auto none = m.sample(s, {}, t0 + 4000ms);
  EXPECT_TRUE(none.reset);
}

}  // namespace pull_lanes_test
}  // namespace kivo::engine::receive
