// The schema both sides are built from (kivo_schema.hpp): its hash is the libraries'
// content hash and follows every name, order, type, mode and id; its names are the API's;
// and one value of every record, written by the library, is byte for byte the CBOR
// written here by hand from the records' field lists, which the UI's codec reads back to
// the same value and writes again unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/engine/wire/codec.hpp"
#include "ffi_fixture.hpp"
#include "kivo-ffi/api/wire/table.hpp"
#include "kivo_schema.hpp"

namespace kivo::ffi::test {
namespace schema_test {

namespace s = kivo::schema;
namespace ui = kivo::ui::wire;
using B = std::vector<std::uint8_t>;

// ---- the hash ----

// A description that a test may change: its own copies of every list.
struct Copy {
  // The inner lists are copied into values, fields and args, which run parallel to enums, records
  // and functions: fields[i] belongs to records[i]. A test edits these lists and leaves the copied
  // descriptors' own inner lists alone, since description() overwrites those.
  explicit Copy(const s::Description& d)
      : enums(d.enums.begin(), d.enums.end()),
        records(d.records.begin(), d.records.end()),
        callbacks(d.callbacks.begin(), d.callbacks.end()),
        functions(d.functions.begin(), d.functions.end()),
        event(d.event) {
    for (const auto& e : enums) values.emplace_back(e.values.begin(), e.values.end());
    for (const auto& r : records) fields.emplace_back(r.fields.begin(), r.fields.end());
    for (const auto& f : functions) args.emplace_back(f.args.begin(), f.args.end());
  }
  // Puts each edited inner list back on its owner by index before building the result, so a change
  // made after this call needs another call. The index pairing means that a test which reorders
  // records has to reorder fields the same way.
  s::Description description() {
    for (std::size_t i = 0; i < enums.size(); ++i) enums[i].values = values[i];
    for (std::size_t i = 0; i < records.size(); ++i) records[i].fields = fields[i];
    for (std::size_t i = 0; i < functions.size(); ++i) functions[i].args = args[i];
    return {enums, records, callbacks, event, functions};
  }
  // Gives the index for both records and fields. An unknown name gives records.size(), which is no
  // valid index, so the cases below must name records that exist at the time of the call.
  std::size_t record(std::string_view name) const {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].name == name) return i;
    }
    return records.size();
  }

  std::vector<s::EnumDesc> enums;
  std::vector<s::RecordDesc> records;
  std::vector<s::CallbackDesc> callbacks;
  std::vector<s::FunctionDesc> functions;
  std::string_view event;
  std::vector<std::vector<std::string_view>> values;
  std::vector<std::vector<s::FieldDesc>> fields;
  std::vector<std::vector<std::string_view>> args;
};

// The 32-bit FNV-1a hash, written here apart from the schema's own hash_of so that the two can
// check each other. Each byte is XORed in before the multiplication, which wraps modulo 2^32. An
// empty text gives the start value, and "a" gives 0xe40c292c.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    // Plain char may be signed, and a byte of 0x80 or more would then extend its sign and flip the
    // upper 24 bits of h as well.
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// One number is reached in four ways: by hashing the rendered text here, by the schema's own
// hash_of, and by asking each of the two builds through its entries. A library built from another
// schema fails in its own line.
TEST(Schema, TheContentHashIsTheDescriptionsHashInBothBuilds) {
  const std::string text = s::render_text();
  EXPECT_EQ(fnv1a(text), s::content_hash);
  EXPECT_EQ(s::hash_of(s::description), s::content_hash);
  EXPECT_EQ(shipped().entries().content_hash(), s::content_hash);
  EXPECT_EQ(test_build().entries().content_hash(), s::content_hash);
  // One line per enumeration, record, callback, the event stream and function.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // That makes 111 lines. The 17 and 31 are the sizes of the two tables in TheNamesAreTheAPIs, the
  // last 57 counts the functions, and the first 1 is a line beyond those items. Adding an item to
  // the schema means raising its number here.
  EXPECT_EQ(lines, 1 + 17 + 31 + 4 + 1 + 57) << text;
  // The newline at each end makes this match a whole line, so a field added before code or after
  // retry_after would fail too.
  EXPECT_NE(text.find("\nrecord KivoError: code KivoErrorCode, message text, retry_after optional<u32>\n"),
            std::string::npos);
  // This line also pins the id, the mode and the result type, none of which a record's line has.
  EXPECT_NE(text.find("\nfn 38 send async: handle, text, list<text>, list<optional<text>>, optional<text>, "
                      "optional<text> -> text\n"),
            std::string::npos);
}

// Each case makes one small edit on a fresh copy. Its hash must differ from the real one and from
// that of every earlier case.
TEST(Schema, EveryChangeOfTheDescriptionChangesTheHash) {
  struct Case {
    std::string what;
    std::function<void(Copy&)> change;
  };
  // An edit that changes nothing leaves the hash as it was and fails the test, so the fixed
  // positions must stay meaningful when the schema moves. In FileView 5 and 6 are error_code and
  // error_text, and in AppSnapshot 6 is metered.
  const std::vector<Case> cases = {
      {"two fields swapped", [](Copy& c) { std::swap(c.fields[c.record("FileView")][5], c.fields[c.record("FileView")][6]); }},
      {"a field renamed", [](Copy& c) { c.fields[c.record("AppSnapshot")][6].name = "metred"; }},
      {"a field's type", [](Copy& c) { c.fields[c.record("FileView")][0].type = "i64"; }},
      {"a field added", [](Copy& c) { c.fields[c.record("EngineInfo")].push_back({"extra", "bool"}); }},
      {"a record renamed", [](Copy& c) { c.records[c.record("GuestFileView")].name = "GuestFile"; }},
      {"two records swapped",
       [](Copy& c) {
         // The field lists have to move with their records. Swapping the records alone would make
         // description() give each one the other's fields, which is a different change from the
         // one named.
         std::swap(c.records[0], c.records[1]);
         std::swap(c.fields[0], c.fields[1]);
       }},
      {"an enumeration value renamed", [](Copy& c) { c.values[0][43] = "internalError"; }},
      {"two enumeration values swapped", [](Copy& c) { std::swap(c.values[2][0], c.values[2][1]); }},
      {"an enumeration value added", [](Copy& c) { c.values[1].push_back("somethingNew"); }},
      {"a mode", [](Copy& c) { c.functions[41].mode = s::Mode::Pool; }},
      {"an id", [](Copy& c) { c.functions[56].id = 58; }},
      {"a function renamed", [](Copy& c) { c.functions[0].name = "accept_transfer"; }},
      {"an argument", [](Copy& c) { c.args[37].pop_back(); }},
      {"a result", [](Copy& c) { c.functions[12].result = "i64"; }},
      {"a callback's answer", [](Copy& c) { c.callbacks[2].answer = "SignAnswer"; }},
      {"the event record", [](Copy& c) { c.event = "AppSnapshot"; }},
  };
  // The control: an untouched copy must give the same hash and text. Without it, a mistake in Copy
  // could alter every description and make all the inequalities below hold for the wrong reason.
  Copy same(s::description);
  EXPECT_EQ(s::hash_of(same.description()), s::content_hash);
  EXPECT_EQ(s::render_text(same.description()), s::render_text());
  // Starting with the real hash means that a case which falls back to it is also reported by the
  // insert below.
  std::set<std::uint32_t> seen{s::content_hash};
  for (const auto& c : cases) {
    // A new copy for each case keeps the edits from adding up; a later case would otherwise differ
    // merely because of an earlier one.
    Copy d(s::description);
    c.change(d);
    const auto h = s::hash_of(d.description());
    EXPECT_NE(h, s::content_hash) << c.what;
    // insert gives false in second when the hash is already in the set, so two edits that the hash
    // cannot tell apart are found here.
    EXPECT_TRUE(seen.insert(h).second) << c.what << " gives the hash of another change";
  }
}

// ---- the names ----

// The field names of every record and the values of every enumeration, in wire order,
// as the API's record lists give them.
TEST(Schema, TheNamesAreTheAPIs) {
  // The right-hand sides are written by hand and compared as whole strings, so a field that is
  // renamed, moved, added or dropped shows up as a difference in one line.
  const std::map<std::string_view, std::string_view> records = {
      {"KivoError", "code message retry_after"},
      {"SignRequest", "purpose payloads"},
      {"SignAnswer", "outcome signatures detail"},
      {"DeviceKeyAnswer", "state public_key detail"},
      {"SecretAnswer", "outcome bytes detail"},
      {"TransferStatus", "phase pause error_code error_text by_peer held_hours metered_wait contact_problem"},
      {"FileView", "index name size phase held_hours error_code error_text done_bytes saved_path"},
      {"TransferView",
       "id peer direction status files note route done_bytes total_bytes created_ms updated_ms finished_ms live "
       "can_send_again from_guest album album_only"},
      {"TransferDetails",
       "view speed seconds_left route route_changed_ms raw_bytes wire_bytes saved_bytes server_done_bytes "
       "server_total_bytes held_until_ms done_bytes parts_done parts_total waiting_ms moving_ms finishing_ms"},
      {"ContactView", "username online my_device status since_ms"},
      {"WaitingView", "username since_ms"},
      {"ContactList", "contacts waiting"},
      {"AddContactResult", "connected contact"},
      {"LinkStatus", "state relay relay_detail engine_running engine_error"},
      {"PendingRecoveryView", "username deadline"},
      {"IdentityStatus", "kind username account pending_recovery"},
      {"RecoveryProgress", "state username"},
      {"UsernameCheck", "ok normalised problem"},
      {"DeviceDescriptor", "platform stable_id model os_version name"},
      {"AlbumView", "id name owner members pinned created_ms"},
      {"InviteView", "id web_link link expires_ms"},
      {"InviteSummaryView", "id created_ms expires_ms"},
      {"InvitePreviewView", "username connected"},
      {"GuestLinkView", "url seconds_left"},
      {"GuestFileView", "name size"},
      {"GuestOfferView", "id name address files total_bytes"},
      {"GuestStatusView", "link offers"},
      {"KivoConfig", "server_url relay_url service_domain data_dir save_dir build_label build_flag metered_prompt_bytes"},
      {"EngineInfo", "reattached no_key_callbacks version build_label"},
      {"AppEvent",
       "kind seq transfer transfer_id contacts username link identity guest_offer batch_id album album_id"},
      {"AppSnapshot", "seq identity link contacts transfers albums metered"},
  };
  // Position matters as much as spelling, because an enumeration travels as its index. Counting
  // from 0, rateLimited is 27 and invalidArgument 39, the numbers that the byte tests expect as 18
  // 1b and 18 27.
  const std::map<std::string_view, std::string_view> enums = {
      {"KivoErrorCode",
       "albumPinLimit albumNotAllowed invalidAlbumName unknownAlbum noLocalNetwork storageFull invalidUsername "
       "usernameTaken usernameNotTaken recoveryPending noRecovery notRegistered alreadyRegistered unauthorised "
       "notApproved unlockCancelled keyInvalidated keyUnavailable signerFailed keyStore notAContact keyChanged "
       "badCertificate badInvite inviteUnavailable challengeExpired serverUnreachable rateLimited serverError "
       "noFiles tooManyFiles noteTooLong invalidFileName fileUnreadable unknownTransfer notAllowed "
       "engineNotRunning networkUnavailable storage invalidArgument configMismatch insecureKeysDisabled shutDown "
       "internal"},
      {"AppEventKind",
       "transferUpdated transferRemoved contactsChanged contactOnline contactOffline keyChanged linkChanged "
       "identityChanged identityInvalidated resync guestWaiting guestGone guestEnded albumUpdated albumRemoved"},
      {"TransferDirection", "outgoing incoming"},
      {"Phase", "sending receiving paused held delivered saved expired failed cancelled"},
      {"PauseKind", "none offline user peerPaused waitingForWifi lowStorage error"},
      {"RouteKind", "unknown direct relayed held"},
      {"ContactStatusKind", "connected keyChanged removed"},
      {"LinkStateKind", "notStarted connecting online offline unauthorised replaced stopped"},
      {"RelayStateKind", "unknown disabled connecting connected refused"},
      {"IdentityKind", "unregistered registered keyInvalidated"},
      {"AccountStatusKind", "unknown pending approved rejected disabled"},
      {"RecoveryState", "pending approved rejected closed"},
      {"UsernameProblem", "length character"},
      {"SignPurposeKind", "register rotateKeys"},
      {"SignOutcome", "signed cancelled invalidated unavailable failed"},
      {"DeviceKeyState", "ready missing invalidated unavailable failed"},
      {"SecretOutcome", "ok unavailable invalidated failed"},
  };
  // Joins with single spaces and puts none before the first item. The name argument picks the text
  // out of an item, so one lambda serves both the FieldDesc lists and the plain lists of values.
  auto join = [](const auto& items, auto name) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : " ") + std::string(name(i));
    return out;
  };
  // The loop below looks up just the names that the description has, so a record missing from it
  // would go unnoticed there; the count catches that.
  ASSERT_EQ(s::description.records.size(), records.size());
  for (const auto& r : s::description.records) {
    // This has to be an ASSERT: it leaves the test before records.at(), which would throw for a
    // name that is not in the table.
    ASSERT_TRUE(records.contains(r.name)) << r.name;
    EXPECT_EQ(join(r.fields, [](const s::FieldDesc& f) { return f.name; }), records.at(r.name)) << r.name;
  }
  ASSERT_EQ(s::description.enums.size(), enums.size());
  for (const auto& e : s::description.enums) {
    ASSERT_TRUE(enums.contains(e.name)) << e.name;
    EXPECT_EQ(join(e.values, [](std::string_view v) { return v; }), enums.at(e.name)) << e.name;
  }
}

// ---- the bytes ----

template <class S>
struct CoreOf;
// Maps a schema type to the library's type of the same name, so CoreOf<s::KivoError>::type is
// app::KivoError. The two schema lists drive the expansion, and a listed type without a
// counterpart in app stops the build.
#define KIVO_CORE_OF(T)          \
  template <>                    \
  struct CoreOf<s::T> {          \
    using type = app::T;         \
  };
KIVO_SCHEMA_RECORDS(KIVO_CORE_OF)
KIVO_SCHEMA_ENUMS(KIVO_CORE_OF)
#undef KIVO_CORE_OF

template <class T>
struct is_vector : std::false_type {};
// This is true for a vector of bytes as well, which is why to_core excludes s::Bytes by name
// before it treats a value as a list.
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The library's value of a schema value, field by field in wire order.
template <class C, class S>
C to_core(const S& v) {
  // The target type has to decide here, because ByteBuf and SecretBytes are both made from the
  // schema's plain bytes; the source type alone could not tell them apart.
  if constexpr (std::is_same_v<C, ByteBuf>) {
    return ByteBuf{v};
  } else if constexpr (std::is_same_v<C, SecretBytes>) {
    // v is const, so a temporary copy of the bytes is handed over.
    return SecretBytes(s::Bytes(v));
  } else if constexpr (s::is_opt<S>::value) {
    // An absent value must end here, since the next line dereferences v.
    if (!v) return C{};
    return C(to_core<typename C::value_type>(*v));
  } else if constexpr (is_vector<S>::value && !std::is_same_v<S, s::Bytes>) {
    // Elements are converted one by one because their types differ on the two sides: a list of
    // s::FileView becomes a list of app::FileView. An empty list stays empty.
    C out;
    for (const auto& e : v) out.push_back(to_core<typename C::value_type>(e));
    return out;
  } else if constexpr (s::Enumeration<S>) {
    // The number is carried over, not the name, so both enumerations must list their values in the
    // same order. If they did not, the index written by the library would differ from the
    // hand-written bytes.
    return static_cast<C>(static_cast<int>(v));
  } else if constexpr (s::Record<S>) {
    C out{};
    constexpr auto core = describe_record(std::type_identity<C>{});
    // Fields are paired by position: the I-th of the library's description takes the I-th of the
    // schema's. Too few fields on the library's side do not compile. Extra ones keep their
    // defaults, and the array head then differs from the expected bytes.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out.*(std::get<I>(core.fields).member) =
            to_core<typename std::tuple_element_t<I, decltype(core.fields)>::value_type>(
                v.*(std::get<I>(s::RecordInfo<S>::fields).member))),
       ...);
    }(std::make_index_sequence<s::RecordInfo<S>::size>{});
    return out;
  } else {
    // What is left has the same type on both sides, such as numbers, booleans and text.
    return v;
  }
}

// Reads pairs of lower-case digits and skips spaces wherever they stand, so that the strings below
// can be joined freely. half holds the first digit of a pair, or -1 between pairs. For "1b" it
// holds 1, then 'b' gives 11, and 1 * 16 + 11 is 27.
B from_hex(std::string_view hex) {
  B out;
  int half = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits come before letters in ASCII, so one comparison separates them. Upper-case letters
    // would give wrong values and must not be used.
    const int d = c <= '9' ? c - '0' : c - 'a' + 10;
    if (half < 0) {
      half = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(half * 16 + d));
      half = -1;
    }
  }
  // An odd number of digits leaves one pending. That is reported as a failure, and the lone digit
  // does not reach the result.
  EXPECT_EQ(half, -1) << hex;
  return out;
}

// Comparing this text in place of the vectors makes a failed test print both encodings in the
// notation of the expected strings.
std::string to_hex(const B& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    if (!out.empty()) out += ' ';
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

// One object serves the whole test, so that seen gathers the names of all the records tried and
// can be compared with the schema at the end.
struct Golden {
  std::set<std::string_view> seen;

  // The library writes the value as `hex`, and reads `hex` as the value; the UI's codec
  // reads `hex` as the value and writes it back unchanged.
  template <class S>
  void operator()(const S& value, const std::string& hex) {
    using C = typename CoreOf<S>::type;
    // All records share the checks below, so the trace is what tells a reader of a failure which
    // record it was.
    SCOPED_TRACE(std::string(s::RecordInfo<S>::name));
    seen.insert(s::RecordInfo<S>::name);
    const B want = from_hex(hex);
    const C core = to_core<C>(value);
    // The expected bytes go through from_hex and to_hex again, so differences in spacing cannot
    // cause a failure.
    EXPECT_EQ(to_hex(wire::encode(core)), to_hex(want));
    auto read = wire::decode<C>(want);
    // A failed ASSERT returns from this operator and not from the test: the UI's half is skipped
    // for this value and the next record is still tried.
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == core);
    // The UI's codec is given the hand-written bytes and not the library's output, so an error
    // shared by writer and reader on one side cannot hide.
    auto got = ui::decode<S>(want);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == value);
    EXPECT_EQ(to_hex(ui::encode(*got)), to_hex(want));
  }
};

// Small values are built first and their strings are reused inside larger records, as the encoding
// of a nested record is simply its bytes in place. In the strings, 80 plus n opens an array of n,
// 60 plus n a text of n bytes, and f4, f5 and f6 are false, true and null.
TEST(Schema, EveryRecordIsTheCborOfItsFieldList) {
  // The largest i64 needs all eight bytes after the head, 1b 7f ff and so on, so it tests the
  // upper edge in both codecs.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // [rateLimited 27, "m", 30]
  const s::KivoError ke{s::KivoErrorCode::RateLimited, "m", 30};
  const std::string ke_hex = "83 18 1b 61 6d 18 1e";
  const s::TransferStatus ts{s::Phase::Paused, s::PauseKind::PeerPaused, "e", "t", true, 5, false, true};
  // The eight fields give 88. Paused is index 2 and PeerPaused index 3, then come "e", "t", true,
  // 5, false and true.
  const std::string ts_hex = "88 02 03 61 65 61 74 f5 05 f4 f5";
  const s::FileView fv{1, "f", 300, s::Phase::Held, 24, std::nullopt, "x", 2, std::nullopt};
  // 300 is 0x012c and takes two bytes after 19. 24 is the smallest number that no longer fits in
  // the head byte, so it becomes 18 18 and not 18.
  const std::string fv_hex = "89 01 61 66 19 01 2c 03 18 18 f6 61 78 02 f6";
  const s::TransferView tv{"t1", "bo",         s::TransferDirection::Incoming, ts,   {fv},  "n", s::RouteKind::Relayed, 2, 300,
                        1000, -5, std::nullopt, true, true, false, "al", true};
  // The head 91 is 80 plus 17 fields. A negative number n is stored as -1 - n, so -5 becomes 4
  // with the negative head 20, which is 24.
  const std::string tv_hex = "91 62 74 31 62 62 6f 01 " + ts_hex + " 81 " + fv_hex +
                             " 61 6e 02 02 19 01 2c 19 03 e8 24 f6 f5 f5 f4 62 61 6c f5";
  const s::ContactView cv{"an", true, false, s::ContactStatusKind::KeyChanged, 2000};
  const std::string cv_hex = "85 62 61 6e f5 f4 01 19 07 d0";
  const s::WaitingView wv{"cy", 5};
  const std::string wv_hex = "82 62 63 79 05";
  const s::ContactList cl{{cv}, {wv}};
  const std::string cl_hex = "82 81 " + cv_hex + " 81 " + wv_hex;
  const s::LinkStatus ls{s::LinkStateKind::Online, s::RelayStateKind::Refused, "r", true, ke};
  const std::string ls_hex = "85 02 04 61 72 f5 " + ke_hex;
  const s::PendingRecoveryView pr{"an", 1700000000};
  // 1700000000 is 0x6553f100, so it takes the four-byte form with head 1a.
  const std::string pr_hex = "82 62 61 6e 1a 65 53 f1 00";
  const s::IdentityStatus is{s::IdentityKind::Registered, "an", s::AccountStatusKind::Approved, pr};
  const std::string is_hex = "84 01 62 61 6e 02 " + pr_hex;
  const s::AlbumView av{"al", "tr", "an", {"bo", "cy"}, true, -1};
  const std::string av_hex = "86 62 61 6c 62 74 72 62 61 6e 82 62 62 6f 62 63 79 f5 20";
  // The largest u32 still fits the four-byte form; one more would need eight bytes and be out of
  // the field's range.
  const s::GuestLinkView gl{"u", 4294967295u};
  const std::string gl_hex = "82 61 75 1a ff ff ff ff";
  const s::GuestFileView gf{"g", 10};
  const std::string gf_hex = "82 61 67 0a";
  const s::GuestOfferView go{"b", "br", "::1", {gf}, 10};
  const std::string go_hex = "85 61 62 62 62 72 63 3a 3a 31 81 " + gf_hex + " 0a";
  // Runs of absent fields for the AppEvent values below, where ten of the twelve fields are
  // optional and one is filled, leaving nine nulls round it.
  const std::string nulls3 = "f6 f6 f6", nulls6 = nulls3 + " " + nulls3, nulls9 = nulls6 + " " + nulls3;

  Golden golden;
  golden(ke, ke_hex);
  // The second payload is present but empty and is written as 40, a byte string of length 0. It
  // still counts in the list's length of 2 and must not turn into null.
  golden(s::SignRequest{s::SignPurposeKind::RotateKeys, {s::Bytes{0x01}, s::Bytes{}}}, "82 01 82 41 01 40");
  golden(s::SignAnswer{s::SignOutcome::Signed, {s::Bytes{0xaa, 0xbb}}, "d"}, "83 00 81 42 aa bb 61 64");
  golden(s::DeviceKeyAnswer{s::DeviceKeyState::Ready, s::Bytes{0x04, 0x01}, std::nullopt}, "83 00 42 04 01 f6");
  golden(s::SecretAnswer{s::SecretOutcome::Invalidated, std::nullopt, "k"}, "83 02 f6 61 6b");
  golden(ts, ts_hex);
  golden(fv, fv_hex);
  golden(tv, tv_hex);
  // view, speed 1.5, seconds_left 7, direct, no route change, raw 100, wire 60, saved 40,
  // no server done, server total 9, held until the largest i64, done 2, parts 0 of 1,
  // waiting -1, no moving, finishing 3.
  golden(s::TransferDetails{tv, 1.5, 7, s::RouteKind::Direct, std::nullopt, 100, 60, 40, std::nullopt, 9, kMax, 2, 0, 1, -1,
                         std::nullopt, 3},
         "91 " + tv_hex +
             " fb 3f f8 00 00 00 00 00 00 07 01 f6 18 64 18 3c 18 28 f6 09 1b 7f ff ff ff ff ff ff ff 02 00 01 20 f6 03");
  golden(cv, cv_hex);
  golden(wv, wv_hex);
  golden(cl, cl_hex);
  golden(s::AddContactResult{true, cv}, "82 f5 " + cv_hex);
  golden(ls, ls_hex);
  golden(pr, pr_hex);
  golden(is, is_hex);
  golden(s::RecoveryProgress{s::RecoveryState::Closed, "an"}, "82 03 62 61 6e");
  golden(s::UsernameCheck{true, "an", std::nullopt}, "83 f5 62 61 6e f6");
  // A second UsernameCheck, with the optionals the other way round, so that each is seen both
  // present and absent. The set of names is not affected by the repeat.
  golden(s::UsernameCheck{false, std::nullopt, s::UsernameProblem::Character}, "83 f4 f6 01");
  golden(s::DeviceDescriptor{"linux", "s", "m", "o", "n"}, "85 65 6c 69 6e 75 78 61 73 61 6d 61 6f 61 6e");
  golden(av, av_hex);
  golden(s::InviteView{"i", "w", "kivo://i/c", 9}, "84 61 69 61 77 6a 6b 69 76 6f 3a 2f 2f 69 2f 63 09");
  golden(s::InviteSummaryView{"i", 1, 2}, "83 61 69 01 02");
  golden(s::InvitePreviewView{"an", false}, "82 62 61 6e f4");
  golden(gl, gl_hex);
  golden(gf, gf_hex);
  golden(go, go_hex);
  golden(s::GuestStatusView{gl, {go}}, "82 " + gl_hex + " 81 " + go_hex);
  golden(s::KivoConfig{"s", std::nullopt, "sd", "dd", "sv", "dev", true, -1},
         "88 61 73 f6 62 73 64 62 64 64 62 73 76 63 64 65 76 f5 20");
  golden(s::EngineInfo{true, false, "v1", "dev"}, "84 f5 f4 62 76 31 63 64 65 76");
  // Each kind fills its own field of the twelve.
  golden(s::AppEvent{.kind = s::AppEventKind::TransferUpdated, .seq = 1, .transfer = tv}, "8c 00 01 " + tv_hex + " " + nulls9);
  // username is the sixth field, so three nulls follow kind and seq, and six follow the name.
  golden(s::AppEvent{.kind = s::AppEventKind::ContactOnline, .seq = 2, .username = "an"},
         "8c 03 02 " + nulls3 + " 62 61 6e " + nulls6);
  // GuestWaiting is index 10, one byte, while seq 42 is above 23 and needs 18 2a.
  golden(s::AppEvent{.kind = s::AppEventKind::GuestWaiting, .seq = 42, .guest_offer = go},
         "8c 0a 18 2a " + nulls6 + " " + go_hex + " " + nulls3);
  golden(s::AppEvent{.kind = s::AppEventKind::AlbumRemoved, .seq = kMax, .album_id = "al"},
         "8c 0e 1b 7f ff ff ff ff ff ff ff " + nulls9 + " 62 61 6c");
  // Puts the shared strings together, so a mistake in one of them also shows here, under
  // AppSnapshot.
  golden(s::AppSnapshot{7, is, ls, cl, {tv}, {av}, true},
         "87 07 " + is_hex + " " + ls_hex + " " + cl_hex + " 81 " + tv_hex + " 81 " + av_hex + " f5");

  // A record added to the schema fails here until it has a value and bytes of its own above.
  std::set<std::string_view> all;
  for (const auto& r : s::description.records) all.insert(r.name);
  EXPECT_EQ(golden.seen, all);
}

// Every id's arguments as the UI writes them are what the library reads, and its answer
// as the library writes it is what the UI reads.
TEST(Schema, EveryCallAndAnswerCrossesBetweenTheCodecs) {
  // with_fn turns the run-time id into the template argument Id and must return true for each id
  // in the range. The ASSERTs inside leave just the lambda, so after a failure there the loop goes
  // on to the next id.
  for (int id = s::kFirstId; id <= s::kLastId; ++id) {
    ASSERT_TRUE(wire::with_fn(id, [&]<int Id>() {
      SCOPED_TRACE(std::string(s::Fn<Id>::name));
      // The arguments are value-initialised, so this checks their number, order and types on the
      // two sides, not particular contents.
      const typename s::Fn<Id>::Args args{};
      const B in = ui::encode_args(args);
      auto got = wire::decode_call<Id>(in);
      ASSERT_TRUE(got) << got.error();
      using R = typename wire::Fn<Id>::Result;
      const B out = wire::encode_ok(R{});
      auto answer = ui::decode_answer<Id>(out);
      ASSERT_TRUE(answer) << answer.error();
      // Decoding worked if answer holds something; this second check asks that the answer itself
      // is a success and not an error.
      EXPECT_TRUE(*answer);
      EXPECT_EQ(ui::encode_answer(*answer), out);
    }));
  }
  // And the four callbacks' invocations, as the library's key ports write them.
  auto sign = ui::decode_invocation<1>(wire::encode_invocation(7, app::SignRequest{app::SignPurposeKind::Register, {}}));
  // The template argument is the callback's position, and it fixes the type of the argument that
  // is read. The id passed to encode_invocation must come back unchanged.
  ASSERT_TRUE(sign) << sign.error();
  EXPECT_EQ(sign->id, 7u);
  auto wrap = ui::decode_invocation<2>(wire::encode_invocation(8, SecretBytes(B{1, 2})));
  ASSERT_TRUE(wrap) << wrap.error();
  // The library writes its SecretBytes as an ordinary byte string, which the UI's side reads as
  // plain bytes.
  EXPECT_EQ(wrap->argument, (B{1, 2}));
  auto key = ui::decode_invocation<0>(wire::encode_invocation(9, true));
  ASSERT_TRUE(key && key->argument);
}

}  // namespace schema_test
}  // namespace kivo::ffi::test
