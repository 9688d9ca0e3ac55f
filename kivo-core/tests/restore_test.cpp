// Stored transfers at engine start: sends and receives run again from what was stored,
// sources re-checked before they are served, cancelled transfers only tell their peer,
// and two engines stopped mid-transfer finish once started again on the same stores.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "engine_test_support.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/net/address.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/event_log.hpp"
#include "testing/started_engine.hpp"
#include "testing/quick_retries.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udp_shim.hpp"

namespace kivo::engine {
namespace restore_test {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::StartedEngine;
namespace fs = std::filesystem;

using testing::random_bytes;

// Moves the file's modification time by `by` seconds without touching its bytes.
void touch(const fs::path& p, int by) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // utimensat sets both times in one call, so the access time goes back as it was read. The
  // nanoseconds of the modification time are kept too, and the shift is in whole seconds.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += by;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Reads the time through hash_file, as outgoing_of does, so that a stored time and a fresh one
// compare at the same precision. A failed hash and a file without a time both give nullopt.
std::optional<store::FileTime> mtime_of(const fs::path& p) {
  auto h = files::hash_file(p, 18);
  if (!h || !h->mtime) return std::nullopt;
  return store::FileTime{h->mtime->seconds, h->mtime->nanos};
}

// A stored send of the files as preparation would have stored it.
store::OutgoingRecord outgoing_of(store::TransferStore& st, const TransferId& id, const DeviceKey& peer,
                                  const std::vector<fs::path>& paths) {
  // The position in `paths` ties everything together: it keys the manifest and is the place of the
  // file in both offer.files and sources. The tests name files by that index.
  store::OutgoingRecord r;
  r.offer.transfer_id = id;
  r.peer = peer;
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    auto h = files::hash_file(paths[i], 18);
    if (!h) throw std::runtime_error(h.error().text());
    // An empty manifest is not stored at all. Failures throw because gtest's ASSERT macros need a
    // function returning void, and this one returns the record.
    if (!h->manifest.empty() && !st.save_manifest(id, i, h->manifest)) throw std::runtime_error("manifest");
    // The offer carries the bare file name, while the full path stays in the source entry below.
    r.offer.files.push_back(peer::FileEntry{paths[i].filename().string(), h->layout.file_size(), h->root, 18, {}});
    std::optional<store::FileTime> t;
    if (h->mtime) t = store::FileTime{h->mtime->seconds, h->mtime->nanos};
    r.sources.push_back(store::SourceFile{store::SourceRef{paths[i], {}, {}, {}}, h->layout.file_size(), t});
  }
  return r;
}

// Identities and folders belong to the fixture, so an engine started a second time within one test
// has the same device key and the same paths that its store refers to.
class RestoreTest : public EngineTest {
 protected:
  // The store is shared with the caller, which can fill it before the engine starts and read back
  // what the engine wrote while it runs.
  EngineConfig config_for(const TestDevice& d, const fs::path& folder, std::shared_ptr<store::TransferStore> st) {
    // The other device is a contact from the start (without an address yet), so that
    // restored transfers wait for it rather than give it up.
    auto contacts = std::make_shared<testing::FakeContacts>();
    contacts->add(d.device_key() == da.device_key() ? db : da);
    auto c = testing::loopback_config(d, contacts);
    c.device.save_dir = folder;
    c.seams.store = std::move(st);
    testing::quick_retries(c);
    c.limits.receive_interval = 50ms;
    return c;
  }
  // The engine works concurrently with the test body, so its outcomes are awaited here rather than
  // checked once. The condition may be called repeatedly and should have no side effects.
  void wait(std::function<bool()> cond) { run(testing::eventually(std::move(cond))); }

  const TestDevice da = TestDevice::make(1);
  const TestDevice db = TestDevice::make(2);
  testing::TempDir src;
  testing::TempDir save;
};

TEST_F(RestoreTest, RestoredSendsRecheckTheirSourcesAndACancelledOneOnlyKeepsItsTombstone) {
  // The order given to outgoing_of below fixes the indexes checked later: 0 stays as it is, 1 gets
  // a new time, 2 gets new bytes and 3 is deleted.
  const auto same = src / "same.bin";
  const auto touched = src / "touched.bin";
  const auto changed = src / "changed.bin";
  const auto gone = src / "gone.bin";
  testing::write_file(same, random_bytes(600000, 1));
  testing::write_file(touched, random_bytes(300000, 2));
  auto content = random_bytes(400000, 3);
  testing::write_file(changed, content);
  testing::write_file(gone, random_bytes(1000, 4));

  auto st = std::make_shared<store::MemoryStore>();
  const auto send = tid(1);
  const auto cancelled = tid(2);
  const auto intent = tid(3);
  // Has to be built before the files are altered: it captures the hashes, sizes and times of the
  // original contents, which the engine later finds to differ from the disk.
  const auto record = outgoing_of(*st, send, db.device_key(), {same, touched, changed, gone});
  ASSERT_TRUE(st->save_outgoing(send, record));
  ASSERT_TRUE(st->save_outgoing(cancelled, outgoing_of(*st, cancelled, db.device_key(), {same})));
  // The state is made for one file because the cancelled record holds one, same.bin.
  auto ended = store::OutgoingState::make(1);
  ended.cancel = store::CancelRecord{peer::CancelReason::User, std::nullopt};
  ASSERT_TRUE(st->save_outgoing_state(cancelled, ended));
  // Unlike a stored send, an intent has no hashes, sizes or manifests, just paths and wanted
  // names. The name "a/b" contains a slash and is not used: the event checked at the end shows
  // "gone.bin" in its place.
  store::SendIntent asked;
  asked.peer = db.device_key();
  asked.sources = {store::SourceRef{same, {}, {}, "renamed.bin"}, store::SourceRef{gone, {}, {}, "a/b"}};
  ASSERT_TRUE(st->save_send_intent(intent, asked));

  // While the engine was stopped: one touched, one rewritten at the same size, one deleted.
  touch(touched, 100);
  // One byte is flipped and the length stays 400000, so the size cannot reveal the change.
  content[1000] ^= 0xff;
  testing::write_file(changed, content);
  // A rewrite soon after the first write could leave nearly the same time on a file system with a
  // coarse clock, so the time is pushed 100 seconds on to differ plainly.
  touch(changed, 100);
  fs::remove(gone);

  auto cfg = config_for(da, save.path(), st);
  StartedEngine a(rt, da, std::move(cfg));
  auto events = std::make_shared<EventLog>();
  async::spawn(rt.executor(), testing::pump(std::move(a.events()), events));

  wait([&] { return events->of<TransferEvent::FileFailed>(send).size() == 2; });
  const auto failed = events->of<TransferEvent::FileFailed>(send);
  // The failures are expected in file order. Index 1 is absent although its time moved, because
  // its bytes still match.
  EXPECT_EQ(failed[0], (TransferEvent::FileFailed{send, 2, ErrorCode::SourceChanged}));
  EXPECT_EQ(failed[1], (TransferEvent::FileFailed{send, 3, ErrorCode::SourceChanged}));
  const auto added = events->of<TransferEvent::Added>(send);
  // The transfer is announced once with its four files, the two that fail included.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].files.size(), 4u);
  EXPECT_FALSE(added[0].incoming);
  ASSERT_FALSE(events->states(send).empty());
  // The peer is a known contact without an address, so the send waits for it instead of failing.
  EXPECT_EQ(events->states(send)[0], TransferState::paused_offline());

  // The touched file's new time is stored; the others keep theirs.
  wait([&] {
    auto all = st->load();
    if (!all) return false;
    for (const auto& t : *all) {
      const auto* out = std::get_if<store::StoredTransfer::Outgoing>(&t.value);
      // The record is looked up by id because the store holds other transfers as well. Until the
      // new time has been written this compares unequal and the wait goes on.
      if (out && out->id == send) return out->record.sources[1].mtime == mtime_of(touched);
    }
    return false;
  });
  wait([&] {
    auto all = st->load();
    for (const auto& t : *all) {
      const auto* out = std::get_if<store::StoredTransfer::Outgoing>(&t.value);
      // The test stored no state for this send, so `state` is empty until the engine saves one.
      // The check then covers both sides: failures kept for 2 and 3, none for 0 and 1.
      if (out && out->id == send && out->state) {
        return out->state->files[2].failed == ErrorCode::SourceChanged &&
               out->state->files[3].failed == ErrorCode::SourceChanged && !out->state->files[0].failed &&
               !out->state->files[1].failed;
      }
    }
    return false;
  });
  EXPECT_EQ(record.sources[0].mtime, mtime_of(same));

  // The cancelled send: a tombstone with its outcome, nothing shown, the record kept.
  const auto tomb = a.inner()->tombstone(cancelled);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->cancel.reason, peer::CancelReason::User);
  EXPECT_TRUE(events->of<TransferEvent::Added>(cancelled).empty());
  EXPECT_FALSE(a.inner()->outgoing(cancelled));

  // The intent: its deleted source shown with size 0 and the default name, then the send
  // fails as changed.
  wait([&] { return events->last(intent) == TransferState::failed(ErrorCode::SourceChanged); });
  const auto intent_added = events->of<TransferEvent::Added>(intent);
  ASSERT_EQ(intent_added.size(), 1u);
  EXPECT_EQ(intent_added[0].files,
            (std::vector<FileSummary>{{"renamed.bin", 600000}, {"gone.bin", 0}}));
  // The intent begins as sending, not as paused_offline like the stored send, since its sources
  // still have to be prepared.
  EXPECT_EQ(events->states(intent)[0], TransferState::sending());
  run(a.shutdown());
}

TEST_F(RestoreTest, RestoredReceivesRecoverTheirPartFilesAndACancelledOneRemovesThem) {
  auto st = std::make_shared<store::MemoryStore>();
  const auto live = tid(4);
  const auto cancelled = tid(5);
  const auto entry = [](const std::string& name, std::uint64_t size) {
    return peer::FileEntry{name, size, Hash{}, 18, {}};
  };
  // `names` runs parallel to offer.files and holds the names used on disk: the offered b.bin is
  // received as "b (1).bin". Part files and events go by these names.
  store::IncomingRecord rec;
  rec.offer = peer::Offer{live, 1, {entry("a.bin", 5000), entry("b.bin", 7000)}, std::nullopt, std::nullopt};
  rec.peer = db.device_key();
  rec.save_dir = save.path();
  rec.names = {"a.bin", "b (1).bin"};
  ASSERT_TRUE(st->save_incoming(live, rec));
  // a.bin's part file was deleted while stopped; b's is there.
  ASSERT_TRUE(files::create_part(save.path(), "b (1).bin", 7000));

  // The copy keeps the peer, folder and sizes. The id sits inside the offer as well as being the
  // store's key, so both must change together.
  auto gone = rec;
  gone.offer.transfer_id = cancelled;
  gone.names = {"c.bin", "d.bin"};
  ASSERT_TRUE(st->save_incoming(cancelled, gone));
  // File 0 is already saved as c.bin and file 1 has an unfinished part file. The start must delete
  // the second and leave the first alone.
  auto state = store::IncomingState::make(2);
  state.files[0].saved = "c.bin";
  state.cancel = store::CancelRecord{peer::CancelReason::Failed, ErrorCode::VerificationFailed};
  ASSERT_TRUE(st->save_incoming_state(cancelled, state));
  testing::write_file(save / "c.bin", "saved before");
  ASSERT_TRUE(files::create_part(save.path(), "d.bin", 7000));

  auto cfg = config_for(da, save.path(), st);
  StartedEngine a(rt, da, std::move(cfg));
  auto events = std::make_shared<EventLog>();
  async::spawn(rt.executor(), testing::pump(std::move(a.events()), events));

  wait([&] { return fs::exists(files::part_path(save.path(), "a.bin")) && !fs::exists(save / "d.bin.kivopart"); });
  // The recovery is over once its outcome is stored (a part file is created empty, then
  // sized).
  wait([&] {
    // The test never stored a state for the live receive, so finding one means that the engine
    // wrote it.
    auto all = st->load();
    if (!all) return false;
    for (const auto& t : *all) {
      const auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value);
      if (in && in->id == live) return in->state.has_value();
    }
    return false;
  });
  EXPECT_EQ(fs::file_size(files::part_path(save.path(), "a.bin")), 5000u);
  // Emitted at the start; the pump may not have logged it yet.
  wait([&] { return !events->of<TransferEvent::Added>(live).empty(); });
  const auto added = events->of<TransferEvent::Added>(live);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].files, (std::vector<FileSummary>{{"a.bin", 5000}, {"b (1).bin", 7000}}));
  EXPECT_TRUE(added[0].incoming);
  wait([&] { return !events->states(live).empty(); });
  EXPECT_EQ(events->states(live)[0], TransferState::paused_offline());

  const auto tomb = a.inner()->tombstone(cancelled);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->cancel.code, ErrorCode::VerificationFailed);
  EXPECT_TRUE(events->of<TransferEvent::Added>(cancelled).empty());
  // "saved before" is 12 bytes long: a file completed before the cancellation keeps its content.
  EXPECT_EQ(testing::read_file(save / "c.bin").size(), 12u);
  auto all = st->load();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u) << "the cancelled receive stays stored until its sender learns it";
  run(a.shutdown());
}

TEST_F(RestoreTest, TwoEnginesStoppedMidTransferFinishOnceStartedAgain) {
  // Applied to the receiver in both runs, to hold its requests down to the smallest settings and
  // keep the transfer from finishing quickly.
  const auto slow = [](EngineConfig& c) {
    c.tuning.adaptive = false;
    c.tuning.lanes = 1;
    c.tuning.leaves_per_request = 1;
    c.tuning.pipeline_depth = 1;
  };
  testing::TempDir save_b;
  auto store_a = std::make_shared<store::MemoryStore>();
  auto store_b = std::make_shared<store::MemoryStore>();
  // 24 MiB is 25165824 bytes, four times the 6 MiB the shim lets through, so this file alone
  // cannot complete in the first run.
  const auto big = random_bytes(24u << 20, 5);
  const auto small = random_bytes(300000, 6);
  auto edited = random_bytes(500000, 7);
  testing::write_file(src / "big.bin", big);
  testing::write_file(src / "small.bin", small);
  testing::write_file(src / "edited.bin", edited);

  // The first run goes through a shim that loses everything once 6 MiB came from the
  // sender, so that the transfer is unfinished when the engines stop however slowly the
  // test runs. Only the sender has an address then: the session is its dial through it.
  std::optional<testing::UdpShim> cut;
  // The engines are built in place in the caller's optionals, while the stores are captured from
  // the test. A second call therefore gives new engines and new logs on the old stores.
  const auto start = [&](std::optional<StartedEngine>& a, std::optional<StartedEngine>& b,
                         std::shared_ptr<EventLog> ea, std::shared_ptr<EventLog> eb, bool through_cut) {
    a.emplace(rt, da, config_for(da, save.path(), store_a));
    auto cb = config_for(db, save_b.path(), store_b);
    slow(cb);
    b.emplace(rt, db, std::move(cb));
    if (through_cut) {
      // The receiver must be running before the shim is made, because its address is the shim's
      // target.
      const auto target = net::parse_socket_addr(b->addr().direct_addrs.at(0));
      ASSERT_TRUE(target);
      cut.emplace(rt.executor(), *target, testing::ShimFaults{.block_after = 6u << 20});
      auto via = b->addr();
      via.direct_addrs = {net::socket_addr_text(cut->address())};
      a->contacts().change(db.device_key(), [&](auto& c) { c.addr = via; });
    } else {
      a->contacts().change(db.device_key(), [&](auto& c) { c.addr = b->addr(); });
      b->contacts().change(da.device_key(), [&](auto& c) { c.addr = a->addr(); });
    }
    // Comes after the addresses are set, so that the new attempt can use them instead of waiting
    // for the next retry.
    a->engine().retry_now();
    b->engine().retry_now();
    async::spawn(rt.executor(), testing::pump(std::move(a->events()), ea));
    async::spawn(rt.executor(), testing::pump(std::move(b->events()), eb));
  };

  std::optional<StartedEngine> a;
  std::optional<StartedEngine> b;
  auto ea = std::make_shared<EventLog>();
  auto eb = std::make_shared<EventLog>();
  start(a, b, ea, eb, true);
  std::vector<fs::path> paths{src / "big.bin", src / "small.bin", src / "edited.bin"};
  std::vector<std::optional<std::string>> names(paths.size());
  auto sent = run(a->engine().send_album(db.device_key(), paths, names, std::nullopt, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().text();
  const auto id = *sent;
  // Waits for some progress at the receiver, so that the engines stop in the middle of a transfer
  // and not ahead of it.
  wait([&] { return eb->done(id) > 0; });
  // Both shutdowns complete before the engines are destroyed, and the shim goes last because the
  // sender's session runs through it.
  run(b->shutdown());
  run(a->shutdown());
  a.reset();
  b.reset();
  cut.reset();
  // Proves that the first run was cut short: fewer than the 25965824 bytes of the three files had
  // arrived.
  ASSERT_LT(eb->done(id), big.size() + small.size() + edited.size());

  // While both were stopped one source was rewritten.
  edited[7] ^= 1;
  testing::write_file(src / "edited.bin", edited);
  touch(src / "edited.bin", 100);

  auto ea2 = std::make_shared<EventLog>();
  auto eb2 = std::make_shared<EventLog>();
  start(a, b, ea2, eb2, false);
  wait([&] {
    // A finished transfer leaves nothing stored, so two empty stores show that both sides have
    // settled it, the sender included.
    auto sa = store_a->load();
    auto sb = store_b->load();
    return ea2->last(id) && eb2->last(id) && sa && sa->empty() && sb && sb->empty();
  });
  // Shown again first, then paused until the peers meet.
  ASSERT_EQ(ea2->of<TransferEvent::Added>(id).size(), 1u);
  ASSERT_EQ(eb2->of<TransferEvent::Added>(id).size(), 1u);
  EXPECT_EQ(ea2->states(id)[0], TransferState::paused_offline());
  EXPECT_EQ(eb2->states(id)[0], TransferState::paused_offline());

  // Compares the whole content, which covers bytes received before the stop as well as those
  // fetched after it.
  EXPECT_EQ(testing::read_file(save_b / "big.bin"), big);
  EXPECT_EQ(testing::read_file(save_b / "small.bin"), small);
  EXPECT_FALSE(fs::exists(save_b / "edited.bin"));
  EXPECT_EQ(ea2->of<TransferEvent::FileFailed>(id),
            (std::vector<TransferEvent::FileFailed>{{id, 2, ErrorCode::SourceChanged}}));
  auto left = testing::list_dir(save_b.path());
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "small.bin"})) << "no part file is left";
  run(a->shutdown());
  run(b->shutdown());
}

}  // namespace restore_test
}  // namespace kivo::engine
