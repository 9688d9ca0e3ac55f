/*
 * Pins the JSON records of the guest API: the exact text the writers give, the HTTP status of each
 * error kind, and what the readers accept or refuse. Small builders make the records, and the two
 * refusal helpers reduce a read to its error message, with an empty string standing for success.
 * Refused input is kept in tables where an expected message is matched as a substring, and an
 * empty expectation means that any refusal will do.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-proto/guest/error.hpp"
#include "kivo-proto/guest/records.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace guest_records_test {

using namespace kivo::guest::api;

// Views the characters without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "" when the text reads, else the refusal's message.
std::string batch_refusal(std::string_view body) {
  // A refusal with an empty message would look like success here, so the tables also rely on
  // refusals having some text.
  auto r = read_batch_request(as_bytes(body));
  return r ? std::string() : r.error().message;
}
std::string manifest_refusal(std::string_view text) {
  auto r = read_manifest(as_bytes(text));
  return r ? std::string() : r.error().message;
}

// Leaving root unset drops the key from the JSON altogether, unlike the control messages, which
// write null.
GuestFileStatus file_status(std::uint64_t acked, GuestFileState state, std::optional<Hash> root = std::nullopt) {
  GuestFileStatus s;
  s.acked = acked;
  s.state = state;
  s.root = root;
  return s;
}

GuestBatchStatus batch_status(GuestBatchState state, std::vector<GuestFileStatus> files = {}) {
  GuestBatchStatus s;
  s.state = state;
  s.files = std::move(files);
  return s;
}

// Pass next to have it written after the error; without it the record holds the error alone.
GuestError error_of(GuestErrorKind kind, std::optional<std::uint64_t> next = std::nullopt) {
  GuestError e;
  e.error = kind;
  e.next = next;
  return e;
}

TEST(GuestRecords, WritersGiveTheseExactBytes) {
  Hash root;
  root.bytes.fill(0);
  // The first byte 0xfb followed by zeros encodes as "-w" and then a run of A. The leading "-"
  // shows that the URL alphabet is used, and the expected text has no padding.
  root.bytes[0] = 0xfb;
  // The link limit of 5368709120 is above the 32-bit range, so a narrowed field would change the
  // output. Zero for the time left is written out, not dropped.
  const GuestInfo info{kVersion, "ana", 0, 22, {2147483648, 100, 5368709120}};
  const struct {
    std::string got;
    std::string_view want;
  } cases[] = {
      {write_json(file_status(3, GuestFileState::Receiving)), R"({"acked":3,"state":"receiving"})"},
      {write_json(file_status(1, GuestFileState::Saved, root)),
       R"({"acked":1,"state":"saved","root":"-wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
      {write_json(error_of(GuestErrorKind::Duplicate, 4)), R"({"error":"duplicate","next":4})"},
      {write_json(error_of(GuestErrorKind::Ended)), R"({"error":"ended"})"},
      {write_json(error_of(GuestErrorKind::Auth)), R"({"error":"auth"})"},
      {write_json(error_of(GuestErrorKind::TooLarge)), R"({"error":"too_large"})"},
      {write_json(error_of(GuestErrorKind::VerificationFailed)), R"({"error":"verification_failed"})"},
      {write_json(error_of(GuestErrorKind::StorageFull)), R"({"error":"storage_full"})"},
      {write_json(error_of(GuestErrorKind::NotFound)), R"({"error":"not_found"})"},
      {write_json(batch_status(GuestBatchState::Waiting)), R"({"state":"waiting","files":[]})"},
      {write_json(batch_status(GuestBatchState::Allowed, {file_status(2, GuestFileState::Verifying),
                                                           file_status(0, GuestFileState::Failed)})),
       R"({"state":"allowed","files":[{"acked":2,"state":"verifying"},{"acked":0,"state":"failed"}]})"},
      {write_json(info),
       R"({"version":1,"owner":"ana","window_left_s":0,"chunk_log2":22,)"
       R"("limits":{"max_file_bytes":2147483648,"max_files":100,"max_link_bytes":5368709120}})"},
  };
  // Compared as text, so key order and the absence of spaces are part of the expectation, not just
  // the values.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The fixed answers have the lengths the server's callers rely on.
  EXPECT_EQ(write_json(error_of(GuestErrorKind::Ended)).size(), 17u);
  // The name is the one part that varies: 9 characters before it, 2 quotes and a closing brace
  // make 12, so "auth" gives 16 and "too_large" gives 21.
  EXPECT_EQ(write_json(error_of(GuestErrorKind::Auth)).size(), 16u);
  EXPECT_EQ(write_json(error_of(GuestErrorKind::TooLarge)).size(), 21u);
}

TEST(GuestRecords, ErrorKindsAndTheirStatuses) {
  // The mapping does not run backwards: Auth and Forbidden share 403, so a caller has to read the
  // body to tell them apart.
  const struct {
    GuestErrorKind kind;
    std::uint16_t status;
  } cases[] = {
      {GuestErrorKind::Ended, 410},     {GuestErrorKind::Auth, 403},      {GuestErrorKind::VerificationFailed, 400},
      {GuestErrorKind::TooLarge, 413},  {GuestErrorKind::Duplicate, 409}, {GuestErrorKind::Busy, 429},
      {GuestErrorKind::Forbidden, 403}, {GuestErrorKind::NotFound, 404},  {GuestErrorKind::StorageFull, 507},
      {GuestErrorKind::Unknown, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status(c.kind), c.status) << codec::enum_name(c.kind);
    // Reading the written record back shows that each kind's name is understood by the reader as
    // well, Unknown included.
    auto back = read_json<GuestError>(write_json(error_of(c.kind)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error, c.kind);
  }
}

TEST(GuestRecords, BatchRequestReader) {
  // qb64 returns the text with its JSON quotes, so it can be joined straight after a key. b64,
  // used further down, returns it bare.
  const std::string id = qb64(16, 0x21);
  const std::string sealed = qb64(60, 0x33);
  auto body = [&](std::string members) { return "{" + members + "}"; };
  const std::string good = body(R"("batch_id":)" + id + R"(,"manifest":)" + sealed);

  // Whitespace around the object is accepted, whereas the refused table shows that an extra
  // character or a second object after it is not.
  auto r = read_batch_request(as_bytes(" \n" + good + "\t "));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->batch_id, filled<GuestBatchId>(0x21));
  EXPECT_EQ(r->manifest.data, std::vector<std::uint8_t>(60, 0x33));
  // Unknown keys are skipped, wherever they are.
  EXPECT_EQ(batch_refusal(body(R"("x":[1,{"y":null}],"batch_id":)" + id + R"(,"manifest":)" + sealed + R"(,"z":1)")),
            "");
  // The two members may come in either order.
  EXPECT_EQ(batch_refusal(body(R"("manifest":)" + sealed + R"(,"batch_id":)" + id)), "");

  // Correct apart from the padding, and without quotes, so the row that uses it adds them itself.
  std::string id_with_fill = b64(16, 0x21) + "==";
  // Rows with an empty error must still be refused, but their wording is left open. Duplicates are
  // refused even when both values are the same, as in the first two rows.
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {body(R"("batch_id":)" + id + R"(,"batch_id":)" + id + R"(,"manifest":)" + sealed),
       "duplicate field `batch_id`"},
      {body(R"("batch_id":)" + id + R"(,"manifest":)" + sealed + R"(,"manifest":)" + sealed),
       "duplicate field `manifest`"},
      {body(R"("manifest":)" + sealed), "missing field `batch_id`"},
      {body(R"("batch_id":)" + id), "missing field `manifest`"},
      {body(R"("batch_id":)" + qb64(15) + R"(,"manifest":)" + sealed), "expected 16 bytes, got 15"},
      {body(R"("batch_id":)" + qb64(17) + R"(,"manifest":)" + sealed), "expected 16 bytes, got 17"},
      {body(R"("batch_id":")" + id_with_fill + R"(","manifest":)" + sealed), "not base64url"},
      {body(R"("batch_id":)" + id + R"(,"manifest":"a=")"), "not base64url"},
      {body(R"("batch_id":)" + id + R"(,"manifest":"a+b/")"), "not base64url"},
      {body(R"("batch_id":null,"manifest":)" + sealed), ""},
      {body(R"("batch_id":[1,2],"manifest":)" + sealed), ""},
      {"", ""},
      {"[]", ""},
      {good + "x", ""},
      {good + good, ""},
  };
  for (const auto& c : refused) {
    const std::string got = batch_refusal(c.body);
    EXPECT_NE(got, "") << c.body;
    // A substring search is used because the message may hold more than the quoted part.
    if (!c.error.empty()) {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.body << " gave " << got;
    }
  }
}

TEST(GuestRecords, ManifestReader) {
  // A missing device reads as an empty string, the unknown type member is skipped, and the second
  // file shows that size may come before name. An empty name and a size of 0 are both accepted by
  // the reader.
  auto m = read_manifest(as_bytes(R"({"files":[{"name":"a.txt","size":3,"type":"text/plain"},{"size":0,"name":""}]})"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->device, "");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0], (GuestManifestFile{"a.txt", 3}));
  EXPECT_EQ(m->files[1], (GuestManifestFile{"", 0}));

  // The size is the largest 64-bit unsigned value. One more, in the refused table below, no longer
  // fits and must be refused rather than wrapped to 0.
  auto full = read_manifest(as_bytes(R"({"device":"iPhone","files":[{"name":"x","size":18446744073709551615}]})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->device, "iPhone");
  EXPECT_EQ(full->files[0].size, 18446744073709551615u);
  EXPECT_EQ(manifest_refusal(R"({"device":"Mac","files":[]})"), "");

  // A null device is refused although a missing one is fine. A negative size is reported as an
  // invalid value and a quoted one as an invalid type. The row with byte 0xff is not a raw string
  // because the escape has to yield the byte itself, which is not valid UTF-8.
  const struct {
    std::string_view text;
    std::string_view error;
  } refused[] = {
      {R"({"device":"Mac","device":"iPhone","files":[]})", "duplicate field `device`"},
      {R"({"device":"Mac"})", "missing field `files`"},
      {R"({"files":[{"name":"a"}]})", "missing field `size`"},
      {R"({"files":[{"size":1}]})", "missing field `name`"},
      {R"({"files":[{"name":"a","size":1,"size":2}]})", "duplicate field `size`"},
      {R"({"device":null,"files":[]})", "invalid type"},
      {R"({"files":[{"name":"a","size":-1}]})", "invalid value"},
      {R"({"files":[{"name":"a","size":18446744073709551616}]})", ""},
      {R"({"files":[{"name":"a","size":1.5}]})", ""},
      {R"({"files":[{"name":"a","size":"1"}]})", "invalid type"},
      {R"({"files":{}})", "invalid type"},
      {"{\"files\":[{\"name\":\"\xff\",\"size\":1}]}", ""},
      {R"({"files":[]} {})", ""},
  };
  for (const auto& c : refused) {
    const std::string got = manifest_refusal(c.text);
    EXPECT_NE(got, "") << c.text;
    if (!c.error.empty()) {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave " << got;
    }
  }
}

// The page's side: what the device writes reads back, states it does not know read as
// Unknown, and enumerations are only ever texts.
TEST(GuestRecords, StatusAndInfoReadBack) {
  Hash root;
  root.bytes.fill(0xab);
  // One file has a root and the other does not, so the round trip covers both the present and the
  // omitted member.
  const GuestBatchStatus status = batch_status(
      GuestBatchState::Allowed, {file_status(5, GuestFileState::Saved, root), file_status(1, GuestFileState::Receiving)});
  EXPECT_EQ(read_json<GuestBatchStatus>(write_json(status)), status);
  const GuestInfo info{kVersion, "o", 899, 22, {1, 2, 3}};
  EXPECT_EQ(read_json<GuestInfo>(write_json(info)), info);

  // Reading an unfamiliar state as Unknown, for the batch and for a file, keeps the rest of the
  // record usable when the writer knows more states than the reader.
  auto later = read_json<GuestBatchStatus>(R"({"state":"paused","files":[{"acked":0,"state":"queued"}]})");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->state, GuestBatchState::Unknown);
  EXPECT_EQ(later->files[0].state, GuestFileState::Unknown);
  // The leniency covers unfamiliar texts, not other types: a number as the state refuses the whole
  // record.
  EXPECT_FALSE(read_json<GuestBatchStatus>(R"({"state":1,"files":[]})"));
  // Error kinds are stricter than states: an unfamiliar name is refused instead of becoming
  // Unknown, which is read from its own name alone.
  EXPECT_FALSE(read_json<GuestError>(R"({"error":"teapot"})"));
  EXPECT_FALSE(read_json<GuestError>(R"({"error":["ended"]})"));
  EXPECT_EQ(read_json<GuestError>(R"({"error":"duplicate","next":7})"),
            (error_of(GuestErrorKind::Duplicate, 7)));
}

}  // namespace guest_records_test
}  // namespace kivo::test
