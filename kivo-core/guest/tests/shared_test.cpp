/*
 * Drives a guest link's Shared object without any HTTP server: batches are added, allowed, filled
 * with sealed chunks, finished, verified and ended, and the results are read from the event
 * channel, the save folder and the byte budget. The helpers put_chunks and take_finish stand in
 * for the routes, so they take the batch lock and keep the accounting that Shared expects of its
 * callers. The fixture GuestBatches owns a temporary folder, a fake clock and a settable amount of
 * free space, and builds a new link on them with open. The order for a file is add, allow, put,
 * finish, verify; land joins the last three. Most helpers run their coroutine to completion, so
 * drain can then read the events without waiting.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kivo-core/files/landing.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/guest/keys.hpp"
#include "kivo-core/guest/seal.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::guest {
namespace shared_test {

using boost::asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;
using testing::FakeClock;
using testing::run_on;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t kLog2 = 16;
// 2^16 gives chunks of 65536 bytes.
constexpr std::size_t kChunk = std::size_t{1} << kLog2;

// Rounds up, but never below one, since an empty file is still sent as one empty chunk. So 0 and
// 65536 bytes give 1 chunk, 65537 bytes give 2.
std::uint64_t chunks_of(std::size_t size) { return std::max<std::uint64_t>(1, (size + kChunk - 1) / kChunk); }

// What the browser does: seal with libsodium under the batch's session key.
Bytes browser_seal(const BatchKeys& keys, const GuestBatchId& id, std::uint32_t file, std::uint64_t chunk, bool last,
                   std::span<const std::uint8_t> plain) {
  // The batch, file, chunk number and last flag are authenticated with the data, so a chunk opened
  // under other values than these is refused.
  const Aad aad = seal::aad(id, file, chunk, last);
  // The layout is the nonce, then the ciphertext with its tag; kSealOverhead has to cover both the
  // nonce and the tag.
  Bytes out(kSealOverhead + plain.size());
  randombytes_buf(out.data(), kNonceLen);
  unsigned long long len = 0;
  // Encrypts straight into the buffer behind the nonce. The null argument is the secret nonce,
  // which this libsodium construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &len, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, out.data(), keys.session.data());
  return out;
}

// The chunk route's steps around `write_chunk`: open the sealed chunk, count it in the
// link's budget, write it, then account it and report progress. Chunks [from, to).
awaitable<IoResult<void>> put_chunks(std::shared_ptr<Shared> sh, std::shared_ptr<Batch> b, std::uint32_t index,
                                     Bytes content, std::uint64_t from, std::uint64_t to) {
  const auto keys = BatchKeys::derive(sh->link_key, b->id);
  const std::uint64_t n = chunks_of(content.size());
  // The min lets callers pass UINT64_MAX to mean up to the end of the content.
  for (std::uint64_t c = from; c < std::min(n, to); ++c) {
    const std::size_t at = static_cast<std::size_t>(c) * kChunk;
    // The last chunk may be shorter: for 196708 bytes, chunk 3 starts at 196608 and holds 100.
    // Empty content gives one pass with a length of 0.
    const std::size_t len = std::min(kChunk, content.size() - at);
    // The last flag follows the content passed in, not the size in the manifest, so a file that is
    // cut short still ends with a properly marked chunk.
    const Bytes sealed = browser_seal(keys, b->id, index, c, c + 1 == n, std::span(content).subspan(at, len));
    // The lock is taken anew for each chunk and held from opening to progress, so the write and
    // the slot's counters change together as seen by others who take the lock.
    auto guard = co_await b->lock();
    auto plain = keys.open_chunk(b->id, index, c, c + 1 == n, sealed);
    EXPECT_TRUE(plain);
    if (!plain) co_return std::unexpected(IoError::make(IoKind::InvalidData, "did not open"));
    // Counted before the write and refunded if it fails, so a refused chunk leaves the budget as
    // it was.
    sh->link_bytes += plain->size();
    auto written = co_await sh->write_chunk(*b, *guard, index, c, *plain);
    if (!written) {
      sh->refund(plain->size());
      co_return written;
    }
    FileSlot& slot = guard->files[index];
    // The slot counts a chunk only once its write has succeeded; the progress call below comes
    // after the new byte count is in place.
    ++slot.acked;
    slot.bytes += plain->size();
    guard->progressed = sh->now();
    sh->progress(*b, *guard, false);
  }
  co_return IoResult<void>{};
}

// Carries the temporary file, moved out of its slot, and the opened root from the finish step to
// the verification. Keeping the two steps apart lets a test end the batch in between.
struct Finished {
  files::TempFile file;
  Hash root;
};

// The finish route: the sealed root opened, the file taken out of its slot, the slot
// verifying. The verification is the caller's to start.
awaitable<Finished> take_finish(std::shared_ptr<Shared> sh, std::shared_ptr<Batch> b, std::uint32_t index, Hash root) {
  const auto keys = BatchKeys::derive(sh->link_key, b->id);
  // The root is sealed like a chunk, but under the number kRootChunk and with the last flag set.
  const Bytes sealed = browser_seal(keys, b->id, index, kRootChunk, true, root.bytes);
  auto guard = co_await b->lock();
  auto opened = keys.open_root(b->id, index, sealed);
  EXPECT_TRUE(opened);
  FileSlot& slot = guard->files[index];
  // The file is open only after at least one chunk was written, so a put must come before a
  // finish, even for an empty file.
  EXPECT_TRUE(slot.file.is_open());
  Finished f{std::move(slot.file), opened.value_or(Hash{})};
  // Set under the same lock as the move above, so nobody who holds the lock finds a receiving slot
  // whose file is gone.
  slot.state = GuestFileState::Verifying;
  guard->progressed = sh->now();
  co_return f;
}

std::string xattr_of(const std::filesystem::path& p) {
  std::array<char, 128> buf{};
  const ssize_t n = ::getxattr(p.c_str(), std::string(files::kQuarantineAttr).c_str(), buf.data(), buf.size());
  return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<std::size_t>(n));
}

TransferEvent state_event(const TransferId& id, TransferState s) { return TransferEvent{TransferEvent::State{id, s}}; }
TransferEvent progress_event(const TransferId& id, std::uint64_t done, std::uint64_t total) {
  return TransferEvent{TransferEvent::Progress{id, done, total}};
}

// The constructor opens a link with default hooks, so a test calls open again only when it needs
// its own. That replaces the link and both receivers but keeps the folder, clock and free space,
// and batches added before belong to the old link.
class GuestBatches : public testing::RuntimeFixture {
 protected:
  // Members are initialised before this body runs, so open can already use the folder, the clock
  // and the free-space counter.
  GuestBatches() { open({}); }

  // A fresh link on the same folder, with the hooks given (the clock always the fake one).
  void open(Hooks hooks) {
    auto [etx, erx] = async::channel<TransferEvent>();
    auto [ntx, nrx] = async::channel<GuestNotice>();
    GuestConfig cfg("alice", dir.path(), *GuestInterface::make(boost::asio::ip::make_address_v4("192.168.1.20"), 24));
    cfg.chunk_log2 = kLog2;
    // The callback holds its own reference to the counter, so a test can change the free space
    // after the link was made. The value kSpaceFails turns the query into an I/O error.
    cfg.space = [free = free_](const std::filesystem::path&) -> IoResult<std::uint64_t> {
      const std::uint64_t v = free->load();
      if (v == kSpaceFails) return std::unexpected(IoError::os(EIO));
      return v;
    };
    // Set after the caller filled in the hooks, so a clock given there is overwritten.
    hooks.mono_clock = clock.mono();
    GuestToken token;
    token.bytes.fill(0x11);
    GuestKey key;
    key.bytes.fill(0x22);
    shared = std::make_shared<Shared>(SharedInit{std::move(cfg), token, key, std::move(etx), std::move(ntx),
                                                 rt.executor(), rt.blocking_executor(), std::move(hooks)});
    events.emplace(std::move(erx));
    notices.emplace(std::move(nrx));
  }

  // A batch as the batches route creates it: counted as waiting.
  std::shared_ptr<Batch> add(const std::vector<std::pair<std::string, Bytes>>& files) {
    api::GuestManifest m{"Browser", {}};
    for (const auto& [name, content] : files) m.files.push_back({name, content.size()});
    const auto id = *GuestBatchId::random();
    auto b = Batch::from_manifest(id, *TransferId::random(), m, boost::asio::ip::make_address("192.168.1.77"), 1,
                                  shared->config.chunk_log2, shared->now());
    // The waiting count is raised here, as add_batch does not do it; allowing or ending the batch
    // lowers it again.
    shared->state.with([&](LinkState& s) {
      s.seen.insert(id);
      ++s.waiting;
    });
    shared->add_batch(b);
    return b;
  }

  void allow(const std::shared_ptr<Batch>& b) {
    // The coroutine reaches its captures through the temporary lambda, which lives until the end
    // of this full expression. That is enough because run_on finishes the coroutine before it
    // returns; the same holds for the other helpers written this way.
    run_on(rt, [&]() -> awaitable<void> {
      auto g = co_await b->lock();
      shared->allow_batch(*b, *g);
    }());
  }

  void end(const std::shared_ptr<Batch>& b, EndReason reason) {
    run_on(rt, [&]() -> awaitable<void> {
      auto g = co_await b->lock();
      co_await shared->end_batch(*b, *g, reason);
    }());
  }

  // Sends chunks from up to but not including to, by default the whole file. Splitting the range
  // over several calls lets a test move the clock or change the free space between chunks.
  IoResult<void> put(const std::shared_ptr<Batch>& b, std::uint32_t index, const Bytes& content,
                     std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) {
    return run_on(rt, put_chunks(shared, b, index, content, from, to));
  }

  Finished finish(const std::shared_ptr<Batch>& b, std::uint32_t index, const Hash& root) {
    return run_on(rt, take_finish(shared, b, index, root));
  }

  // Runs the verification to its end, unlike Shared::start_verify, which returns while the work is
  // still going on.
  void verify(const std::shared_ptr<Batch>& b, std::uint32_t index, Finished f) {
    run_on(rt, Shared::verify(shared, b, index, std::move(f.file), f.root));
  }

  // Every chunk, the finish and the verification of one file.
  void land(const std::shared_ptr<Batch>& b, std::uint32_t index, const Bytes& content) {
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(put(b, index, content));
    verify(b, index, finish(b, index, blake3::hash(content)));
  }

  // Takes what is already queued and does not wait, so an empty result means that nothing was sent
  // since the last drain. Tests call it to discard events they do not check.
  std::vector<TransferEvent> drain() {
    std::vector<TransferEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Waits for one event, for work that runs in the background. A closed channel throws, so the
  // test fails instead of waiting for events that cannot come.
  TransferEvent next_event() {
    auto e = run_on(rt, events->recv());
    if (!e) throw std::runtime_error("the event channel closed");
    return std::move(*e);
  }

  api::GuestBatchStatus status_of(const std::shared_ptr<Batch>& b) {
    return run_on(rt, [&]() -> awaitable<api::GuestBatchStatus> {
      auto g = co_await b->lock();
      co_return shared->status(*g);
    }());
  }

  std::size_t waiting() { return shared->state.with([](const LinkState& s) { return s.waiting; }); }

  // One below the counter's initial UINT64_MAX, so unlimited space and a failing query stay
  // distinct.
  static constexpr std::uint64_t kSpaceFails = UINT64_MAX - 1;

  // Declared before the link, so the fixture lets go of its link before the folder is destroyed.
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<std::atomic<std::uint64_t>> free_ = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
  std::shared_ptr<Shared> shared;
  std::optional<async::Receiver<TransferEvent>> events;
  std::optional<async::Receiver<GuestNotice>> notices;
};

TEST_F(GuestBatches, AnAllowedBatchReceivesVerifiesAndLandsAsAnIncomingTransfer) {
  // 196708 bytes make four chunks, the last of 100 bytes.
  const Bytes content = testing::pattern(3 * kChunk + 100, 5);
  auto b = add({{"report.bin", content}});
  EXPECT_EQ(waiting(), 1u);
  EXPECT_EQ(status_of(b), (api::GuestBatchStatus{GuestBatchState::Waiting, {}}));

  allow(b);
  EXPECT_EQ(waiting(), 0u);
  TransferEvent::Added added{b->transfer_id, {{"report.bin", content.size()}}, std::nullopt, true, DeviceKey{},
                             std::nullopt};
  // Allowing announces the transfer: it has to be added before its route and its state can refer
  // to it.
  EXPECT_EQ(drain(), (std::vector<TransferEvent>{
                         TransferEvent{added},
                         TransferEvent{TransferEvent::Route{b->transfer_id, engine::Route::Direct}},
                         state_event(b->transfer_id, TransferState::receiving()),
                     }));

  // Progress at most once per 100 ms: chunks at 0, 50, 100 and 100 ms.
  const auto total = content.size();
  ASSERT_TRUE(put(b, 0, content, 0, 1));
  EXPECT_EQ(drain(), std::vector<TransferEvent>{progress_event(b->transfer_id, kChunk, total)});
  clock.advance(50ms);
  ASSERT_TRUE(put(b, 0, content, 1, 2));
  EXPECT_TRUE(drain().empty());
  clock.advance(50ms);
  ASSERT_TRUE(put(b, 0, content, 2, 3));
  // The report carries the running total, 196608 bytes, so the second chunk that went unreported
  // is included.
  EXPECT_EQ(drain(), std::vector<TransferEvent>{progress_event(b->transfer_id, 3 * kChunk, total)});
  // The last chunk arrives at the same instant and stays silent, although the upload is now
  // complete; the full count comes with the verification.
  ASSERT_TRUE(put(b, 0, content, 3, 4));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(shared->link_bytes.load(), total);

  // One hidden temporary file in the save folder while the chunks arrive.
  const auto listed = testing::list_dir(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(files::is_temp_name(listed[0])) << listed[0];

  verify(b, 0, finish(b, 0, blake3::hash(content)));
  const auto final_path = dir / "report.bin";
  // The clock has not moved since the last report, so the final progress is sent regardless of the
  // 100 ms limit. The state comes last and closes the transfer.
  EXPECT_EQ(drain(), (std::vector<TransferEvent>{
                         TransferEvent{TransferEvent::FileDone{b->transfer_id, 0, final_path.string()}},
                         progress_event(b->transfer_id, total, total),
                         state_event(b->transfer_id, TransferState::saved()),
                     }));
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"report.bin"});
  EXPECT_EQ(testing::read_file(final_path), content);
  const std::string mark = xattr_of(final_path);
  // Only the two ends of the mark are fixed here; what stands between them is not compared.
  EXPECT_TRUE(mark.starts_with("0083;") && mark.ends_with(";Kivo;")) << mark;
  EXPECT_EQ(status_of(b), (api::GuestBatchStatus{GuestBatchState::Allowed,
                                                 {{4, GuestFileState::Saved, blake3::hash(content)}}}));
  // Saved bytes stay counted for the life of the link.
  EXPECT_EQ(shared->link_bytes.load(), total);
}

// The folder already holds notes.txt, so the guest's file becomes "notes (1).txt". Photo.JPG and
// photo.jpg could coexist on a case-sensitive file system, yet the second is numbered so that the
// names also differ when case is ignored.
TEST_F(GuestBatches, FinalNamesAreFreeInTheFolderAndWithinTheBatchIgnoringCase) {
  testing::write_file(dir / "notes.txt", "mine");
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"notes.txt", testing::pattern(10, 1)},
      {"Photo.JPG", testing::pattern(kChunk + 1, 2)},
      {"photo.jpg", testing::pattern(20, 3)},
      {"../escape.txt", testing::pattern(5, 4)},
  };
  auto b = add(files);
  allow(b);
  drain();
  std::vector<std::filesystem::path> landed;
  // The files land one after another in index order, so landed[i] belongs to files[i].
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    land(b, i, files[i].second);
    for (const auto& e : drain()) {
      if (const auto* d = std::get_if<TransferEvent::FileDone>(&e.value)) landed.push_back(*d->path);
    }
  }
  ASSERT_EQ(landed.size(), 4u);
  EXPECT_EQ(landed[0], dir / "notes (1).txt");
  EXPECT_EQ(landed[1], dir / "Photo.JPG");
  EXPECT_EQ(landed[2], dir / "photo (1).jpg");
  EXPECT_EQ(landed[3].parent_path(), dir.path());  // a name made safe stays in the folder
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(testing::read_file(landed[i]), files[i].second) << i;
  EXPECT_EQ(testing::read_file(dir / "notes.txt"), (Bytes{'m', 'i', 'n', 'e'}));
  // Four landed files and the one that was there before.
  EXPECT_EQ(testing::list_dir(dir.path()).size(), 5u);
}

// Both batches are brought to the verifying state first and then started together, so their name
// choices can overlap. Eight rounds with new names give different interleavings a chance.
TEST_F(GuestBatches, TwoBatchesVerifyingOneNameAtOnceNeverShareAFinalName) {
  for (int round = 0; round < 8; ++round) {
    const std::string name = "same-" + std::to_string(round) + ".txt";
    // The seeds and lengths differ, so the contents show which batch a saved file came from.
    const Bytes one = testing::pattern(2 * kChunk + 7, 100 + static_cast<std::uint64_t>(round));
    const Bytes two = testing::pattern(2 * kChunk + 9, 200 + static_cast<std::uint64_t>(round));
    auto b1 = add({{name, one}});
    auto b2 = add({{name, two}});
    allow(b1);
    allow(b2);
    ASSERT_TRUE(put(b1, 0, one));
    ASSERT_TRUE(put(b2, 0, two));
    auto f1 = finish(b1, 0, blake3::hash(one));
    auto f2 = finish(b2, 0, blake3::hash(two));
    // Clears the upload's events, so the loop below sees only what the verifications send.
    drain();
    Shared::start_verify(shared, b1, 0, std::move(f1.file), f1.root);
    Shared::start_verify(shared, b2, 0, std::move(f2.file), f2.root);

    std::map<TransferId, std::filesystem::path> saved;
    int finals = 0;
    // The verifications run in the background, so the loop waits for two final states. A batch
    // sends FileDone before its final state, so both paths are known when the loop ends.
    while (finals < 2) {
      const auto e = next_event();
      if (const auto* d = std::get_if<TransferEvent::FileDone>(&e.value)) saved[d->id] = *d->path;
      if (const auto* s = std::get_if<TransferEvent::State>(&e.value)) {
        EXPECT_EQ(s->state, TransferState::saved());
        ++finals;
      }
    }
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_NE(saved[b1->transfer_id], saved[b2->transfer_id]);
    EXPECT_EQ(testing::read_file(saved[b1->transfer_id]), one);
    EXPECT_EQ(testing::read_file(saved[b2->transfer_id]), two);
  }
}

// Between the choice of a name and the move, another program takes it: its file is never
// replaced and the next free name is tried, until the limit of refused moves fails the file.
TEST_F(GuestBatches, AFileAnotherProgramCreatesAtTheChosenNameIsNeverReplaced) {
  struct Case {
    std::string wanted;
    std::uint32_t snatched;            // moves before which the other program takes the name
    std::optional<std::string> saved;  // none: the file fails
  };
  const std::vector<Case> cases{
      {"a.txt", 1, "a (1).txt"},
      {"b.txt", kivo::files::kNameRefusals, std::nullopt},
  };
  std::vector<std::string> folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Shared pointers, because the hook moves into the link while the test still has to read the
    // counters.
    auto calls = std::make_shared<std::uint32_t>(0);
    auto theirs = std::make_shared<std::vector<std::string>>();
    Hooks hooks;
    hooks.move = [calls, theirs, snatched = c.snatched](const std::filesystem::path& at, std::string_view name,
                                                         std::string_view final_name) {
      // The other program's file appears just before the real move, so the move finds its target
      // taken. With snatched at 1, the first call is refused at a.txt and the second succeeds at
      // "a (1).txt".
      if ((*calls)++ < snatched) {
        testing::write_file(at / std::string(final_name), "theirs");
        theirs->emplace_back(final_name);
      }
      return kivo::files::move_part(at, name, final_name);
    };
    // A new link on the same folder: files of earlier cases stay, so the cases use different names
    // and folder collects what should be there.
    open(std::move(hooks));
    const Bytes content = testing::pattern(300, 9);
    auto b = add({{c.wanted, content}});
    allow(b);
    drain();
    land(b, 0, content);
    // A saved file needs one move more than was refused. A failed one stops exactly at the limit,
    // with no further attempt.
    EXPECT_EQ(*calls, c.saved ? c.snatched + 1 : c.snatched);
    const auto ev = drain();
    const TransferId id = b->transfer_id;
    if (c.saved) {
      const TransferEvent done{TransferEvent::FileDone{id, 0, (dir / *c.saved).string()}};
      EXPECT_EQ(std::count(ev.begin(), ev.end(), done), 1);
      EXPECT_EQ(ev.back(), state_event(id, TransferState::saved()));
      EXPECT_EQ(testing::read_file(dir / *c.saved), content);
      folder.push_back(*c.saved);
    } else {
      const TransferEvent failed{TransferEvent::FileFailed{id, 0, ErrorCode::Internal}};
      EXPECT_EQ(std::count(ev.begin(), ev.end(), failed), 1);
      EXPECT_EQ(ev.back(), state_event(id, TransferState::failed(ErrorCode::Internal)));
    }
    for (const auto& n : *theirs) EXPECT_EQ(testing::read_file(dir / n), (Bytes{'t', 'h', 'e', 'i', 'r', 's'})) << n;
    folder.insert(folder.end(), theirs->begin(), theirs->end());
  }
  // No temporary file is left.
  std::sort(folder.begin(), folder.end());
  EXPECT_EQ(testing::list_dir(dir.path()), folder);
}

TEST_F(GuestBatches, FailedFilesAreRemovedAndTheBatchFailsWithTheFirstCode) {
  Hooks hooks;
  // The hook matches the final name, not the temporary one: the mark is set after the move, so a
  // failure has to remove a file that already bears its final name.
  hooks.quarantine = [](const std::filesystem::path& p) -> IoResult<void> {
    if (p.filename() == "c.bin") return std::unexpected(IoError::os(EIO));
    return {};
  };
  open(std::move(hooks));
  const Bytes a = testing::pattern(kChunk, 1), bb = testing::pattern(kChunk + 3, 2), c = testing::pattern(40, 3),
              d = testing::pattern(2 * kChunk, 4);
  auto b = add({{"a.bin", a}, {"b.bin", bb}, {"c.bin", c}, {"d.bin", d}});
  allow(b);
  drain();
  const TransferId id = b->transfer_id;
  // Drains the channel to search it, so events of the same step cannot be looked up a second time.
  auto failed_with = [&](std::uint32_t file, ErrorCode code) {
    const auto ev = drain();
    return std::find(ev.begin(), ev.end(), TransferEvent{TransferEvent::FileFailed{id, file, code}}) != ev.end();
  };

  land(b, 0, a);
  drain();
  // A root that is not the file's.
  ASSERT_TRUE(put(b, 1, bb));
  // The bytes of b.bin arrived intact, but the root belongs to a.bin, so the hash comparison
  // fails.
  verify(b, 1, finish(b, 1, blake3::hash(a)));
  EXPECT_TRUE(failed_with(1, ErrorCode::VerificationFailed));
  // The mark cannot be set: the saved file goes again.
  land(b, 2, c);
  EXPECT_TRUE(failed_with(2, ErrorCode::Internal));
  // One byte short of the size the manifest gave, with a root that fits what came.
  Bytes short_d(d.begin(), d.end() - 1);
  ASSERT_TRUE(put(b, 3, short_d));
  verify(b, 3, finish(b, 3, blake3::hash(short_d)));
  const auto ev = drain();
  // The last file to settle also ends the batch. Its code is that of file 1, not the Internal of
  // file 2, and the progress falls back to the 65536 bytes of the one saved file.
  EXPECT_EQ(ev, (std::vector<TransferEvent>{
                    TransferEvent{TransferEvent::FileFailed{id, 3, ErrorCode::VerificationFailed}},
                    progress_event(id, a.size(), b->total),
                    state_event(id, TransferState::failed(ErrorCode::VerificationFailed)),
                }));
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"a.bin"});
  // The bytes of the three failed files were given back; those of a.bin stay counted.
  EXPECT_EQ(shared->link_bytes.load(), a.size());
  const auto st = status_of(b);
  ASSERT_EQ(st.files.size(), 4u);
  EXPECT_EQ(st.files[0].state, GuestFileState::Saved);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(st.files[i].state, GuestFileState::Failed) << i;
}

TEST_F(GuestBatches, AFolderWithoutUserAttributesKeepsTheFilesAndWarnsOncePerLink) {
  Hooks hooks;
  // ENOTSUP means the file system cannot hold the mark at all, so the file is kept, whereas the
  // EIO in the test above costs the file.
  hooks.quarantine = [](const std::filesystem::path&) -> IoResult<void> {
    return std::unexpected(IoError::os(ENOTSUP));
  };
  open(std::move(hooks));
  testing::LogCapture log;
  const Bytes one = testing::pattern(100, 1), two = testing::pattern(200, 2), three = testing::pattern(300, 3);
  // Three files in two batches, so a warning per file or per batch would show up as more than one.
  auto b1 = add({{"one.bin", one}, {"two.bin", two}});
  auto b2 = add({{"three.bin", three}});
  allow(b1);
  allow(b2);
  land(b1, 0, one);
  land(b1, 1, two);
  land(b2, 0, three);
  const auto ev = drain();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), state_event(b1->transfer_id, TransferState::saved())), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), state_event(b2->transfer_id, TransferState::saved())), 1);
  EXPECT_EQ(testing::read_file(dir / "one.bin"), one);
  EXPECT_EQ(testing::read_file(dir / "two.bin"), two);
  EXPECT_EQ(testing::read_file(dir / "three.bin"), three);
  const std::string text = log.text();
  std::size_t warnings = 0;
  // Counts the occurrences in the captured log; the search resumes one character after each hit.
  for (std::size_t at = text.find("quarantine mark"); at != std::string::npos; at = text.find("quarantine mark", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

TEST_F(GuestBatches, AnEmptyFileIsSavedWithTheHashOfNothing) {
  auto b = add({{"empty.txt", {}}});
  EXPECT_EQ(b->total, 0u);
  allow(b);
  drain();
  // One empty chunk: it creates the temporary file and writes nothing.
  ASSERT_TRUE(put(b, 0, {}));
  EXPECT_EQ(drain(), std::vector<TransferEvent>{progress_event(b->transfer_id, 0, 0)});
  ASSERT_EQ(testing::list_dir(dir.path()).size(), 1u);
  const Hash empty = blake3::hash({});
  verify(b, 0, finish(b, 0, empty));
  EXPECT_EQ(drain(), (std::vector<TransferEvent>{
                         TransferEvent{TransferEvent::FileDone{b->transfer_id, 0, (dir / "empty.txt").string()}},
                         progress_event(b->transfer_id, 0, 0),
                         state_event(b->transfer_id, TransferState::saved()),
                     }));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
  EXPECT_EQ(status_of(b).files.at(0).root, empty);
}

// One file is half uploaded and the other is complete but between finish and verification, so the
// stop has to clean up a slot that still owns its file and one whose file has been moved out.
TEST_F(GuestBatches, StoppingMidUploadRemovesWhatCameAndGivesTheBytesBack) {
  const Bytes big = testing::pattern(4 * kChunk, 1), small = testing::pattern(77, 2);
  auto b = add({{"big.bin", big}, {"small.bin", small}});
  allow(b);
  ASSERT_TRUE(put(b, 0, big, 0, 2));
  ASSERT_TRUE(put(b, 1, small));
  auto pending = finish(b, 1, blake3::hash(small));  // verifying, not verified yet
  // Two chunks of 65536 and 77 bytes make 131149.
  EXPECT_EQ(shared->link_bytes.load(), 2 * kChunk + small.size());
  EXPECT_EQ(testing::list_dir(dir.path()).size(), 2u);
  drain();

  end(b, EndReason::Stopped);
  EXPECT_EQ(drain(), std::vector<TransferEvent>{state_event(b->transfer_id, TransferState::cancelled(false))});
  // Both temporary files are gone although pending still holds the second one, so ending does not
  // rely on the slot's file alone.
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  EXPECT_EQ(shared->link_bytes.load(), 0u);
  EXPECT_EQ(status_of(b), (api::GuestBatchStatus{GuestBatchState::Ended, {}}));

  // The verification that finds its batch ended does nothing; a second end sends nothing.
  verify(b, 1, std::move(pending));
  end(b, EndReason::Expired);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  EXPECT_FALSE(notices->try_recv());
}

TEST_F(GuestBatches, EndingGivesTheStateOfTheReasonAndWithdrawsAWaitingOffer) {
  const struct {
    EndReason reason;
    TransferState state;
  } cases[] = {
      {EndReason::Expired, TransferState::expired()},
      {EndReason::GuestCancelled, TransferState::cancelled(true)},
      {EndReason::Stopped, TransferState::cancelled(false)},
  };
  for (const auto& c : cases) {
    // Allowed, one file saved and one still receiving: the saved one stays.
    const Bytes kept = testing::pattern(50, 1), cut = testing::pattern(3 * kChunk, 2);
    // The reason's number makes the name unique, as all rounds save into the same folder.
    const std::string kept_name = "kept-" + std::to_string(static_cast<int>(c.reason)) + ".bin";
    auto b = add({{kept_name, kept}, {"cut.bin", cut}});
    allow(b);
    land(b, 0, kept);
    ASSERT_TRUE(put(b, 1, cut, 0, 1));
    drain();
    end(b, c.reason);
    // The state is the only event: a file cut off by the end gets no FileFailed of its own.
    EXPECT_EQ(drain(), std::vector<TransferEvent>{state_event(b->transfer_id, c.state)});
    EXPECT_EQ(testing::read_file(dir / kept_name), kept);
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.bin"));

    // Waiting: the offer goes with a Gone notice, and no transfer event.
    auto w = add({{"w.bin", kept}});
    // The allowed batch no longer counts, so only the new offer is waiting.
    EXPECT_EQ(waiting(), 1u);
    end(w, c.reason);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(notices->try_recv(), (GuestNotice{GuestNotice::Gone{w->id, c.reason}}));
    EXPECT_FALSE(notices->try_recv());
  }
  const auto listed = testing::list_dir(dir.path());
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& n : listed) EXPECT_TRUE(n.starts_with("kept-")) << n;
}

TEST_F(GuestBatches, SpaceIsAskedEachTimeAndCoversTheWholeFileAtItsFirstChunk) {
  const Bytes content = testing::pattern(2 * kChunk, 3);
  auto b = add({{"f.bin", content}});
  free_->store(b->total);
  // Exactly enough counts as enough; one byte less does not.
  EXPECT_TRUE(shared->has_space(b->total));
  free_->store(b->total - 1);
  EXPECT_FALSE(shared->has_space(b->total));
  free_->store(kSpaceFails);
  // A failed query counts as no space, even when nothing is needed.
  EXPECT_FALSE(shared->has_space(0));

  allow(b);
  drain();
  free_->store(content.size() - 1);
  // The chunk's 65536 bytes would fit into the 131071 free, but the first chunk asks for the whole
  // 131072 and is refused before a temporary file is left behind.
  auto r = put(b, 0, content, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::StorageFull);
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  EXPECT_EQ(shared->link_bytes.load(), 0u);
  // Once there is room the same chunk goes in; later chunks do not ask again.
  free_->store(content.size());
  ASSERT_TRUE(put(b, 0, content, 0, 1));
  // With no space reported at all, the second chunk still goes in, which shows that the question
  // was settled at the first.
  free_->store(0);
  ASSERT_TRUE(put(b, 0, content, 1, 2));
  EXPECT_EQ(status_of(b).files.at(0).acked, 2u);
}

TEST_F(GuestBatches, CountsNeverGoBelowZeroAndTheWindowCountsDown) {
  shared->link_bytes = 10;
  shared->refund(4);
  EXPECT_EQ(shared->link_bytes.load(), 6u);
  // Giving back 7 of 6 stops at zero; an unsigned subtraction would wrap to a huge count and block
  // the link's budget.
  shared->refund(7);
  EXPECT_EQ(shared->link_bytes.load(), 0u);
  // No batch is waiting here, so the waiting count has to stop at zero as well.
  shared->leave_waiting();
  EXPECT_EQ(waiting(), 0u);

  // The shifts are done on 64-bit values because 2 << 30 does not fit a 32-bit int.
  EXPECT_EQ(shared->info(), (api::GuestInfo{1, "alice", 900, kLog2, {std::uint64_t{2} << 30, 100, std::uint64_t{5} << 30}}));
  clock.advance(std::chrono::milliseconds(899'500));
  // Half a second is left, but the info counts whole seconds and rounds down, so it reports 0
  // before the window has closed.
  EXPECT_EQ(shared->info().window_left_s, 0u);
  EXPECT_EQ(shared->window_left(), std::chrono::milliseconds(500));
  clock.advance(10s);
  // 909.5 seconds have passed in a window of 900, and the remainder stays at zero instead of
  // turning negative.
  EXPECT_EQ(shared->window_left(), std::chrono::steady_clock::duration::zero());
  // The link holds the token and the key, so neither debug nor fmt may print its contents.
  EXPECT_EQ(shared->debug(), "Shared(<redacted>)");
  EXPECT_EQ(fmt::format("{}", *shared), "Shared(<redacted>)");
}

}  // namespace shared_test
}  // namespace kivo::guest
