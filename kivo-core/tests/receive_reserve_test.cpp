// Reserving the names and part files of an accepted transfer, with part-file creation
// and the folder flush made to fail; the error frame of a lane; the Added event.

#include <gtest/gtest.h>

#include <filesystem>

#include "kivo-core/engine/receive/entry.hpp"
#include "kivo-core/engine/receive/peer_error.hpp"
#include "kivo-core/engine/receive/reserve.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "testing/memory_stream.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine::receive {
namespace receive_reserve_test {

// Name reservation runs against a real folder and an in-memory store, while the creation of part
// files goes through a callback that can be made to fail. The fixture offers two ten-byte files,
// and its creator counts the attempts and notes whether names were stored before the parts were
// made. The tests hold the reservation to all or nothing: either every name is stored and has its
// part file, or the folder and the names stay empty. The remaining tests read an error frame at
// and just past its size limit, and build the event that announces a new transfer.
class ReserveTest : public ::testing::Test {
 protected:
  ReserveTest() {
    id.bytes.fill(9);
    record.save_dir = dir.path();
    for (const auto* n : {"a.txt", "b.txt"}) {
      peer::FileEntry f;
      f.name = n;
      f.size = 10;
      f.leaf_log2 = 18;
      record.offer.files.push_back(f);
    }
    record.offer.transfer_id = id;
  }

  // The names stored for the transfer so far.
  std::vector<std::string> stored_names() {
    // Dereferenced unchecked: the in-memory store is expected to load. A transfer that is not
    // stored and one stored without names both give an empty list.
    auto all = store.load();
    for (const auto& t : *all) {
      if (const auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value); in && t.id() == id) {
        return in->record.names;
      }
    }
    return {};
  }

  // Creates part files as the real call does, failing where `fault` says; checks that
  // no names are stored while part files are still being made.
  files::CreatePart creator(std::function<std::optional<IoError>(std::string_view name)> fault) {
    // The fault is captured by copy and the fixture by pointer, so the callback may outlive the
    // argument but not the test.
    return [this, fault](const std::filesystem::path& d, std::string_view name, std::uint64_t size) -> IoResult<void> {
      // Counted before the fault is asked, so failed attempts are included.
      ++creates;
      // Only ever set, never cleared, so one early store at any attempt shows up at the end.
      if (!stored_names().empty()) names_before_parts = true;
      // An injected error returns before the real call, so a failed attempt leaves nothing on disk
      // unless the fault itself writes something.
      if (auto e = fault(name)) return std::unexpected(*e);
      return files::create_part(d, name, size);
    };
  }

  testing::TempDir dir;
  store::MemoryStore store;
  TransferId id;
  store::IncomingRecord record;
  int creates = 0;
  bool names_before_parts = false;
};

TEST_F(ReserveTest, APartFileTakenMeanwhileMovesTheNameOnWithoutStoringIt) {
  // Another transfer creates "a.txt.kivopart" between the choice and the creation.
  bool raced = false;
  // Only the first try of "a.txt" fails. The next candidate, "a (1).txt", passes the name check
  // and is really created.
  auto create = creator([&](std::string_view name) -> std::optional<IoError> {
    if (name == "a.txt" && !raced) {
      raced = true;
      testing::write_file(dir / "a.txt.kivopart", "theirs");
      return IoError::os(EEXIST);
    }
    return std::nullopt;
  });
  auto r = detail::reserve_names_with(store, id, record, false, create);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->names, (std::vector<std::string>{"a (1).txt", "b.txt"}));
  // What the caller is told and what a restart would load must be the same list, in the order of
  // the offered files.
  EXPECT_EQ(stored_names(), r->names);
  EXPECT_FALSE(names_before_parts);
  // The other transfer's part file is left alone and never becomes one of ours.
  EXPECT_EQ(testing::read_file(dir / "a.txt.kivopart").size(), 6u);
  // Part files get the full offered size when they are made, 10 bytes here, before any data
  // arrives.
  EXPECT_EQ(std::filesystem::file_size(dir / "a (1).txt.kivopart"), 10u);
  EXPECT_EQ(std::filesystem::file_size(dir / "b.txt.kivopart"), 10u);
}

// The rows share one folder and one store, so each must clean up completely or the next one starts
// from a wrong state.
TEST_F(ReserveTest, FailuresLeaveNoPartFileAndNoNamesBehind) {
  struct Case {
    const char* name;
    std::function<std::optional<IoError>(std::string_view)> fault;
    bool fail_sync;
    IoKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"every candidate collides", [](std::string_view) { return IoError::os(EEXIST); }, false, IoKind::AlreadyExists,
       std::string(files::kNoFreeName)},
      {"the disk is full at the second file",
       [](std::string_view n) -> std::optional<IoError> {
         // By now the part file of "a.txt" really exists, so the empty folder checked below proves
         // that it was removed again.
         if (n == "b.txt") return IoError::os(ENOSPC);
         return std::nullopt;
       },
       false, IoKind::StorageFull, IoError::os(ENOSPC).text()},
      {"the folder flush fails", [](std::string_view) { return std::optional<IoError>{}; }, true, IoKind::Other,
       IoError::os(EIO).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The attempt count is compared per row, so it starts again from zero.
    creates = 0;
    // Lives inside the loop body, so the fault ends with its row.
    std::optional<ScopedFileFault> sync_fault;
    // The creator lets both files through in this row, so the failure comes only after all part
    // files exist.
    if (c.fail_sync) sync_fault.emplace(FileStage::SyncDir, std::errc::io_error);
    auto r = detail::reserve_names_with(store, id, record, false, creator(c.fault));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransferError::Kind::Storage);
    EXPECT_EQ(r.error().io_error.kind, c.kind);
    EXPECT_EQ(r.error().io_error.text(), c.text);
    EXPECT_TRUE(testing::list_dir(dir.path()).empty());
    EXPECT_TRUE(stored_names().empty());
    if (c.kind == IoKind::AlreadyExists) {
      // The first file never gets a name, so all attempts are spent on it and the second file is
      // not tried.
      EXPECT_EQ(creates, files::kReserveAttempts);
    }
  }
}

TEST(ReceivePeerError, TheErrorFrameIsReadUpToItsLimit) {
  async::Runtime rt{2, 1};
  // A payload of exactly `len` bytes: the detail pads it out.
  auto payload_of = [](std::size_t len) {
    peer::PeerError e{std::nullopt, ErrorCode::Busy, ""};
    auto bytes = *codec::to_cbor(e);
    // In CBOR the empty text has a 1-byte head and a text of 256 to 65535 bytes a 3-byte one,
    // hence the extra 2. If the empty form takes B bytes, the result is B + 2 + (len - B - 2) =
    // len. A detail outside that range would miss the target.
    e.detail.assign(len - bytes.size() - 2, 'x');  // a longer text needs a 2-byte length head
    bytes = *codec::to_cbor(e);
    return bytes;
  };
  struct Case {
    std::size_t len;
    TransferError expected;
  };
  const Case cases[] = {
      {peer::kMaxErrorPayload, TransferError::peer(ErrorCode::Busy)},
      {peer::kMaxErrorPayload + 1, TransferError::protocol("oversized error frame")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto pipe = testing::MemoryPipe::make();
    auto bytes = payload_of(c.len);
    // Guards the sum above: with a wrong length the two rows would no longer sit on either side of
    // the limit.
    ASSERT_EQ(bytes.size(), c.len);
    pipe->push(bytes);
    auto recv = pipe->receiver();
    peer::FrameHeader h;
    h.kind = peer::FrameKind::Error;
    h.wire_len = static_cast<std::uint32_t>(bytes.size());
    EXPECT_EQ(testing::run_on(rt, peer_error(*recv, h)), c.expected);
  }
  // A payload without a code is a protocol error.
  auto pipe = testing::MemoryPipe::make();
  const std::vector<std::uint8_t> empty_map{0xa0};
  pipe->push(empty_map);
  auto recv = pipe->receiver();
  peer::FrameHeader h;
  h.kind = peer::FrameKind::Error;
  // Must match the single byte pushed, since the header says how much payload follows.
  h.wire_len = 1;
  EXPECT_EQ(testing::run_on(rt, peer_error(*recv, h)).kind, TransferError::Kind::Protocol);
}

TEST(ReceiveAdded, GivenNamesComeFirstAndTheRestAreMadeSafe) {
  peer::Offer o;
  for (const auto* n : {"x.txt", "../up.txt"}) {
    peer::FileEntry f;
    f.name = n;
    f.size = 4;
    o.files.push_back(f);
  }
  o.transfer_id.bytes.fill(1);
  // One name is given for two files. Index 0 takes it, and index 1 has none and falls back to the
  // sanitized offer name.
  const auto e = std::get<TransferEvent::Added>(added_event(o.transfer_id, DeviceKey{}, o, {"x (1).txt"}).value);
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(e.files[0], (FileSummary{"x (1).txt", 4}));
  EXPECT_EQ(e.files[1], (FileSummary{names::sanitize("../up.txt"), 4}));
  // Holds whatever sanitize returns, so a change there cannot let a path separator into the event.
  EXPECT_EQ(e.files[1].name.find('/'), std::string::npos);
  EXPECT_TRUE(e.incoming);
}

}  // namespace receive_reserve_test
}  // namespace kivo::engine::receive
