/*
 * Checks how errors from the server link, engine, albums, guest links and stores turn into the
 * codes and messages handed to the app, and how peer error codes turn into names and sentences.
 * The add_*_rows functions run the mappings while they build a table, all_rows joins their rows,
 * and one test compares each result with its expectation. The remaining tests cover unusual
 * message text, the zero delay and the peer codes. They share no state, and a mapping is called
 * directly on a constructed error, with no app, server or engine running.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/errors.hpp"

namespace kivo::app {
namespace errors_test {

using Code = KivoErrorCode;
using kivo::link::ApiCallError;
using kivo::link::LinkError;
using LK = LinkError::Kind;

// One mapped error and what it must be: the code of the table, the source's display
// text unchanged, and a delay only where the server sent one. Each source of errors adds
// its rows to the table below.
struct Row {
  // Names the row in the failure trace; the checks themselves don't use it.
  std::string what;
  // Already mapped when the row is built, so a crash inside a mapping happens in all_rows, before
  // any trace names the row.
  KivoError got;
  Code code;
  std::string message;
  // Rows that leave this out still check the delay: the mapped error must then carry none at all.
  std::optional<std::uint32_t> retry_after = std::nullopt;
};

void add_link_rows(std::vector<Row>& rows) {
  // Each link error goes in twice, as an ordinary call and as a call on an invite, with the same
  // expectation. That pins the rule that the invite flag changes nothing for errors outside the
  // server's status answers. It also means one call here adds two rows, which the minimum count in
  // the test relies on.
  auto row = [&](std::string what, const LinkError& e, Code code, std::string message) {
    rows.push_back({what, link_err(e), code, message});
    rows.push_back({what + " (invite call)", errors::link(e, true), code, message});
  };
  // The reason is taken from to_text, so rewording it doesn't break this row; only the prefix is
  // fixed here.
  row("invalid username", LinkError::invalid_username(UsernameError::Length), Code::InvalidUsername,
      "invalid username: " + std::string(to_text(UsernameError::Length)));
  row("username taken", LinkError::with_name(LK::UsernameTaken, "ana"), Code::UsernameTaken,
      "the username @ana is taken");
  row("username not taken", LinkError::with_name(LK::UsernameNotTaken, "ana"), Code::UsernameNotTaken,
      "the username @ana is not taken");
  row("recovery open", LinkError::with_name(LK::RecoveryPending, "ana"), Code::RecoveryPending,
      "a recovery request for @ana is already open");
  row("no recovery", LinkError::plain(LK::NoRecovery), Code::NoRecovery, "there is no open recovery request");
  row("not registered", LinkError::plain(LK::NotRegistered), Code::NotRegistered, "this device is not registered");
  row("already registered", LinkError::with_name(LK::AlreadyRegistered, "ana"), Code::AlreadyRegistered,
      "this device is already registered as @ana");
  // Shares its code with a 401 answer in the server table, so callers can tell the two apart only
  // by message.
  row("device refused", LinkError::plain(LK::DeviceRefused), Code::Unauthorised,
      "the server no longer accepts this device");
  row("not approved", LinkError::plain(LK::NotApproved), Code::NotApproved, "this account is not approved");
  // The four signing outcomes keep separate codes, so a cancelled unlock is not reported like a
  // lost key or a failed signature.
  row("unlock cancelled", LinkError::sign(SignError::cancelled()), Code::UnlockCancelled, "the unlock was cancelled");
  row("key invalidated", LinkError::sign(SignError::invalidated()), Code::KeyInvalidated,
      "the device key is permanently invalidated");
  row("key unavailable", LinkError::sign(SignError::unavailable("locked")), Code::KeyUnavailable,
      "the device key is not available: locked");
  row("signing failed", LinkError::sign(SignError::failed("boom")), Code::SignerFailed,
      "device key signing failed: boom");
  // The full text is spelled out here, prefix included, whereas the rows in add_store_rows compare
  // against the error's own text.
  row("key store", LinkError::key_store(KeyStoreError::storage("wrapping a key item: the app is not attached")),
      Code::KeyStore, "key store: wrapping a key item: the app is not attached");
  row("not a contact", LinkError::with_name(LK::NotAContact, "bo"), Code::NotAContact,
      "@bo is not a connected contact");
  row("key changed", LinkError::with_name(LK::KeyChanged, "bo"), Code::KeyChanged,
      "@bo presents a different device key; transfers are blocked");
  row("bad certificate", LinkError::plain(LK::BadCertificate), Code::BadCertificate,
      "the server sent an invalid certificate");
  row("bad invite", LinkError::plain(LK::BadInvite), Code::BadInvite, "invalid invite link or token");
  row("challenge expired", LinkError::plain(LK::ChallengeExpired), Code::ChallengeExpired,
      "the request expired before it was signed; try again");
  row("link shut down", LinkError::plain(LK::ShutDown), Code::ShutDown, "the server link has shut down");
  // This error and the next come from a call that has no status to report, so they take fixed
  // codes instead of going through the server table.
  row("unreachable", LinkError(ApiCallError::unreachable("connection refused")), Code::ServerUnreachable,
      "cannot reach the server: connection refused");
  row("unexpected", LinkError(ApiCallError::unexpected("bad json")), Code::ServerError,
      "unexpected server response: bad json");
}

// Every server code, on an ordinary call and on a call on an invite itself.
void add_server_rows(std::vector<Row>& rows) {
  using A = api::ApiErrorCode;
  struct Server {
    A code;
    std::uint16_t status;
    const char* name;
    // Expected code on an ordinary call; the next field is the one for a call on an invite.
    Code plain;
    Code invite;
  };
  // The two code columns differ for Forbidden, NotFound, Conflict and Expired, which all become
  // InviteUnavailable on an invite call. For example, a 409 is ServerError on an ordinary call but
  // InviteUnavailable on an invite.
  const Server table[] = {
      {A::BadRequest, 400, "BadRequest", Code::InvalidArgument, Code::InvalidArgument},
      {A::Unauthorized, 401, "Unauthorized", Code::Unauthorised, Code::Unauthorised},
      {A::Forbidden, 403, "Forbidden", Code::NotAContact, Code::InviteUnavailable},
      {A::NotFound, 404, "NotFound", Code::NotAContact, Code::InviteUnavailable},
      {A::Conflict, 409, "Conflict", Code::ServerError, Code::InviteUnavailable},
      {A::RateLimited, 429, "RateLimited", Code::RateLimited, Code::RateLimited},
      {A::QuotaExceeded, 413, "QuotaExceeded", Code::ServerError, Code::ServerError},
      {A::Expired, 410, "Expired", Code::ServerError, Code::InviteUnavailable},
      {A::PayloadTooLarge, 413, "PayloadTooLarge", Code::ServerError, Code::ServerError},
      {A::UnsupportedVersion, 400, "UnsupportedVersion", Code::ServerError, Code::ServerError},
      {A::Internal, 500, "Internal", Code::ServerError, Code::ServerError},
      {A::NotApproved, 403, "NotApproved", Code::NotApproved, Code::NotApproved},
      {A::Unknown, 418, "Unknown", Code::ServerError, Code::ServerError},
  };
  for (const auto& s : table) {
    // For the 429 entry this gives "server answered 429 RateLimited". The told rows add ": slow
    // down" to it, and the bare rows expect it alone.
    const std::string head = "server answered " + std::to_string(s.status) + " " + s.name;
    // With a message and a delay, and bare.
    const LinkError told(ApiCallError::from_status(s.status, s.code, "slow down", 30));
    const LinkError bare(ApiCallError::from_status(s.status, s.code, ""));
    // The delay of 30 must come through for every code in the table, not just for RateLimited.
    rows.push_back({head + " (told)", link_err(told), s.plain, head + ": slow down", 30});
    rows.push_back({head + " (told, invite)", errors::link(told, true), s.invite, head + ": slow down", 30});
    rows.push_back({head + " (bare)", link_err(bare), s.plain, head});
    rows.push_back({head + " (bare, invite)", errors::link(bare, true), s.invite, head});
  }
}

void add_engine_rows(std::vector<Row>& rows) {
  using engine::EngineError;
  // Adds one row per error, unlike the link helper: the engine mapping has no invite variant.
  auto row = [&](std::string what, const EngineError& e, Code code, std::string message) {
    rows.push_back({std::move(what), errors::engine(e), code, std::move(message)});
  };
  // Messages below are built from this error's own text, so the system's wording for EACCES is not
  // written into the table.
  const IoError denied = IoError::os(EACCES);
  row("network", EngineError::from_net(net::NetError::bind("address in use")), Code::NetworkUnavailable,
      net::NetError::bind("address in use").text());
  row("key", EngineError::from_identity(IdentityError::random_failed()), Code::KeyStore,
      IdentityError::random_failed().text());
  row("save folder", EngineError::save_dir("/media/gone", denied), Code::Storage,
      "save directory /media/gone: " + denied.message);
  row("no files", EngineError::no_files(), Code::NoFiles, "a send needs at least one file");
  // The limit travels inside the error and must show up in the sentence.
  row("too many files", EngineError::too_many_files(1000), Code::TooManyFiles, "a send has at most 1000 files");
  row("note too long", EngineError::note_too_long(), Code::NoteTooLong, EngineError::note_too_long().text());
  row("file name", EngineError::from_file_name(engine::FileNameError{}), Code::InvalidFileName,
      engine::FileNameError{}.text());
  row("unreadable", EngineError::unreadable("/home/u/a.txt", denied), Code::FileUnreadable,
      "cannot read /home/u/a.txt: " + denied.message);
  // The stored text has no prefix; the expected message gains "transfer store: " on its way
  // through the engine error.
  row("store", EngineError::from_store(store::StoreError::other("disk on fire")), Code::Storage,
      "transfer store: disk on fire");
  row("unknown transfer", EngineError::unknown_transfer(), Code::UnknownTransfer, "unknown transfer");
  row("shut down", EngineError::shut_down(), Code::ShutDown, "the engine has shut down");
}

void add_album_rows(std::vector<Row>& rows) {
  using albums::AlbumError;
  rows.push_back({"album name", errors::album(AlbumError::InvalidName), Code::InvalidAlbumName,
                  "an album name has 1 to 40 characters"});
  rows.push_back({"unknown album", errors::album(AlbumError::UnknownAlbum), Code::UnknownAlbum, "unknown album"});
  rows.push_back(
      {"album not allowed", errors::album(AlbumError::NotAllowed), Code::AlbumNotAllowed, "not allowed in this album"});
  rows.push_back(
      {"pin limit", errors::album(AlbumError::PinLimit), Code::AlbumPinLimit, "at most 2 albums can be pinned"});
  // The message names no cause, so the code is all a caller learns beyond the bare word.
  rows.push_back({"album storage", errors::album(AlbumError::Storage), Code::Storage, "storage"});
}

void add_guest_rows(std::vector<Row>& rows) {
  using guest::GuestError;
  using K = GuestError::Kind;
  // Guest errors reuse codes of other sources: a missing batch is UnknownTransfer like an unknown
  // engine transfer, and a failed listen is NetworkUnavailable like a failed bind.
  rows.push_back({"guest interface", guest_err(GuestError::of(K::InvalidInterface)), Code::NoLocalNetwork,
                  "the interface address is not a private local-network address"});
  const IoError in_use = IoError::os(EADDRINUSE);
  rows.push_back({"guest listen", guest_err(GuestError::listen(in_use)), Code::NetworkUnavailable,
                  "cannot listen: " + in_use.message});
  rows.push_back({"no such batch", guest_err(GuestError::of(K::NoSuchBatch)), Code::UnknownTransfer, "no such batch"});
  // Shares NotAllowed with the ended link below; only the message separates them.
  rows.push_back(
      {"batch not waiting", guest_err(GuestError::of(K::NotWaiting)), Code::NotAllowed, "the batch is not waiting"});
  rows.push_back({"no space", guest_err(GuestError::of(K::NoSpace)), Code::StorageFull, "not enough free space"});
  rows.push_back({"link ended", guest_err(GuestError::of(K::Ended)), Code::NotAllowed, "the link has ended"});
}

void add_store_rows(std::vector<Row>& rows) {
  const KeyStoreError key_errors[] = {
      KeyStoreError::storage("wrapping failed (Unavailable): locked"),
      KeyStoreError::damaged("identity"),
      KeyStoreError::bad_name(),
      KeyStoreError::not_registered(),
      KeyStoreError::already_registered("ana"),
      KeyStoreError::identity_failure(IdentityError::signer("no")),
  };
  for (const auto& e : key_errors) {
    // Both rows expect the same code and text, so wrapping a key store error in a link error must
    // not add a second prefix.
    rows.push_back({"key store " + e.text(), errors::key_store(e), Code::KeyStore, e.text()});
    // Reached through the server link, the same.
    rows.push_back({"link key store " + e.text(), link_err(LinkError::key_store(e)), Code::KeyStore, e.text()});
  }
  rows.push_back({"history", storage(history::HistoryError{"writing ab.cbor: No space left on device"}), Code::Storage,
                  "history: writing ab.cbor: No space left on device"});
  // A full disk reported by the file system stays plain Storage. StorageFull is expected only for
  // the guest NoSpace row.
  rows.push_back({"file system", storage(IoError::os(ENOSPC)), Code::Storage, IoError::os(ENOSPC).message});
}

// The rows are independent, so the order of the calls doesn't matter. A new source needs a call
// here and its share in the minimum checked by the test below.
std::vector<Row> all_rows() {
  std::vector<Row> rows;
  add_link_rows(rows);
  add_server_rows(rows);
  add_engine_rows(rows);
  add_album_rows(rows);
  add_guest_rows(rows);
  add_store_rows(rows);
  return rows;
}

// Uses non-fatal checks throughout, so one wrong row doesn't hide the others.
TEST(ErrorMapping, EverySourceByTheTable) {
  const auto rows = all_rows();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(api_name(r.got.code), api_name(r.code));
    EXPECT_EQ(r.got.message, r.message);
    EXPECT_EQ(r.got.retry_after, r.retry_after);
  }
  // Guards against a source dropping out unnoticed. The terms follow the calls in all_rows: 44
  // link, 52 server, 11 engine, 5 album, 6 guest and 14 store rows, 132 together. Extra rows pass,
  // but losing one fails until the sum is adjusted.
  EXPECT_GE(rows.size(), 2u * 22 + 4u * 13 + 11 + 5 + 6 + 14);
}

// The message is the source's own display text, whatever it carries.
TEST(ErrorMapping, MessageIsTheDisplayTextUnchanged) {
  // The double space and the trailing space and newline must survive, so the mapping may not trim
  // or tidy the text.
  const LinkError e(ApiCallError::from_status(429, api::ApiErrorCode::RateLimited, "wait  a bit \n", 7));
  EXPECT_EQ(link_err(e).message, e.text());
  EXPECT_EQ(link_err(e).retry_after, 7u);
  // A delay of 0 is still a delay: the result must hold the value 0, not be empty.
  const LinkError zero(ApiCallError::from_status(429, api::ApiErrorCode::RateLimited, "", 0));
  EXPECT_EQ(link_err(zero).retry_after, 0u);
  // Only an answer of the server carries a delay.
  EXPECT_FALSE(link_err(LinkError(ApiCallError::unreachable("timed out"))).retry_after);
}

// Table position doubles as the expected numeric value, so rows must stay in enum order.
TEST(PeerCodes, NamesAndSentences) {
  struct Peer {
    peer::ErrorCode code;
    const char* name;
    const char* text;
  };
  using E = peer::ErrorCode;
  const Peer table[] = {
      {E::ProtocolVersion, "protocol_version", "the other device runs an incompatible version of Kivo"},
      {E::BadCertificate, "bad_certificate", "the other device's identity could not be verified"},
      {E::NotContact, "not_contact", "this contact is no longer connected"},
      {E::BadMessage, "bad_message", "the other device sent something unexpected"},
      {E::Unsupported, "unsupported", "the other device does not support this"},
      {E::UnknownTransfer, "unknown_transfer", "the other device no longer knows this send"},
      {E::Cancelled, "cancelled", "the send was cancelled"},
      {E::SourceChanged, "source_changed", "the file changed on the sending device"},
      {E::SourceUnavailable, "source_unavailable", "the file is no longer available on the sending device"},
      {E::StorageFull, "storage_full", "not enough storage on the receiving device"},
      {E::TooLarge, "too_large", "the file is too large for the receiving device"},
      {E::VerificationFailed, "verification_failed", "the received data did not verify"},
      {E::Busy, "busy", "the other device is busy"},
      {E::Paused, "paused", "paused on the other device"},
      {E::Internal, "internal", "something went wrong"},
      {E::QuotaExceeded, "quota_exceeded",
       "too large to hold for an offline receiver: the server holds at most 5 GB per file and 20 GB per sender"},
      {E::Unknown, "unknown", "the send stopped for an unknown reason"},
  };
  // Fatal on purpose in effect: a row added or removed stops the test before the positions are
  // compared.
  ASSERT_EQ(std::size(table), 17u);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto& p = table[i];
    SCOPED_TRACE(p.name);
    // ProtocolVersion must be 0 and Unknown 16. Inserting a code in the middle shifts every later
    // value and fails here from that row on.
    EXPECT_EQ(static_cast<std::size_t>(p.code), i);  // wire order
    EXPECT_EQ(errors::code_name(p.code), p.name);
    EXPECT_EQ(errors::code_text(p.code), p.text);
  }
}

}  // namespace errors_test
}  // namespace kivo::app
