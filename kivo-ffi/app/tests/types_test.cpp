/*
 * Pins the shape of the values exchanged with the UI: the order of record fields, the order and
 * spelling of enumeration names, integer conversions, equality and debug text. The order checks
 * read the names out of each type's own description through two small helpers and compare them
 * with lists written by hand, so an entry that is moved, renamed, added or dropped fails here. The
 * equality checks start from equal values, change one thing per case and expect a difference,
 * which shows that the comparison really reads that field. The tests share no mutable state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/albums.hpp"
#include "kivo-ffi/app/types/contacts.hpp"
#include "kivo-ffi/app/types/engine.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-ffi/app/types/events.hpp"
#include "kivo-ffi/app/types/guest.hpp"
#include "kivo-ffi/app/types/invites.hpp"
#include "kivo-ffi/app/types/keys.hpp"
#include "kivo-ffi/app/types/transfers.hpp"
#include "kivo-ffi/app/types/units.hpp"
#include "kivo-proto/codec/debug_form.hpp"

namespace kivo::app {
namespace types_test {

using Names = std::vector<std::string_view>;

// Copies the codec's names into a vector so that two lists compare as a whole and a mismatch
// prints both. The views do not own their text, so the codec's names must outlive the result.
template <class R>
Names fields() {
  const auto& n = codec::Codec<R>::names;
  return Names(n.begin(), n.end());
}

// The overload is picked by the type wrapped in type_identity, so no value of E has to exist.
template <class E>
Names values() {
  // Should describe_enum return by value, binding a reference to its member keeps that temporary
  // alive until the function ends. The text behind the returned views has to live longer than
  // that.
  const auto& n = describe_enum(std::type_identity<E>{}).names;
  return Names(n.begin(), n.end());
}

// The UI decodes every record field by field, so the order is the contract.
TEST(ApiRecords, FieldsInWireOrder) {
  // Whole lists are compared, so a field appended at the end fails just as a swapped pair does. A
  // failed EXPECT does not stop the test, so one run reports each record that differs.
  EXPECT_EQ(fields<KivoError>(), (Names{"code", "message", "retry_after"}));
  EXPECT_EQ(fields<SignRequest>(), (Names{"purpose", "payloads"}));
  EXPECT_EQ(fields<SignAnswer>(), (Names{"outcome", "signatures", "detail"}));
  EXPECT_EQ(fields<DeviceKeyAnswer>(), (Names{"state", "public_key", "detail"}));
  EXPECT_EQ(fields<SecretAnswer>(), (Names{"outcome", "bytes", "detail"}));
  EXPECT_EQ(fields<TransferView>(),
            (Names{"id", "peer", "direction", "status", "files", "note", "route", "done_bytes", "total_bytes",
                   "created_ms", "updated_ms", "finished_ms", "live", "can_send_again", "from_guest", "album",
                   "album_only"}));
  EXPECT_EQ(fields<TransferStatus>(), (Names{"phase", "pause", "error_code", "error_text", "by_peer", "held_hours",
                                             "metered_wait", "contact_problem"}));
  EXPECT_EQ(fields<FileView>(), (Names{"index", "name", "size", "phase", "held_hours", "error_code", "error_text",
                                       "done_bytes", "saved_path"}));
  // A nested record counts as one name. The view entry has an id and a file list of its own, but
  // their order is not visible here and needs the check of the nested record.
  EXPECT_EQ(fields<TransferDetails>(),
            (Names{"view", "speed", "seconds_left", "route", "route_changed_ms", "raw_bytes", "wire_bytes",
                   "saved_bytes", "server_done_bytes", "server_total_bytes", "held_until_ms", "done_bytes",
                   "parts_done", "parts_total", "waiting_ms", "moving_ms", "finishing_ms"}));
  EXPECT_EQ(fields<ContactView>(), (Names{"username", "online", "my_device", "status", "since_ms"}));
  EXPECT_EQ(fields<WaitingView>(), (Names{"username", "since_ms"}));
  EXPECT_EQ(fields<ContactList>(), (Names{"contacts", "waiting"}));
  EXPECT_EQ(fields<LinkStatus>(), (Names{"state", "relay", "relay_detail", "engine_running", "engine_error"}));
  EXPECT_EQ(fields<IdentityStatus>(), (Names{"kind", "username", "account", "pending_recovery"}));
  EXPECT_EQ(fields<PendingRecoveryView>(), (Names{"username", "deadline"}));
  EXPECT_EQ(fields<AlbumView>(), (Names{"id", "name", "owner", "members", "pinned", "created_ms"}));
  EXPECT_EQ(fields<InviteView>(), (Names{"id", "web_link", "link", "expires_ms"}));
  EXPECT_EQ(fields<InviteSummaryView>(), (Names{"id", "created_ms", "expires_ms"}));
  EXPECT_EQ(fields<InvitePreviewView>(), (Names{"username", "connected"}));
  EXPECT_EQ(fields<AddContactResult>(), (Names{"connected", "contact"}));
  EXPECT_EQ(fields<GuestLinkView>(), (Names{"url", "seconds_left"}));
  EXPECT_EQ(fields<GuestStatusView>(), (Names{"link", "offers"}));
  EXPECT_EQ(fields<GuestOfferView>(), (Names{"id", "name", "address", "files", "total_bytes"}));
  EXPECT_EQ(fields<GuestFileView>(), (Names{"name", "size"}));
  EXPECT_EQ(fields<RecoveryProgress>(), (Names{"state", "username"}));
  EXPECT_EQ(fields<UsernameCheck>(), (Names{"ok", "normalised", "problem"}));
  EXPECT_EQ(fields<EngineInfo>(), (Names{"reattached", "no_key_callbacks", "version", "build_label"}));
  EXPECT_EQ(fields<DeviceDescriptor>(), (Names{"platform", "stable_id", "model", "os_version", "name"}));
  EXPECT_EQ(fields<KivoConfig>(), (Names{"server_url", "relay_url", "service_domain", "data_dir", "save_dir",
                                         "build_label", "build_flag", "metered_prompt_bytes"}));
}

// An enumeration crosses as its index, and the UI maps error codes by name: both the
// order and the names are the contract.
TEST(ApiRecords, EnumerationsInWireOrder) {
  // An entry's index is its position counted from zero: outgoing is 0 and incoming is 1. Inserting
  // a name anywhere but at the end therefore renumbers those after it.
  EXPECT_EQ(values<TransferDirection>(), (Names{"outgoing", "incoming"}));
  // Nine names make 0 to 8 the valid indices. The range test further down relies on the same
  // count, so a new phase changes both places.
  EXPECT_EQ(values<Phase>(), (Names{"sending", "receiving", "paused", "held", "delivered", "saved", "expired",
                                    "failed", "cancelled"}));
  EXPECT_EQ(values<PauseKind>(),
            (Names{"none", "offline", "user", "peerPaused", "waitingForWifi", "lowStorage", "error"}));
  EXPECT_EQ(values<RouteKind>(), (Names{"unknown", "direct", "relayed", "held"}));
  EXPECT_EQ(values<ContactStatusKind>(), (Names{"connected", "keyChanged", "removed"}));
  EXPECT_EQ(values<LinkStateKind>(),
            (Names{"notStarted", "connecting", "online", "offline", "unauthorised", "replaced", "stopped"}));
  EXPECT_EQ(values<RelayStateKind>(), (Names{"unknown", "disabled", "connecting", "connected", "refused"}));
  EXPECT_EQ(values<IdentityKind>(), (Names{"unregistered", "registered", "keyInvalidated"}));
  EXPECT_EQ(values<AccountStatusKind>(), (Names{"unknown", "pending", "approved", "rejected", "disabled"}));
  EXPECT_EQ(values<RecoveryState>(), (Names{"pending", "approved", "rejected", "closed"}));
  EXPECT_EQ(values<UsernameProblem>(), (Names{"length", "character"}));
  EXPECT_EQ(values<SignPurposeKind>(), (Names{"register", "rotateKeys"}));
  EXPECT_EQ(values<SignOutcome>(), (Names{"signed", "cancelled", "invalidated", "unavailable", "failed"}));
  EXPECT_EQ(values<DeviceKeyState>(), (Names{"ready", "missing", "invalidated", "unavailable", "failed"}));
  EXPECT_EQ(values<SecretOutcome>(), (Names{"ok", "unavailable", "invalidated", "failed"}));

  // This list is checked by its size and by chosen positions. A code inserted at index 20, for
  // example, would move keyChanged from 21 to 22 and fail that spot, and the size check notices an
  // addition even at the very end.
  const Names codes = values<KivoErrorCode>();
  // Has to stop the test on failure, because the loop below indexes the vector without a bounds
  // check and a shorter list would be read past its end.
  ASSERT_EQ(codes.size(), 44u);
  const std::pair<std::int32_t, std::string_view> spots[] = {
      {0, "albumPinLimit"},   {5, "storageFull"},      {13, "unauthorised"}, {15, "unlockCancelled"},
      {18, "signerFailed"},   {19, "keyStore"},        {21, "keyChanged"},   {24, "inviteUnavailable"},
      {27, "rateLimited"},    {28, "serverError"},     {34, "unknownTransfer"}, {38, "storage"},
      {41, "insecureKeysDisabled"}, {42, "shutDown"},  {43, "internal"}};
  for (auto [i, name] : spots) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codes[static_cast<std::size_t>(i)], name);
    // Also an ASSERT, since the next two checks dereference the optional and an empty one has no
    // value to give.
    ASSERT_TRUE(from_index<KivoErrorCode>(i));
    EXPECT_EQ(api_name(*from_index<KivoErrorCode>(i)), name);
    // Closes the circle for one code: 18 becomes an enumerator, that enumerator's name is
    // signerFailed, and converting it back gives 18 again.
    EXPECT_EQ(to_index(*from_index<KivoErrorCode>(i)), i);
  }
  // The loop ties numbers to the names sent to the UI. These two tie numbers to the C++
  // enumerators, which could be out of step with the names.
  EXPECT_EQ(to_index(KivoErrorCode::SignerFailed), 18);
  EXPECT_EQ(to_index(PauseKind::WaitingForWifi), 4);
}

// The event stream's records: the kind's numbers and the fields the UI decodes.
TEST(ApiRecords, EventStreamInWireOrder) {
  EXPECT_EQ(values<AppEventKind>(),
            (Names{"transferUpdated", "transferRemoved", "contactsChanged", "contactOnline", "contactOffline",
                   "keyChanged", "linkChanged", "identityChanged", "identityInvalidated", "resync", "guestWaiting",
                   "guestGone", "guestEnded", "albumUpdated", "albumRemoved"}));
  // Counted from zero, resync is the tenth name and albumRemoved the last of fifteen. A kind
  // inserted before either one changes its number and is caught here as well as in the list.
  EXPECT_EQ(to_index(AppEventKind::Resync), 9);
  EXPECT_EQ(to_index(AppEventKind::AlbumRemoved), 14);
  EXPECT_EQ(fields<AppEvent>(), (Names{"kind", "seq", "transfer", "transfer_id", "contacts", "username", "link",
                                       "identity", "guest_offer", "batch_id", "album", "album_id"}));
  EXPECT_EQ(fields<AppSnapshot>(),
            (Names{"seq", "identity", "link", "contacts", "transfers", "albums", "metered"}));
}

// The index arrives as a signed number, so both ends need a check. An index that fits no
// enumerator must give an empty optional, not an enumerator cast from a stray number; with 44
// codes, 43 is the last valid index and 44 the first refused.
TEST(ApiRecords, IndexOutsideTheRangeIsNoValue) {
  EXPECT_FALSE(from_index<KivoErrorCode>(44));
  EXPECT_FALSE(from_index<KivoErrorCode>(-1));
  EXPECT_FALSE(from_index<Phase>(9));
  // The last valid index, next to the refused 9 above, fixes the exact edge. An empty optional
  // never equals a value, so this also fails if 8 is refused.
  EXPECT_EQ(from_index<Phase>(8), Phase::Cancelled);
  EXPECT_FALSE(from_index<UsernameProblem>(2));
  EXPECT_FALSE(from_index<SecretOutcome>(4));
  // The low byte of this number is zero, so a conversion that narrowed the index before testing
  // its range would see 0 and answer with the first direction.
  EXPECT_FALSE(from_index<TransferDirection>(std::numeric_limits<std::int32_t>::min()));
}

// Covers signed and unsigned input. A product that does not fit in a signed 64-bit number stops at
// the nearer limit instead of wrapping.
TEST(ApiUnits, SecondsBecomeMillisecondsSaturating) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ms_from_secs(std::int64_t{1'700'000'000}), 1'700'000'000'000);
  EXPECT_EQ(ms_from_secs(std::int64_t{-5}), -5000);
  EXPECT_EQ(ms_from_secs(std::int64_t{0}), 0);
  // The exact upper edge: 9223372036854775 seconds give 9223372036854775000, which still fits
  // below 9223372036854775807. One second more would give 9223372036854776000, so the result is
  // the limit itself.
  EXPECT_EQ(ms_from_secs(kMax / 1000), (kMax / 1000) * 1000);
  EXPECT_EQ(ms_from_secs(kMax / 1000 + 1), kMax);
  EXPECT_EQ(ms_from_secs(kMax), kMax);
  // Integer division rounds towards zero, so the quotient is -9223372036854775 and its product
  // still fits. One second less would need -9223372036854776000, which lies below the smallest
  // value.
  EXPECT_EQ(ms_from_secs(kMin / 1000), (kMin / 1000) * 1000);
  EXPECT_EQ(ms_from_secs(kMin / 1000 - 1), kMin);
  EXPECT_EQ(ms_from_secs(kMin), kMin);
  // A contact's since time beyond the millisecond range.
  EXPECT_EQ(ms_from_secs(std::numeric_limits<std::uint64_t>::max()), kMax);
  // These seconds fit in a signed 64-bit number, and the product, 9.3e18, even fits in an unsigned
  // one. Only a check against the signed limit of about 9.22e18 stops it.
  EXPECT_EQ(ms_from_secs(std::uint64_t{9'300'000'000'000'000}), kMax);
  // The product is far beyond 32 bits, so the value has to be widened before the multiplication
  // and not after it.
  EXPECT_EQ(ms_from_secs(std::uint32_t{4'000'000'000}), 4'000'000'000'000);
}

// Both helpers narrow an unsigned count by stopping at the largest value the target can hold, so a
// huge count stays huge instead of turning negative or small.
TEST(ApiUnits, CountsAboveTheLargestI64AreTheLargestI64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(clamp_i64(0), 0);
  EXPECT_EQ(clamp_i64(static_cast<std::uint64_t>(kMax)), kMax);
  // This is 2^63, which a plain cast to the signed type would turn into the most negative number.
  EXPECT_EQ(clamp_i64(static_cast<std::uint64_t>(kMax) + 1), kMax);
  EXPECT_EQ(clamp_i64(std::numeric_limits<std::uint64_t>::max()), kMax);
  // A guest link's time left.
  EXPECT_EQ(cap_u32(4'294'967'295u), 4'294'967'295u);
  // 2^32 cut to its low 32 bits would be 0, so a long time left would read as none at all.
  EXPECT_EQ(cap_u32(4'294'967'296u), 4'294'967'295u);
  EXPECT_EQ(cap_u32(std::numeric_limits<std::uint64_t>::max()), 4'294'967'295u);
  EXPECT_EQ(cap_u32(7), 7u);
}

// The values are given by position and must follow the field order of KivoConfig. The relay
// address is set while the service domain and the metered bytes are absent, which lets the cases
// below go from present to absent and the other way round.
KivoConfig base_config() {
  return {"https://kivo.example", "https://relay.kivo.example", std::nullopt, "/data/engine", "/home/u/Downloads",
          "dev", false, std::nullopt};
}

// A second start may re-attach only with an equal configuration.
TEST(KivoConfigEquality, EveryFieldCountsIncludingAbsence) {
  // A change is a plain function pointer, so the lambdas in the table cannot capture anything and
  // each case has to carry its own values.
  struct Case {
    const char* what;
    void (*change)(KivoConfig&);
  };
  // Several changes are as small as one character, such as a trailing slash or "Dev" for "dev".
  // Equality has to compare the text as given, without tidying paths or ignoring case.
  const Case cases[] = {
      {"server url", [](KivoConfig& c) { c.server_url += "/"; }},
      {"trailing / of data_dir", [](KivoConfig& c) { c.data_dir += "/"; }},
      {"absent against empty relay url", [](KivoConfig& c) { c.relay_url = std::nullopt; }},
      {"empty against absent service domain", [](KivoConfig& c) { c.service_domain = ""; }},
      {"save dir", [](KivoConfig& c) { c.save_dir = "/home/u/Desktop"; }},
      {"build label", [](KivoConfig& c) { c.build_label = "Dev"; }},
      {"build flag", [](KivoConfig& c) { c.build_flag = true; }},
      {"metered bytes -1 against absent", [](KivoConfig& c) { c.metered_prompt_bytes = -1; }},
      {"metered bytes 100000000 against absent", [](KivoConfig& c) { c.metered_prompt_bytes = 100'000'000; }},
  };
  // The table starts from a relay address that is set, so its case compares absent with non-empty.
  // This pair compares an empty text with no text, which must differ too.
  KivoConfig with_empty_relay = base_config();
  with_empty_relay.relay_url = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KivoConfig a = base_config();
    KivoConfig b = base_config();
    // Checked before the change, so that the inequality afterwards can only come from the one
    // field.
    EXPECT_EQ(a, b);
    c.change(b);
    EXPECT_NE(a, b);
    // Both operand orders are tried, so a comparison that looks at only one side's presence is
    // noticed.
    EXPECT_NE(b, a);
  }
  KivoConfig no_relay = base_config();
  no_relay.relay_url = std::nullopt;
  EXPECT_NE(with_empty_relay, no_relay);
  // Two present values of -1 must be equal to each other, while the table shows that -1 differs
  // from absent.
  KivoConfig minus_one = base_config();
  minus_one.metered_prompt_bytes = -1;
  KivoConfig minus_one_again = base_config();
  minus_one_again.metered_prompt_bytes = -1;
  EXPECT_EQ(minus_one, minus_one_again);
}

// The view model finds repeated guest notices by this equality.
TEST(GuestOfferViewEquality, FieldByFieldWithTheFileList) {
  // The second file is empty, so the total of 10 comes from the first alone. Cases change the
  // total or the files separately, and equality has to see either without the other.
  const GuestOfferView base{"AAECAwQFBgcICQoLDA0ODw", "Firefox", "192.168.1.20", {{"a.jpg", 10}, {"b.txt", 0}}, 10};
  struct Case {
    const char* what;
    void (*change)(GuestOfferView&);
  };
  // The two ids differ only in their last two characters. The added file repeats the last entry,
  // so the list must be compared by length and position and not as a set.
  const Case cases[] = {
      {"id", [](GuestOfferView& o) { o.id = "AAECAwQFBgcICQoLDA0OEA"; }},
      {"name", [](GuestOfferView& o) { o.name = "firefox"; }},
      {"address", [](GuestOfferView& o) { o.address = "192.168.1.21"; }},
      {"total", [](GuestOfferView& o) { o.total_bytes = 11; }},
      {"a file's size", [](GuestOfferView& o) { o.files[1].size = 1; }},
      {"a file's name", [](GuestOfferView& o) { o.files[0].name = "A.jpg"; }},
      {"one file fewer", [](GuestOfferView& o) { o.files.pop_back(); }},
      {"one file more", [](GuestOfferView& o) { o.files.push_back({"b.txt", 0}); }},
      {"files in another order", [](GuestOfferView& o) { std::swap(o.files[0], o.files[1]); }},
  };
  EXPECT_EQ(base, GuestOfferView(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuestOfferView other = base;
    c.change(other);
    EXPECT_NE(base, other);
  }
}

TEST(ApiRecords, DebugTextNeverShowsSecrets) {
  const std::vector<std::uint8_t> secret{'h', 'u', 'n', 't', 'e', 'r', '2'};
  // The detail sits beside the secret to show that only the bytes are hidden, while the outcome
  // and the detail stay readable.
  SecretAnswer a{SecretOutcome::Ok, SecretBytes::copy_of(secret), "from the keychain"};
  const std::string text = a.debug();
  // Bytes could leak as text or as a list of numbers, so both forms are searched for.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("104"), std::string::npos) << text;  // 'h' as a number
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("Ok"), std::string::npos) << text;
  EXPECT_NE(text.find("from the keychain"), std::string::npos) << text;

  // These are the enumerators' spellings, with a capital, unlike the "ok" sent to the UI. The
  // error texts of the wrapped store contain them.
  EXPECT_EQ(outcome_name(SecretOutcome::Ok), "Ok");
  EXPECT_EQ(outcome_name(SecretOutcome::Unavailable), "Unavailable");
  EXPECT_EQ(outcome_name(SecretOutcome::Invalidated), "Invalidated");
  EXPECT_EQ(outcome_name(SecretOutcome::Failed), "Failed");

  // The guest link's address carries its key; an invite's links carry its token.
  const GuestLinkView link{"http://192.168.1.2:4000/g/tok#k=SECRETKEY", 60};
  EXPECT_EQ(link.debug().find("SECRETKEY"), std::string::npos);
  // Both links contain the same token, so a single search covers the two fields. The id must
  // remain visible.
  const InviteView invite{"inv1", "https://kivo.example/i/TOKEN", "kivo://i/TOKEN", 5};
  EXPECT_EQ(invite.debug().find("TOKEN"), std::string::npos);
  EXPECT_NE(invite.debug().find("inv1"), std::string::npos);
}

TEST(ApiRecords, KivoErrorOfTheApiCarriesNoDelay) {
  const KivoError e = KivoError::make(KivoErrorCode::UnknownAlbum, "unknown album");
  EXPECT_EQ(e.code, KivoErrorCode::UnknownAlbum);
  EXPECT_EQ(e.message, "unknown album");
  EXPECT_FALSE(e.retry_after);
  KivoError with_delay = e;
  // A delay of zero is still a delay: present and 0 must differ from absent.
  with_delay.retry_after = 0;
  EXPECT_NE(e, with_delay);
  EXPECT_NE(e.debug().find("UnknownAlbum"), std::string::npos) << e.debug();
}

// Equality and debug text come from the description, nested records and figures too.
TEST(ApiRecords, EqualityAndDebugTextFollowTheDescription) {
  TransferDetails a;
  a.view.id = "AAECAwQFBgcICQoLDA0ODw";
  a.view.files.push_back(FileView{0, "a.txt", 3, Phase::Saved, std::nullopt, std::nullopt, std::nullopt, 3, "/s/a.txt"});
  // 1.5 and 2.25 have exact binary forms, so the comparison and the printed "1.5" do not depend on
  // rounding.
  a.speed = 1.5;
  TransferDetails b = a;
  EXPECT_EQ(a, b);
  b.speed = 2.25;
  EXPECT_NE(a, b);
  // Undoes the speed change, so the next difference comes only from the optional path inside a
  // file, inside the list, inside the nested view.
  b = a;
  b.view.files[0].saved_path = std::nullopt;
  EXPECT_NE(a, b);
  const std::string text = codec::record_debug(a);
  EXPECT_NE(text.find("speed: Some(1.5)"), std::string::npos) << text;
  EXPECT_NE(text.find("phase: Saved"), std::string::npos) << text;
  EXPECT_NE(text.find("\"a.txt\""), std::string::npos) << text;
}

}  // namespace types_test
}  // namespace kivo::app
