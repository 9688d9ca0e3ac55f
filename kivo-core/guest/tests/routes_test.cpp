// The guest API routes over real HTTP: a link started by GuestReceiver::start in a
// network namespace, driven by the guest client fixture, which seals, tags and checks
// answers with its own code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kivo-core/guest/page.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/private_file.hpp"
#include "link_rig.hpp"

namespace kivo::guest {
namespace routes_test {

using engine::TransferEvent;
using engine::TransferState;
using rig::eventually;
using rig::kChunk;
using rig::LinkRig;
using rig::state_event;
using testing::GuestAnswer;
using testing::GuestBatch;
using testing::GuestFile;
using testing::GuestRequest;
using testing::GuestSealer;
using Kind = api::GuestErrorKind;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Turns a missing answer into an exception, so that the checks around it can take a GuestAnswer by
// reference without testing for an empty one.
GuestAnswer must(std::optional<GuestAnswer> a) {
  if (!a) throw std::runtime_error("no answer came");
  return std::move(*a);
}

api::GuestManifest manifest_of(std::vector<std::pair<std::string, std::uint64_t>> files) {
  api::GuestManifest m{"Test browser", {}};
  for (auto& [name, size] : files) m.files.push_back({std::move(name), size});
  return m;
}

std::string body_text(std::string_view s) { return std::string(s); }

// A signed answer: the status, the body, and a MAC that is the batch's check.
void expect_signed(const GuestAnswer& a, unsigned status, std::string_view body) {
  // The body is compared byte for byte, so the order of the JSON fields is part of what is tested.
  // The last two checks are separate to tell a missing MAC from one that is there but does not
  // match.
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_TRUE(a.mac) << "no x-kivo-mac on " << a.status << " " << a.body;
  EXPECT_TRUE(a.verified) << "x-kivo-mac does not check on " << a.status << " " << a.body;
}

void expect_unsigned(const GuestAnswer& a, unsigned status, std::string_view body) {
  // Used for routes without a batch, such as info, and for requests turned down early, such as
  // those with a bad tag or a counter that did not rise.
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.body, body);
  EXPECT_FALSE(a.mac) << "a MAC on " << a.status;
}

constexpr std::string_view kEnded = R"({"error":"ended"})";
constexpr std::string_view kAuth = R"({"error":"auth"})";
constexpr std::string_view kVerifying = R"({"state":"verifying"})";
// A waiting batch lists no files; their states appear in the body once the user has allowed it.
constexpr std::string_view kWaiting = R"({"state":"waiting","files":[]})";

// The first raw string ends in the opening quote of the value and the second begins with its
// closing quote, so error_body("busy") is {"error":"busy"}.
std::string error_body(std::string_view kind) { return R"({"error":")" + std::string(kind) + R"("})"; }
// next is the first chunk number the device still lacks: after chunks 0 and 1 it is 2, and the
// client goes on from there.
std::string next_body(std::uint64_t next) { return R"({"error":"duplicate","next":)" + std::to_string(next) + "}"; }

// Creates the batch and has the user allow it.
void create_allowed(LinkRig& rig, GuestBatch& b, const api::GuestManifest& m) {
  expect_signed(must(rig.run(b.create(m))), 201, kWaiting);
  rig.allow(b.id());
}

// Follows one batch through its whole life: create, the user's allow, chunks in order, a finish
// per file, then polling until both are saved. The report of 3 * kChunk + 1000 bytes makes four
// chunks and the notes make one, which are the 4 and 1 in the final file statuses. The event
// stream is checked at both ends: Added, Route and Receiving come first, and full progress comes
// directly before Saved.
TEST(GuestLink, AClientUploadsABatchAndEveryFileLandsWithItsOwnRootUnderSignedAnswers) {
  IN_NAMESPACE({
    LinkRig rig;
    ASSERT_TRUE(rig.receiver) << to_text(*rig.error);
    const std::string text = rig.receiver->link();
    // "http://<ip>:<port>/g/<22 characters>#k=<43 characters>"
    const std::string prefix = "http://10.9.0.1:" + std::to_string(rig.receiver->addr().port()) + "/g/";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const auto hash = text.find("#k=");
    ASSERT_NE(hash, std::string::npos);
    EXPECT_EQ(hash - prefix.size(), 22u) << text;
    EXPECT_EQ(text.size() - hash - 3, 43u) << text;

    auto client = rig.client();
    // The page and the link information, unsigned.
    const auto page = must(rig.run(client->get("")));
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    const auto html = page_asset(PageFile::Html).bytes;
    EXPECT_EQ(page.body, std::string(html.begin(), html.end()));
    EXPECT_FALSE(page.mac);
    const auto info = must(rig.run(client->get("info")));
    expect_unsigned(info,
                    200, R"({"version":1,"owner":"alice","window_left_s":900,"chunk_log2":16,)"
                         R"("limits":{"max_file_bytes":2147483648,"max_files":100,"max_link_bytes":5368709120}})");

    const Bytes report = testing::pattern(3 * kChunk + 1000, 1);
    const Bytes notes = testing::pattern(100, 2);
    GuestBatch b(*client);
    expect_signed(must(rig.run(b.create(manifest_of({{"report.bin", report.size()}, {"notes.txt", notes.size()}})))),
                  201, kWaiting);
    const auto offer = rig.next_notice();
    ASSERT_TRUE(std::holds_alternative<GuestNotice::Offer>(offer.value));
    const GuestOffer& o = std::get<GuestNotice::Offer>(offer.value).offer;
    EXPECT_EQ(o.id, b.id());
    EXPECT_EQ(o.label, "Test browser");
    EXPECT_EQ(o.address, boost::asio::ip::address(rig::host(2)));
    EXPECT_EQ(o.total, report.size() + notes.size());
    EXPECT_EQ(rig.run(rig.receiver->waiting()), std::vector<GuestOffer>{o});

    rig.allow(b.id());
    const TransferId tid = rig.receiver->find(b.id())->transfer_id;
    EXPECT_TRUE(rig.run(rig.receiver->waiting()).empty());

    // Chunks in order; the 204 of chunk 1 is lost on its way back, so its retry learns
    // that the device already has it.
    client->lose_next([](const GuestRequest& r, const GuestAnswer& a) {
      // Matches the 204 alone, so the 409 that answers the retry is not lost as well.
      return r.method == "PUT" && r.target.ends_with("/files/0/chunks/1") && a.status == 204;
    });
    const auto put = [&](std::uint32_t file, const Bytes& content, std::uint64_t n) {
      // Chunk 3 of the report begins at 3 * kChunk, where min(kChunk, 1000) leaves 1000 bytes.
      // That reaches the end of the content, so it is sent as the last one; chunks 0 to 2 stop
      // short of the end and are not.
      const std::size_t at = static_cast<std::size_t>(n) * kChunk;
      const std::size_t len = std::min(kChunk, content.size() - at);
      const bool last = at + len == content.size();
      return rig.run(b.put_plain(file, n, std::span(content).subspan(at, len), last));
    };
    expect_signed(must(put(0, report, 0)), 204, "");
    const Bytes sealed1 = b.sealer().chunk(0, 1, false, std::span(report).subspan(kChunk, kChunk));
    EXPECT_FALSE(rig.run(b.put(0, 1, sealed1, false))) << "the answer was to be lost";
    EXPECT_EQ(client->lost(), 1u);
    expect_signed(must(rig.run(b.put(0, 1, sealed1, false))), 409, next_body(2));
    expect_signed(must(put(0, report, 2)), 204, "");
    expect_signed(must(put(0, report, 3)), 204, "");
    expect_signed(must(rig.run(b.finish_root(0, blake3::hash(report)))), 202, kVerifying);
    expect_signed(must(put(1, notes, 0)), 204, "");
    expect_signed(must(rig.run(b.finish_root(1, blake3::hash(notes)))), 202, kVerifying);

    // Polls until both are saved, each with the root the client computed.
    std::optional<api::GuestBatchStatus> status;
    ASSERT_TRUE(eventually([&] {
      const auto a = must(rig.run(b.status()));
      // The MAC is checked on each poll, not just on the final one. The status is stored outside
      // the lambda, so the answer that ended the wait is the one inspected below.
      EXPECT_TRUE(a.verified);
      status = a.batch_status();
      return status && std::all_of(status->files.begin(), status->files.end(),
                                   [](const auto& f) { return f.state == api::GuestFileState::Saved; });
    }));
    EXPECT_EQ(status->state, api::GuestBatchState::Allowed);
    ASSERT_EQ(status->files.size(), 2u);
    EXPECT_EQ(status->files[0], (api::GuestFileStatus{4, api::GuestFileState::Saved, blake3::hash(report)}));
    EXPECT_EQ(status->files[1], (api::GuestFileStatus{1, api::GuestFileState::Saved, blake3::hash(notes)}));
    EXPECT_EQ(testing::read_file(rig.dir / "report.bin"), report);
    EXPECT_EQ(testing::read_file(rig.dir / "notes.txt"), notes);
    EXPECT_EQ(testing::list_dir(rig.dir.path()), (std::vector<std::string>{"notes.txt", "report.bin"}));

    // As an incoming transfer: Added, Route, Receiving, progress, each file done, Saved.
    const auto seen = rig.events_until(state_event(tid, TransferState::saved()));
    ASSERT_GE(seen.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<TransferEvent::Added>(seen[0].value));
    EXPECT_EQ(seen[1], TransferEvent{(TransferEvent::Route{tid, engine::Route::Direct})});
    EXPECT_EQ(seen[2], state_event(tid, TransferState::receiving()));
    std::vector<std::uint32_t> done;
    for (const auto& e : seen) {
      if (const auto* d = std::get_if<TransferEvent::FileDone>(&e.value)) done.push_back(d->file);
    }
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(seen[seen.size() - 2],
              TransferEvent{(TransferEvent::Progress{tid, report.size() + notes.size(), report.size() + notes.size()})});
  });
}

// Runs the client's complete send loop instead of single requests. Losing a 201, a chunk's answer
// and a finish's answer makes the client repeat a request the device has already carried out, once
// at each stage, and it must go on from there. photo.jpg and Photo.JPG differ in case alone and
// still count as the same name, so the later one is saved as "Photo (1).JPG".
TEST(GuestLink, TheSendLoopDeliversEveryFileAndGoesOnAfterLostAnswers) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client(3);
    const Bytes a = testing::pattern(5 * kChunk, 3);
    const Bytes c = testing::pattern(kChunk / 2, 4);
    std::vector<GuestFile> files{GuestFile::of("photo.jpg", a), GuestFile::of("empty.txt", {}),
                                 GuestFile::of("Photo.JPG", c)};
    // Lost on the way back: the 201, a 204 and a 202.
    client->lose_next([](const GuestRequest& r, const GuestAnswer& ans) {
      // The status is part of the match, so it is the accepted create whose answer is lost: the
      // device has the batch and the client does not know it.
      return r.method == "POST" && r.target.ends_with("/batches") && ans.status == 201;
    });
    client->lose_next([](const GuestRequest& r, const GuestAnswer&) { return r.target.ends_with("/files/0/chunks/3"); });
    client->lose_next([](const GuestRequest& r, const GuestAnswer&) { return r.target.ends_with("/files/2/finish"); });
    GuestBatch b(*client);
    testing::GuestSendOptions options;
    options.on_waiting = [&] {
      // send calls this while it is itself in progress. allow runs on a thread of its own, and the
      // join holds the callback until the batch has been allowed.
      std::thread([&] { rig.allow(b.id()); }).join();
    };
    const auto result = rig.run(b.send(std::move(files), options));
    EXPECT_EQ(result.outcome, testing::GuestSendResult::Outcome::Done) << testing::outcome_name(result.outcome);
    EXPECT_EQ(result.delivered, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(result.ignored, 0u);
    EXPECT_EQ(client->lost(), 3u);
    EXPECT_EQ(testing::read_file(rig.dir / "photo.jpg"), a);
    EXPECT_EQ(testing::read_file(rig.dir / "Photo (1).JPG"), c);
    EXPECT_TRUE(testing::read_file(rig.dir / "empty.txt").empty());
  });
}

// Requests the handler does not serve, and the unsigned routes, by target and method.
TEST(GuestRoutes, UnsignedRoutesAndWhatTheHandlerDoesNotKnowAsOneTable) {
  // The rows expect the same 410 as an ended link gives, so the answer does not tell a wrong path
  // from a wrong method or a link that is over. Three sorts are mixed: targets that are not exact
  // (a query, a trailing slash, another case), ids or indexes that do not parse, and known paths
  // with a method they do not serve, like GET on batches. The HEAD row expects an empty body, as
  // HEAD answers have none.
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    const std::string base = rig.link.base();
    const std::string root = base.substr(0, base.size() - 1);  // /g/<token>
    const std::string id = GuestBatchId::random()->to_base64();
    struct Case {
      std::string method;
      std::string target;
      unsigned status;
      std::string body;
    };
    const std::vector<Case> cases = {
        {"POST", root, 410, body_text(kEnded)},
        {"HEAD", base, 410, ""},
        {"GET", base + "?x=1", 410, body_text(kEnded)},
        {"GET", base + "info?", 410, body_text(kEnded)},
        {"GET", base + "info/", 410, body_text(kEnded)},
        {"GET", base + "Info", 410, body_text(kEnded)},
        {"DELETE", base + "info", 410, body_text(kEnded)},
        {"PUT", base + "guest.js", 410, body_text(kEnded)},
        {"GET", base + "batches", 410, body_text(kEnded)},
        {"GET", base + "batches/abc", 410, body_text(kEnded)},
        {"GET", base + "batches/" + id + "/", 410, body_text(kEnded)},
        {"GET", base + "batches/" + id + "/files/4294967296/finish", 410, body_text(kEnded)},
        {"GET", base + "batches/" + id + "/files/0/chunks/-1", 410, body_text(kEnded)},
        {"POST", base + "batches/" + id + "/files/0/chunks/0", 410, body_text(kEnded)},
        {"GET", base + "batches/" + id + "/files/0/finish", 410, body_text(kEnded)},
    };
    for (const auto& c : cases) {
      GuestRequest r;
      r.method = c.method;
      r.target = c.target;
      const auto a = must(rig.run(client->send(r)));
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
      // No batch key has been proven here, even where the target names a batch id, so these
      // answers must come without a MAC.
      EXPECT_FALSE(a.mac) << c.method << " " << c.target;
    }

    GuestRequest redirect;
    redirect.target = root;
    const auto moved = must(rig.run(client->send(redirect)));
    EXPECT_EQ(moved.status, 308u);
    EXPECT_EQ(moved.location, base);
    EXPECT_EQ(moved.body, "");
    EXPECT_EQ(moved.content_type, "application/json");

    for (const PageFile f : {PageFile::Html, PageFile::Styles, PageFile::Script, PageFile::Transport, PageFile::Worker,
                             PageFile::Wasm}) {
      const PageAsset asset = page_asset(f);
      // The page itself is served at the link's base, with nothing after the token's slash; the
      // other assets are found under their own names.
      const std::string below = f == PageFile::Html ? "" : std::string(asset.name);
      const auto a = must(rig.run(client->get(below)));
      EXPECT_EQ(a.status, 200u) << asset.name;
      EXPECT_EQ(a.content_type, asset.content_type) << asset.name;
      // Built from both ends of the byte range, since the module contains zero bytes that would
      // cut a C string short.
      EXPECT_EQ(a.body, std::string(asset.bytes.begin(), asset.bytes.end())) << asset.name;
    }
    // The module starts with the WebAssembly magic and version 1.
    const auto wasm = page_asset(PageFile::Wasm).bytes;
    ASSERT_GE(wasm.size(), 8u);
    EXPECT_EQ(std::string(wasm.begin(), wasm.begin() + 8), std::string("\0asm\1\0\0\0", 8));
    // Nothing above was refused at admission: none of it counts against the address.
    EXPECT_FALSE(rig.shared()->is_locked(rig::host(2)));
  });
}

// The checks come in layers, and the answer shows how far a request got. A body that does not read
// or whose tag does not match is 403 without a MAC; a manifest that does not open is 400; one
// beyond a limit is 413; no room on the volume is 507; too many waiting batches is 429. From the
// 400 on these answers are signed, as the tag has matched by then.
TEST(GuestRoutes, CreatingABatchRefusesUnreadableOrUnprovenBodiesDuplicatesAndBeyondTheLimits) {
  IN_NAMESPACE({
    LinkRig rig({[](GuestConfig& c) {
      // Small limits, each crossed alone by one manifest below: 4 files against 3, 1001 bytes
      // against 1000, and 1000 + 1000 + 1 = 2001 against 2000 with each file within its own limit.
      // A manifest without files is refused with the same 413.
      c.max_files = 3;
      c.max_file_bytes = 1000;
      c.max_link_bytes = 2000;
    }});
    auto client = rig.client();
    const std::string batches = rig.link.base() + "batches";
    const auto post_raw = [&](GuestBatch& b, std::string body) {
      // Sends any text as the body, tagged with the keys of the batch passed in. That lets a body
      // name one batch's id while another batch's keys tag it.
      return must(rig.run(b.request("POST", batches, testing::guest_body(body), "application/json")));
    };

    // Bodies that do not read, and a tag that does not check, are 403 unsigned.
    {
      GuestBatch b(*client);
      expect_unsigned(post_raw(b, "not json"), 403, kAuth);
      expect_unsigned(post_raw(b, R"({"batch_id":")" + b.id().to_base64() + R"("})"), 403, kAuth);
      GuestBatch other(*client);  // its keys tag a body that names b's id
      expect_unsigned(post_raw(other, R"({"batch_id":")" + b.id().to_base64() + R"(","manifest":"AAAA"})"), 403,
                      kAuth);
    }
    // A manifest that does not open or read: 400, signed.
    {
      GuestBatch b(*client);
      const Bytes wrong_key = b.sealer().seal(GuestSealer::Key::Session, GuestSealer::aad(b.id(), 0xffffffff, 0, true),
                                              std::span<const std::uint8_t>());
      expect_signed(post_raw(b, R"({"batch_id":")" + b.id().to_base64() + R"(","manifest":")" +
                                    encode_base64(wrong_key) + R"("})"),
                    400, error_body("verification_failed"));
      GuestBatch c(*client);
      expect_signed(must(rig.run(c.create(std::string_view(R"({"files":[{"name":"a"}]})")))), 400,
                    error_body("verification_failed"));
    }
    // Beyond a limit: 413; the id stays seen, so a retry is a duplicate.
    const std::vector<api::GuestManifest> too_large = {
        manifest_of({}),
        manifest_of({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}),
        manifest_of({{"a", 1001}}),
        manifest_of({{"a", 1000}, {"b", 1000}, {"c", 1}}),
    };
    for (const auto& m : too_large) {
      GuestBatch b(*client);
      // Both requests come from the same object and carry the same id: the first is refused for
      // its content, the second because the id was noted despite that refusal.
      expect_signed(must(rig.run(b.create(m))), 413, error_body("too_large"));
      expect_signed(must(rig.run(b.create(m))), 409, error_body("duplicate"));
    }
    // No room for the batch: 507.
    {
      rig.set_free(999);
      GuestBatch b(*client);
      expect_signed(must(rig.run(b.create(manifest_of({{"a", 1000}})))), 507, error_body("storage_full"));
      rig.set_free(UINT64_MAX);
    }
    EXPECT_TRUE(rig.drain_notices().empty()) << "a refused batch was offered";
    EXPECT_TRUE(rig.run(rig.receiver->waiting()).empty());

    // Three waiting: a fourth is busy until the user answers one.
    std::vector<std::unique_ptr<GuestBatch>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<GuestBatch>(*client));
      // The limit is on batches that wait, not on batches in total: once waiting[0] is allowed, a
      // fifth is taken while the other two still wait.
      expect_signed(must(rig.run(waiting.back()->create(manifest_of({{"a", 10}})))), 201, kWaiting);
    }
    GuestBatch fourth(*client);
    expect_signed(must(rig.run(fourth.create(manifest_of({{"a", 10}})))), 429, error_body("busy"));
    rig.allow(waiting[0]->id());
    GuestBatch fifth(*client);
    expect_signed(must(rig.run(fifth.create(manifest_of({{"a", 10}})))), 201, kWaiting);
    expect_signed(must(rig.run(fifth.create(manifest_of({{"a", 10}})))), 409, error_body("duplicate"));
  });
}

// The 257th id is refused as busy although no batch is waiting and its one-byte file is
// acceptable, so the count must be of ids seen and not of open batches.
TEST(GuestRoutes, ALinkTakes256BatchIdsInItsLife) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    // Refused batches leave no one waiting, but their ids count.
    for (int i = 0; i < 256; ++i) {
      GuestBatch b(*client);
      // An empty manifest is refused at once, which keeps clear of the limit on waiting batches;
      // accepted ones would hit it after three.
      ASSERT_EQ(must(rig.run(b.create(manifest_of({})))).status, 413u) << i;
    }
    GuestBatch late(*client);
    expect_signed(must(rig.run(late.create(manifest_of({{"a", 1}})))), 429, error_body("busy"));
    EXPECT_TRUE(rig.run(rig.receiver->waiting()).empty());
  });
}

// The four files declare the same 2 * kChunk + 10 bytes, thus three chunks, and each takes another
// course: file 0 is completed despite misordered requests, file 1 fails on its third chunk that
// does not open, files 2 and 3 fail on a last chunk of the wrong length. Files are judged apart,
// so file 0 is saved even though the transfer as a whole shows failed.
TEST(GuestRoutes, ChunksAndFinishesTakeTheirFileInOrderAndFailItOnceItCannotBeRight) {
  // Requests carry a counter that must rise. Setting it back by one makes the next status request
  // repeat a used value, which is refused without a MAC. A chunk refused for its order does not
  // move the file's position: next stays at 0 until chunk 0 is taken and at 1 until chunk 1 is, so
  // the client can resume from the number it is given.
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    const Bytes content = testing::pattern(2 * kChunk + 10, 7);
    const auto slice = [&](std::uint64_t n, std::int64_t extra = 0) {
      const std::size_t at = static_cast<std::size_t>(n) * kChunk;
      const std::size_t len = std::min(kChunk, content.size() - at);
      Bytes out(content.begin() + static_cast<std::ptrdiff_t>(at),
                content.begin() + static_cast<std::ptrdiff_t>(at + len));
      // extra changes the length after the cut. Chunk 2 holds the remaining 10 bytes, so slice(2,
      // -1) gives 9 and slice(2, +1) gives 11, the added byte being filler.
      out.resize(static_cast<std::size_t>(static_cast<std::int64_t>(out.size()) + extra), 0x5a);
      return out;
    };
    const auto file_state = [&](GuestBatch& b, std::uint32_t index) {
      return rig.with_batch(b.id(), [index](BatchInner& in) { return in.files[index].state; });
    };

    // A batch the link does not hold: 404 signed with the keys its id gives.
    {
      GuestBatch unknown(*client);
      expect_signed(must(rig.run(unknown.status())), 404, error_body("not_found"));
      expect_signed(must(rig.run(unknown.put_plain(0, 0, slice(0), false))), 404, error_body("not_found"));
    }
    const auto m = manifest_of({{"a.bin", content.size()}, {"b.bin", content.size()}, {"c.bin", content.size()},
                                {"d.bin", content.size()}});
    GuestBatch b(*client);
    expect_signed(must(rig.run(b.create(m))), 201, kWaiting);
    // Waiting: chunks and finishes are forbidden, the status says so.
    expect_signed(must(rig.run(b.put_plain(0, 0, slice(0), false))), 403, error_body("forbidden"));
    expect_signed(must(rig.run(b.finish_root(0, blake3::hash(content)))), 403, error_body("forbidden"));
    expect_signed(must(rig.run(b.status())), 200, kWaiting);
    rig.allow(b.id());

    // A counter that does not rise is refused even with a right tag.
    b.set_counter(b.counter() - 1);
    expect_unsigned(must(rig.run(b.status())), 403, kAuth);

    // File 0: out of order and repeated chunks learn where to go on; a finish before the
    // last chunk too; a second finish is answered alike.
    expect_signed(must(rig.run(b.put_plain(0, 1, slice(1), false))), 409, next_body(0));
    expect_signed(must(rig.run(b.put_plain(0, 0, slice(0), false))), 204, "");
    expect_signed(must(rig.run(b.put_plain(0, 0, slice(0), false))), 409, next_body(1));
    expect_signed(must(rig.run(b.put_plain(0, 2, slice(2), true))), 409, next_body(1));
    expect_signed(must(rig.run(b.finish_root(0, blake3::hash(content)))), 409, next_body(1));
    expect_signed(must(rig.run(b.put_plain(0, 1, slice(1), false))), 204, "");
    expect_signed(must(rig.run(b.put_plain(0, 2, slice(2), true))), 204, "");
    expect_signed(must(rig.run(b.finish_root(0, blake3::hash(content)))), 202, kVerifying);
    expect_signed(must(rig.run(b.finish_root(0, blake3::hash(content)))), 202, kVerifying);
    expect_signed(must(rig.run(b.put_plain(0, 3, slice(2), true))), 409, next_body(3));

    // File 1: two bad tags leave it receiving; the third fails it, and after that even a
    // right chunk is refused.
    Bytes damaged = b.sealer().chunk(1, 0, false, slice(0));
    damaged[30] ^= 1;
    expect_signed(must(rig.run(b.put(1, 0, damaged, false))), 400, error_body("verification_failed"));
    // Sealed as the last chunk but sent as another: does not open either.
    expect_signed(must(rig.run(b.put(1, 0, b.sealer().chunk(1, 0, true, slice(0)), false))), 400,
                  error_body("verification_failed"));
    EXPECT_EQ(file_state(b, 1), api::GuestFileState::Receiving);
    expect_signed(must(rig.run(b.put(1, 0, damaged, false))), 400, error_body("verification_failed"));
    EXPECT_EQ(file_state(b, 1), api::GuestFileState::Failed);
    expect_signed(must(rig.run(b.put_plain(1, 0, slice(0), false))), 400, error_body("verification_failed"));
    expect_signed(must(rig.run(b.finish_root(1, blake3::hash(content)))), 400, error_body("verification_failed"));

    // Files 2 and 3: a last chunk one byte short fails with 400, one byte long with 413.
    for (std::uint32_t i : {2u, 3u}) {
      // The first two chunks are right and full, so the length of the last one is all that is
      // wrong afterwards. A short end is 400 and a byte too many is 413.
      expect_signed(must(rig.run(b.put_plain(i, 0, slice(0), false))), 204, "");
      expect_signed(must(rig.run(b.put_plain(i, 1, slice(1), false))), 204, "");
    }
    expect_signed(must(rig.run(b.put_plain(2, 2, slice(2, -1), true))), 400, error_body("verification_failed"));
    expect_signed(must(rig.run(b.put_plain(3, 2, slice(2, +1), true))), 413, error_body("too_large"));
    // A file index the batch does not have.
    expect_signed(must(rig.run(b.put_plain(4, 0, slice(0), false))), 404, error_body("not_found"));

    std::optional<api::GuestBatchStatus> s;
    ASSERT_TRUE(eventually([&] {
      // Saving goes on after the 202, so file 0 is polled for. The other files need no wait: the
      // requests above have already failed them, and the checks after the loop read them from this
      // same answer.
      s = must(rig.run(b.status())).batch_status();
      return s && s->files[0].state == api::GuestFileState::Saved;
    }));
    EXPECT_EQ(s->files[1].state, api::GuestFileState::Failed);
    EXPECT_EQ(s->files[2].state, api::GuestFileState::Failed);
    EXPECT_EQ(s->files[3].state, api::GuestFileState::Failed);
    EXPECT_EQ(testing::list_dir(rig.dir.path()), std::vector<std::string>{"a.bin"}) << "a failed file left data";
    const TransferId tid = rig.receiver->find(b.id())->transfer_id;
    const auto seen = rig.events_until(state_event(tid, TransferState::failed(peer::ErrorCode::VerificationFailed)));
    EXPECT_FALSE(seen.empty()) << "the batch did not fail with the first failed file's code";

    // The guest cancels: 204, and again 204 once it has ended; its chunks are then 410.
    expect_signed(must(rig.run(b.cancel())), 204, "");
    expect_signed(must(rig.run(b.cancel())), 204, "");
    expect_signed(must(rig.run(b.status())), 200, R"({"state":"ended","files":[]})");
    expect_signed(must(rig.run(b.put_plain(2, 0, slice(0), false))), 410, body_text(kEnded));
    expect_signed(must(rig.run(b.finish_root(2, blake3::hash(content)))), 410, body_text(kEnded));
  });
}

// A create is refused once the window's 900 s have passed, even though the link is still open for
// an earlier batch. That batch keeps its signed status, and info goes on answering with 0 seconds
// left. waiting_limit is raised because a waiting batch otherwise ends after 300 s, long before
// the window does.
TEST(GuestRoutes, AfterTheWindowNoBatchIsTakenWhileInfoStillAnswers) {
  IN_NAMESPACE({
    // The waiting batch outlives the window, so the link stays open.
    LinkRig rig({[](GuestConfig& c) { c.waiting_limit = std::chrono::hours(2); }});
    auto client = rig.client();
    // A batch from before the window's end keeps the link open.
    GuestBatch early(*client);
    expect_signed(must(rig.run(early.create(manifest_of({{"a", 10}})))), 201, kWaiting);
    rig.clock.advance(900s);
    GuestBatch late(*client);
    expect_unsigned(must(rig.run(late.create(manifest_of({{"a", 10}})))), 410, kEnded);
    const auto info = must(rig.run(client->get("info")));
    EXPECT_EQ(info.status, 200u);
    EXPECT_NE(info.body.find(R"("window_left_s":0,)"), std::string::npos) << info.body;
    expect_signed(must(rig.run(early.status())), 200, kWaiting);
  });
}

// Lack of space is a pause and not a failure: the chunk is answered 507, neither acked nor
// link_bytes moves, and the same sealed bytes are accepted later. This holds for the free space
// check at the first chunk and for a write that fails with ENOSPC. A different write error is
// final: the answer is 500, the transfer fails as Internal and the temporary file goes.
TEST(GuestRoutes, AFullDiskPausesTheBatchAndTheSameChunkIsTakenOnceThereIsRoom) {
  // The first refusal comes with one byte less free than the whole file needs, although a single
  // chunk would fit, so the check is against the file's size. link_bytes follows the stored data:
  // 0 after that refusal, kChunk after the first accepted chunk, still kChunk after two failed
  // writes, and 0 once the file has failed. Each injected fault lasts until the end of its block,
  // so the retry after the brace writes normally.
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    const Bytes content = testing::pattern(3 * kChunk, 9);
    const auto chunk = [&](std::uint64_t n) {
      return std::span<const std::uint8_t>(content).subspan(static_cast<std::size_t>(n) * kChunk, kChunk);
    };
    GuestBatch b(*client);
    create_allowed(rig, b, manifest_of({{"big.bin", content.size()}}));
    const TransferId tid = rig.receiver->find(b.id())->transfer_id;
    const auto acked = [&] { return rig.with_batch(b.id(), [](BatchInner& in) { return in.files[0].acked; }); };
    const TransferEvent storage_full = state_event(tid, TransferState::paused_peer(peer::ErrorCode::StorageFull));
    const TransferEvent receiving = state_event(tid, TransferState::receiving());
    EXPECT_FALSE(rig.events_until(receiving).empty());

    // The volume has less room than the file when its first chunk comes.
    rig.set_free(content.size() - 1);
    const Bytes first = b.sealer().chunk(0, 0, false, chunk(0));
    expect_signed(must(rig.run(b.put(0, 0, first, false))), 507, error_body("storage_full"));
    EXPECT_EQ(acked(), 0u);
    EXPECT_EQ(rig.shared()->link_bytes.load(), 0u);
    EXPECT_FALSE(rig.events_until(storage_full).empty());
    rig.set_free(UINT64_MAX);
    expect_signed(must(rig.run(b.put(0, 0, first, false))), 204, "");
    auto after = rig.events_until(receiving);
    EXPECT_FALSE(after.empty()) << "Receiving was not shown again";

    // A write refused with ENOSPC on a later chunk.
    const Bytes second = b.sealer().chunk(0, 1, false, chunk(1));
    {
      kivo::ScopedFileFault full(FileStage::Write, std::errc::no_space_on_device);
      expect_signed(must(rig.run(b.put(0, 1, second, false))), 507, error_body("storage_full"));
      expect_signed(must(rig.run(b.put(0, 1, second, false))), 507, error_body("storage_full"));
    }
    EXPECT_EQ(acked(), 1u);
    EXPECT_EQ(rig.shared()->link_bytes.load(), kChunk);
    EXPECT_FALSE(rig.events_until(storage_full).empty());
    expect_signed(must(rig.run(b.put(0, 1, second, false))), 204, "");
    EXPECT_FALSE(rig.events_until(receiving).empty());
    // Another write error fails the file.
    {
      kivo::ScopedFileFault broken(FileStage::Write, std::errc::io_error);
      expect_signed(must(rig.run(b.put_plain(0, 2, chunk(2), true))), 500, error_body("unknown"));
    }
    EXPECT_FALSE(rig.events_until(state_event(tid, TransferState::failed(peer::ErrorCode::Internal))).empty());
    EXPECT_EQ(rig.shared()->link_bytes.load(), 0u);
    EXPECT_TRUE(testing::list_dir(rig.dir.path()).empty());
  });
}

}  // namespace routes_test
}  // namespace kivo::guest
