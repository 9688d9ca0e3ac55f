#pragma once
// What crosses kivo_ffi.h, described once: every enumeration with its value names in
// wire order, every record with its field names and types in wire order, the four key
// callbacks, the event stream and the function table (id, name, mode, arguments with the
// handle first for the methods, result). Standard C++ only, no part of the core.
//
// From the lists below come the plain value types of the UI (kivo::schema::TransferView,
// ...; enumerations as enum classes numbered from 0 in wire order), their descriptors
// (EnumInfo<E>, RecordInfo<R> with member pointers, Fn<Id>, Callback<I>), a constant
// description (description) and the content hash: FNV-1a (32 bit) of the description's
// canonical text (render_text). The library returns that hash from kivo_content_hash and
// checks at compile time that its own records and table agree with these lists; the UI's
// codec is made from them. A change of a name, an order, a type, a mode or an id changes
// the hash; nothing here is edited to follow it. The lists (KIVO_SCHEMA_*) stay defined
// for code that generates from them, as the library's check does.
//
// The encoding (kivo_ffi.h): a record is the array of its fields in order, an absent
// optional null, an enumeration the unsigned index of its value, a list an array, bytes a
// byte string, f64 a 64-bit float, a handle an unsigned and a port a signed integer, and
// nothing is null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kivo::schema {

using Text = std::string;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Opt = std::optional<T>;
template <class T>
using List = std::vector<T>;

// An engine handle: the id kivo_handle_retain and kivo_handle_release take.
struct Handle {
  std::uint64_t id = 0;
  bool operator==(const Handle&) const = default;
};
// A port of the UI (KivoPort): the event sink or a key callback.
struct Port {
  std::int64_t id = 0;
  bool operator==(const Port&) const = default;
};
// The result of a function that returns nothing.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

enum class Mode : std::uint8_t {
  Sync,   // kivo_call_sync: answers on the calling thread
  Pool,   // kivo_call_async: runs on the library's worker threads
  Async,  // kivo_call_async: runs as a task on the core's runtime
};

// ---- the lists ----

// Enumerations: V(enumerator, wire name), in wire order.
#define KIVO_SCHEMA_ENUMS(X) \
  X(KivoErrorCode)           \
  X(AppEventKind)            \
  X(TransferDirection)       \
  X(Phase)                   \
  X(PauseKind)               \
  X(RouteKind)               \
  X(ContactStatusKind)       \
  X(LinkStateKind)           \
  X(RelayStateKind)          \
  X(IdentityKind)            \
  X(AccountStatusKind)       \
  X(RecoveryState)           \
  X(UsernameProblem)         \
  X(SignPurposeKind)         \
  X(SignOutcome)             \
  X(DeviceKeyState)          \
  X(SecretOutcome)

#define KIVO_SCHEMA_ENUM_KivoErrorCode(V)                                                                    \
  V(AlbumPinLimit, "albumPinLimit") V(AlbumNotAllowed, "albumNotAllowed") V(InvalidAlbumName, "invalidAlbumName") \
  V(UnknownAlbum, "unknownAlbum") V(NoLocalNetwork, "noLocalNetwork") V(StorageFull, "storageFull")               \
  V(InvalidUsername, "invalidUsername") V(UsernameTaken, "usernameTaken")                                         \
  V(UsernameNotTaken, "usernameNotTaken") V(RecoveryPending, "recoveryPending") V(NoRecovery, "noRecovery")       \
  V(NotRegistered, "notRegistered") V(AlreadyRegistered, "alreadyRegistered") V(Unauthorised, "unauthorised")     \
  V(NotApproved, "notApproved") V(UnlockCancelled, "unlockCancelled") V(KeyInvalidated, "keyInvalidated")         \
  V(KeyUnavailable, "keyUnavailable") V(SignerFailed, "signerFailed") V(KeyStore, "keyStore")                     \
  V(NotAContact, "notAContact") V(KeyChanged, "keyChanged") V(BadCertificate, "badCertificate")                   \
  V(BadInvite, "badInvite") V(InviteUnavailable, "inviteUnavailable") V(ChallengeExpired, "challengeExpired")     \
  V(ServerUnreachable, "serverUnreachable") V(RateLimited, "rateLimited") V(ServerError, "serverError")           \
  V(NoFiles, "noFiles") V(TooManyFiles, "tooManyFiles") V(NoteTooLong, "noteTooLong")                             \
  V(InvalidFileName, "invalidFileName") V(FileUnreadable, "fileUnreadable") V(UnknownTransfer, "unknownTransfer") \
  V(NotAllowed, "notAllowed") V(EngineNotRunning, "engineNotRunning") V(NetworkUnavailable, "networkUnavailable") \
  V(Storage, "storage") V(InvalidArgument, "invalidArgument") V(ConfigMismatch, "configMismatch")                 \
  V(InsecureKeysDisabled, "insecureKeysDisabled") V(ShutDown, "shutDown") V(Internal, "internal")

// The payload field each kind fills is named in AppEvent.
#define KIVO_SCHEMA_ENUM_AppEventKind(V)                                                                        \
  V(TransferUpdated, "transferUpdated") V(TransferRemoved, "transferRemoved") V(ContactsChanged, "contactsChanged") \
  V(ContactOnline, "contactOnline") V(ContactOffline, "contactOffline") V(KeyChanged, "keyChanged")                \
  V(LinkChanged, "linkChanged") V(IdentityChanged, "identityChanged") V(IdentityInvalidated, "identityInvalidated") \
  V(Resync, "resync") V(GuestWaiting, "guestWaiting") V(GuestGone, "guestGone") V(GuestEnded, "guestEnded")        \
  V(AlbumUpdated, "albumUpdated") V(AlbumRemoved, "albumRemoved")

#define KIVO_SCHEMA_ENUM_TransferDirection(V) V(Outgoing, "outgoing") V(Incoming, "incoming")

#define KIVO_SCHEMA_ENUM_Phase(V)                                                                              \
  V(Sending, "sending") V(Receiving, "receiving") V(Paused, "paused") V(Held, "held") V(Delivered, "delivered") \
  V(Saved, "saved") V(Expired, "expired") V(Failed, "failed") V(Cancelled, "cancelled")

#define KIVO_SCHEMA_ENUM_PauseKind(V)                                                                   \
  V(None, "none") V(Offline, "offline") V(User, "user") V(PeerPaused, "peerPaused")                     \
  V(WaitingForWifi, "waitingForWifi") V(LowStorage, "lowStorage") V(Error, "error")

#define KIVO_SCHEMA_ENUM_RouteKind(V) V(Unknown, "unknown") V(Direct, "direct") V(Relayed, "relayed") V(Held, "held")

#define KIVO_SCHEMA_ENUM_ContactStatusKind(V) V(Connected, "connected") V(KeyChanged, "keyChanged") V(Removed, "removed")

#define KIVO_SCHEMA_ENUM_LinkStateKind(V)                                                                      \
  V(NotStarted, "notStarted") V(Connecting, "connecting") V(Online, "online") V(Offline, "offline")            \
  V(Unauthorised, "unauthorised") V(Replaced, "replaced") V(Stopped, "stopped")

#define KIVO_SCHEMA_ENUM_RelayStateKind(V) \
  V(Unknown, "unknown") V(Disabled, "disabled") V(Connecting, "connecting") V(Connected, "connected") V(Refused, "refused")

#define KIVO_SCHEMA_ENUM_IdentityKind(V) \
  V(Unregistered, "unregistered") V(Registered, "registered") V(KeyInvalidated, "keyInvalidated")

#define KIVO_SCHEMA_ENUM_AccountStatusKind(V) \
  V(Unknown, "unknown") V(Pending, "pending") V(Approved, "approved") V(Rejected, "rejected") V(Disabled, "disabled")

#define KIVO_SCHEMA_ENUM_RecoveryState(V) \
  V(Pending, "pending") V(Approved, "approved") V(Rejected, "rejected") V(Closed, "closed")

#define KIVO_SCHEMA_ENUM_UsernameProblem(V) V(Length, "length") V(Character, "character")

#define KIVO_SCHEMA_ENUM_SignPurposeKind(V) V(Register, "register") V(RotateKeys, "rotateKeys")

#define KIVO_SCHEMA_ENUM_SignOutcome(V) \
  V(Signed, "signed") V(Cancelled, "cancelled") V(Invalidated, "invalidated") V(Unavailable, "unavailable") V(Failed, "failed")

#define KIVO_SCHEMA_ENUM_DeviceKeyState(V) \
  V(Ready, "ready") V(Missing, "missing") V(Invalidated, "invalidated") V(Unavailable, "unavailable") V(Failed, "failed")

#define KIVO_SCHEMA_ENUM_SecretOutcome(V) \
  V(Ok, "ok") V(Unavailable, "unavailable") V(Invalidated, "invalidated") V(Failed, "failed")

// Records: F(field, type), in wire order. A record comes after the records it holds.
#define KIVO_SCHEMA_RECORDS(X) \
  X(KivoError)                 \
  X(SignRequest)               \
  X(SignAnswer)                \
  X(DeviceKeyAnswer)           \
  X(SecretAnswer)              \
  X(TransferStatus)            \
  X(FileView)                  \
  X(TransferView)              \
  X(TransferDetails)           \
  X(ContactView)               \
  X(WaitingView)               \
  X(ContactList)               \
  X(AddContactResult)          \
  X(LinkStatus)                \
  X(PendingRecoveryView)       \
  X(IdentityStatus)            \
  X(RecoveryProgress)          \
  X(UsernameCheck)             \
  X(DeviceDescriptor)          \
  X(AlbumView)                 \
  X(InviteView)                \
  X(InviteSummaryView)         \
  X(InvitePreviewView)         \
  X(GuestLinkView)             \
  X(GuestFileView)             \
  X(GuestOfferView)            \
  X(GuestStatusView)           \
  X(KivoConfig)                \
  X(EngineInfo)                \
  X(AppEvent)                  \
  X(AppSnapshot)

// The one error of the API; retry_after (seconds) only with a server's delay.
#define KIVO_SCHEMA_RECORD_KivoError(F) F(code, KivoErrorCode) F(message, Text) F(retry_after, Opt<std::uint32_t>)

// The key callbacks' records: the sign callback's input and the four answers.
#define KIVO_SCHEMA_RECORD_SignRequest(F) F(purpose, SignPurposeKind) F(payloads, List<Bytes>)
#define KIVO_SCHEMA_RECORD_SignAnswer(F) F(outcome, SignOutcome) F(signatures, List<Bytes>) F(detail, Opt<Text>)
#define KIVO_SCHEMA_RECORD_DeviceKeyAnswer(F) F(state, DeviceKeyState) F(public_key, Opt<Bytes>) F(detail, Opt<Text>)
#define KIVO_SCHEMA_RECORD_SecretAnswer(F) F(outcome, SecretOutcome) F(bytes, Opt<Bytes>) F(detail, Opt<Text>)

// Transfers. Times are milliseconds since the epoch, byte counts i64.
#define KIVO_SCHEMA_RECORD_TransferStatus(F)                                                          \
  F(phase, Phase) F(pause, PauseKind) F(error_code, Opt<Text>) F(error_text, Opt<Text>) F(by_peer, bool) \
  F(held_hours, Opt<std::uint32_t>) F(metered_wait, bool) F(contact_problem, bool)

#define KIVO_SCHEMA_RECORD_FileView(F)                                                                    \
  F(index, std::uint32_t) F(name, Text) F(size, std::int64_t) F(phase, Phase) F(held_hours, Opt<std::uint32_t>) \
  F(error_code, Opt<Text>) F(error_text, Opt<Text>) F(done_bytes, std::int64_t) F(saved_path, Opt<Text>)

#define KIVO_SCHEMA_RECORD_TransferView(F)                                                                      \
  F(id, Text) F(peer, Opt<Text>) F(direction, TransferDirection) F(status, TransferStatus) F(files, List<FileView>) \
  F(note, Opt<Text>) F(route, RouteKind) F(done_bytes, std::int64_t) F(total_bytes, std::int64_t)                  \
  F(created_ms, std::int64_t) F(updated_ms, std::int64_t) F(finished_ms, Opt<std::int64_t>) F(live, bool)          \
  F(can_send_again, bool) F(from_guest, bool) F(album, Opt<Text>) F(album_only, bool)

#define KIVO_SCHEMA_RECORD_TransferDetails(F)                                                                        \
  F(view, TransferView) F(speed, Opt<double>) F(seconds_left, Opt<std::int64_t>) F(route, RouteKind)                 \
  F(route_changed_ms, Opt<std::int64_t>) F(raw_bytes, Opt<std::int64_t>) F(wire_bytes, Opt<std::int64_t>)            \
  F(saved_bytes, Opt<std::int64_t>) F(server_done_bytes, Opt<std::int64_t>) F(server_total_bytes, Opt<std::int64_t>) \
  F(held_until_ms, Opt<std::int64_t>) F(done_bytes, std::int64_t) F(parts_done, std::int64_t)                        \
  F(parts_total, std::int64_t) F(waiting_ms, Opt<std::int64_t>) F(moving_ms, Opt<std::int64_t>)                      \
  F(finishing_ms, Opt<std::int64_t>)

// Contacts.
#define KIVO_SCHEMA_RECORD_ContactView(F) \
  F(username, Text) F(online, bool) F(my_device, bool) F(status, ContactStatusKind) F(since_ms, std::int64_t)
#define KIVO_SCHEMA_RECORD_WaitingView(F) F(username, Text) F(since_ms, std::int64_t)
#define KIVO_SCHEMA_RECORD_ContactList(F) F(contacts, List<ContactView>) F(waiting, List<WaitingView>)
#define KIVO_SCHEMA_RECORD_AddContactResult(F) F(connected, bool) F(contact, Opt<ContactView>)

// This device: link, identity, recovery, usernames, the device description.
#define KIVO_SCHEMA_RECORD_LinkStatus(F)                                                             \
  F(state, LinkStateKind) F(relay, RelayStateKind) F(relay_detail, Opt<Text>) F(engine_running, bool) \
  F(engine_error, Opt<KivoError>)
// deadline: seconds since the epoch.
#define KIVO_SCHEMA_RECORD_PendingRecoveryView(F) F(username, Text) F(deadline, std::int64_t)
#define KIVO_SCHEMA_RECORD_IdentityStatus(F) \
  F(kind, IdentityKind) F(username, Opt<Text>) F(account, AccountStatusKind) F(pending_recovery, Opt<PendingRecoveryView>)
#define KIVO_SCHEMA_RECORD_RecoveryProgress(F) F(state, RecoveryState) F(username, Text)
#define KIVO_SCHEMA_RECORD_UsernameCheck(F) F(ok, bool) F(normalised, Opt<Text>) F(problem, Opt<UsernameProblem>)
#define KIVO_SCHEMA_RECORD_DeviceDescriptor(F) \
  F(platform, Text) F(stable_id, Text) F(model, Text) F(os_version, Text) F(name, Text)

// Albums, invites, guest receive.
#define KIVO_SCHEMA_RECORD_AlbumView(F) \
  F(id, Text) F(name, Text) F(owner, Text) F(members, List<Text>) F(pinned, bool) F(created_ms, std::int64_t)
#define KIVO_SCHEMA_RECORD_InviteView(F) F(id, Text) F(web_link, Opt<Text>) F(link, Text) F(expires_ms, std::int64_t)
#define KIVO_SCHEMA_RECORD_InviteSummaryView(F) F(id, Text) F(created_ms, std::int64_t) F(expires_ms, std::int64_t)
#define KIVO_SCHEMA_RECORD_InvitePreviewView(F) F(username, Text) F(connected, bool)
#define KIVO_SCHEMA_RECORD_GuestLinkView(F) F(url, Text) F(seconds_left, std::uint32_t)
#define KIVO_SCHEMA_RECORD_GuestFileView(F) F(name, Text) F(size, std::int64_t)
#define KIVO_SCHEMA_RECORD_GuestOfferView(F) \
  F(id, Text) F(name, Text) F(address, Text) F(files, List<GuestFileView>) F(total_bytes, std::int64_t)
#define KIVO_SCHEMA_RECORD_GuestStatusView(F) F(link, Opt<GuestLinkView>) F(offers, List<GuestOfferView>)

// The engine's configuration and what info reports.
#define KIVO_SCHEMA_RECORD_KivoConfig(F)                                                                     \
  F(server_url, Text) F(relay_url, Opt<Text>) F(service_domain, Opt<Text>) F(data_dir, Text) F(save_dir, Text) \
  F(build_label, Text) F(build_flag, bool) F(metered_prompt_bytes, Opt<std::int64_t>)
#define KIVO_SCHEMA_RECORD_EngineInfo(F) \
  F(reattached, bool) F(no_key_callbacks, bool) F(version, Text) F(build_label, Text)

// The event stream and its snapshot. Of an event's optional fields only the one its
// kind names is present: transferUpdated transfer; transferRemoved transfer_id;
// contactsChanged contacts; contactOnline, contactOffline and keyChanged username;
// linkChanged link; identityChanged and identityInvalidated identity; guestWaiting
// guest_offer; guestGone batch_id; albumUpdated album; albumRemoved album_id.
#define KIVO_SCHEMA_RECORD_AppEvent(F)                                                                   \
  F(kind, AppEventKind) F(seq, std::int64_t) F(transfer, Opt<TransferView>) F(transfer_id, Opt<Text>)     \
  F(contacts, Opt<ContactList>) F(username, Opt<Text>) F(link, Opt<LinkStatus>) F(identity, Opt<IdentityStatus>) \
  F(guest_offer, Opt<GuestOfferView>) F(batch_id, Opt<Text>) F(album, Opt<AlbumView>) F(album_id, Opt<Text>)
#define KIVO_SCHEMA_RECORD_AppSnapshot(F)                                                                   \
  F(seq, std::int64_t) F(identity, IdentityStatus) F(link, LinkStatus) F(contacts, ContactList)             \
  F(transfers, List<TransferView>) F(albums, List<AlbumView>) F(metered, bool)

// The key callbacks, in the order id 54 takes their ports: C(index, name, argument,
// answer). An invocation is [invocation, argument]; the UI answers the record through
// kivo_callback_answer.
#define KIVO_SCHEMA_CALLBACKS(C)          \
  C(0, device_key, bool, DeviceKeyAnswer) \
  C(1, sign, SignRequest, SignAnswer)     \
  C(2, wrap, Bytes, SecretAnswer)         \
  C(3, unwrap, Bytes, SecretAnswer)

// The record the event sink of id 14 gets, one message each.
#define KIVO_SCHEMA_EVENT AppEvent

// The function table: F(id, name, mode, result, arguments...), the handle first for
// the methods. The ids are those of kivo_ffi.h's KIVO_FN_*.
#define KIVO_SCHEMA_FUNCTIONS(F)                                                                \
  F(1, accept, Async, Nothing, Handle, Text)                                                    \
  F(2, accept_invite, Async, ContactView, Handle, Text)                                         \
  F(3, add_contact, Async, AddContactResult, Handle, Text)                                      \
  F(4, cancel, Async, Nothing, Handle, Text)                                                    \
  F(5, cancel_invite, Async, Nothing, Handle, Text)                                             \
  F(6, cancel_recovery, Async, RecoveryProgress, Handle)                                        \
  F(7, check_account_status, Async, IdentityStatus, Handle)                                     \
  F(8, clear_push_token, Async, Nothing, Handle)                                                \
  F(9, contacts, Async, ContactList, Handle)                                                    \
  F(10, create_album, Async, AlbumView, Handle, Text, List<Text>)                               \
  F(11, create_invite, Async, InviteView, Handle)                                               \
  F(12, decline, Async, Nothing, Handle, Text)                                                  \
  F(13, delete_history, Async, std::uint32_t, Handle, List<Text>)                               \
  F(14, events, Pool, Nothing, Handle, Port)                                                    \
  F(15, guest_allow, Async, Nothing, Handle, Text)                                              \
  F(16, guest_decline, Async, Nothing, Handle, Text)                                            \
  F(17, guest_start, Async, GuestLinkView, Handle)                                              \
  F(18, guest_status, Async, GuestStatusView, Handle)                                           \
  F(19, guest_stop, Async, Nothing, Handle)                                                     \
  F(20, identity_status, Async, IdentityStatus, Handle)                                         \
  F(21, info, Sync, EngineInfo, Handle)                                                         \
  F(22, invites, Async, List<InviteSummaryView>, Handle)                                        \
  F(23, leave_album, Async, Nothing, Handle, Text)                                              \
  F(24, login, Async, Nothing, Handle)                                                          \
  F(25, network_changed, Async, Nothing, Handle)                                                \
  F(26, pause, Async, Nothing, Handle, Text)                                                    \
  F(27, pause_all, Async, Nothing, Handle)                                                      \
  F(28, preview_invite, Async, InvitePreviewView, Handle, Text)                                 \
  F(29, recover_username, Async, IdentityStatus, Handle, Text, DeviceDescriptor)                \
  F(30, recovery_status, Async, RecoveryProgress, Handle)                                       \
  F(31, refresh_contacts, Async, ContactList, Handle)                                           \
  F(32, register, Async, IdentityStatus, Handle, Text, DeviceDescriptor)                        \
  F(33, remove_contact, Async, Nothing, Handle, Text)                                           \
  F(34, rename_album, Async, AlbumView, Handle, Text, Text)                                     \
  F(35, resume, Async, Nothing, Handle, Text)                                                   \
  F(36, resume_all, Async, Nothing, Handle)                                                     \
  F(37, retry, Async, Nothing, Handle, Text)                                                    \
  F(38, send, Async, Text, Handle, Text, List<Text>, List<Opt<Text>>, Opt<Text>, Opt<Text>)     \
  F(39, send_again, Async, Text, Handle, Text)                                                  \
  F(40, set_album_members, Async, AlbumView, Handle, Text, List<Text>)                          \
  F(41, set_album_pinned, Async, AlbumView, Handle, Text, bool)                                 \
  F(42, set_metered, Async, Nothing, Handle, bool)                                              \
  F(43, set_my_device, Async, Nothing, Handle, Text, bool)                                      \
  F(44, set_push_token, Async, Nothing, Handle, Text, Text)                                     \
  F(45, shutdown, Async, Nothing, Handle)                                                       \
  F(46, snapshot, Async, AppSnapshot, Handle)                                                   \
  F(47, transfer_details, Async, TransferDetails, Handle, Text)                                 \
  F(48, transfers, Async, List<TransferView>, Handle)                                           \
  F(49, wipe_identity, Async, IdentityStatus, Handle)                                           \
  F(50, contact_list_default, Pool, ContactList)                                                \
  F(51, device_descriptor_default, Pool, DeviceDescriptor)                                      \
  F(52, engine_version, Sync, Text)                                                             \
  F(53, init_app, Pool, Nothing)                                                                \
  F(54, init_engine_platform_keys, Async, Handle, KivoConfig, Port, Port, Port, Port)           \
  F(55, init_engine_software_keys, Async, Handle, KivoConfig)                                   \
  F(56, validate_username, Sync, UsernameCheck, Text)                                           \
  F(57, set_compression, Async, Nothing, Handle, bool)

inline constexpr int kFirstId = 1;
inline constexpr int kLastId = 57;

// ---- descriptors ----

template <class E>
struct EnumInfo;  // name; names, in wire order

template <class R>
struct RecordInfo;  // name; size; fields, a tuple of Field in wire order; field_descs

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumInfo<T>::names; };
template <class T>
concept Record = requires { RecordInfo<T>::fields; };

// One field of record R: its name and its member.
template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*member;
};

// A type as the description writes it: bool, u32, i64, f64, text, bytes, handle, port,
// nothing, optional<T>, list<T>, or a record's or enumeration's name.
struct TypeText {
  std::array<char, 64> chars{};
  std::size_t size = 0;
  constexpr void add(std::string_view s) {
    for (char c : s) chars[size++] = c;
  }
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

template <class T>
constexpr void add_type_text(TypeText& t) {
  if constexpr (std::is_same_v<T, bool>) {
    t.add("bool");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    t.add("u32");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    t.add("i64");
  } else if constexpr (std::is_same_v<T, double>) {
    t.add("f64");
  } else if constexpr (std::is_same_v<T, Text>) {
    t.add("text");
  } else if constexpr (std::is_same_v<T, Bytes>) {
    t.add("bytes");
  } else if constexpr (std::is_same_v<T, Handle>) {
    t.add("handle");
  } else if constexpr (std::is_same_v<T, Port>) {
    t.add("port");
  } else if constexpr (std::is_same_v<T, Nothing>) {
    t.add("nothing");
  } else if constexpr (is_opt<T>::value) {
    t.add("optional<");
    add_type_text<typename T::value_type>(t);
    t.add(">");
  } else if constexpr (is_list<T>::value) {
    t.add("list<");
    add_type_text<typename T::value_type>(t);
    t.add(">");
  } else if constexpr (Enumeration<T>) {
    t.add(EnumInfo<T>::name);
  } else {
    static_assert(Record<T>, "not a type of the API");
    t.add(RecordInfo<T>::name);
  }
}

template <class T>
constexpr TypeText make_type_text() {
  TypeText t;
  add_type_text<T>(t);
  return t;
}
template <class T>
inline constexpr TypeText type_text = make_type_text<T>();
template <class T>
constexpr std::string_view type_name() {
  return type_text<T>.view();
}
template <class... T>
inline constexpr std::array<std::string_view, sizeof...(T)> type_names{type_name<T>()...};

struct FieldDesc {
  std::string_view name;
  std::string_view type;
};

// ---- the types ----

#define KIVO_SCHEMA_ENUMERATOR(ID, NAME) ID,
#define KIVO_SCHEMA_ENUM_NAME(ID, NAME) std::string_view{NAME},
#define KIVO_SCHEMA_DEFINE_ENUM(E)                                             \
  enum class E : std::uint8_t { KIVO_SCHEMA_ENUM_##E(KIVO_SCHEMA_ENUMERATOR) }; \
  template <>                                                                  \
  struct EnumInfo<E> {                                                         \
    static constexpr std::string_view name = #E;                               \
    static constexpr std::array names{KIVO_SCHEMA_ENUM_##E(KIVO_SCHEMA_ENUM_NAME)}; \
  };
KIVO_SCHEMA_ENUMS(KIVO_SCHEMA_DEFINE_ENUM)
#undef KIVO_SCHEMA_DEFINE_ENUM
#undef KIVO_SCHEMA_ENUM_NAME
#undef KIVO_SCHEMA_ENUMERATOR

// The value's wire name ("peerPaused").
template <Enumeration E>
constexpr std::string_view enum_name(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}
// The value of a wire name, or none.
template <Enumeration E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < EnumInfo<E>::names.size(); ++i) {
    if (EnumInfo<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

#define KIVO_SCHEMA_MEMBER(N, ...) __VA_ARGS__ N{};
#define KIVO_SCHEMA_FIELD(N, ...) ::kivo::schema::Field<Self, __VA_ARGS__>{#N, &Self::N},
#define KIVO_SCHEMA_FIELD_DESC(N, ...) FieldDesc{#N, type_name<__VA_ARGS__>()},
#define KIVO_SCHEMA_DEFINE_RECORD(R)                                                        \
  struct R {                                                                                \
    KIVO_SCHEMA_RECORD_##R(KIVO_SCHEMA_MEMBER) bool operator==(const R&) const = default;   \
  };                                                                                        \
  template <>                                                                               \
  struct RecordInfo<R> {                                                                    \
    using Self = R;                                                                         \
    static constexpr std::string_view name = #R;                                            \
    static constexpr std::tuple fields{KIVO_SCHEMA_RECORD_##R(KIVO_SCHEMA_FIELD)};          \
    static constexpr std::size_t size = std::tuple_size_v<decltype(fields)>;                \
    static constexpr std::array<FieldDesc, size> field_descs{{KIVO_SCHEMA_RECORD_##R(KIVO_SCHEMA_FIELD_DESC)}}; \
  };
KIVO_SCHEMA_RECORDS(KIVO_SCHEMA_DEFINE_RECORD)
#undef KIVO_SCHEMA_DEFINE_RECORD
#undef KIVO_SCHEMA_FIELD_DESC
#undef KIVO_SCHEMA_FIELD
#undef KIVO_SCHEMA_MEMBER

// Calls f(field) for each field of R in wire order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordInfo<R>::fields);
}

// ---- callbacks and functions ----

template <std::size_t I>
struct Callback;  // name; Argument; Answer

#define KIVO_SCHEMA_DEFINE_CALLBACK(I, NAME, ARG, ANSWER) \
  template <>                                             \
  struct Callback<I> {                                    \
    static constexpr std::string_view name = #NAME;       \
    using Argument = ARG;                                 \
    using Answer = ANSWER;                                \
  };
KIVO_SCHEMA_CALLBACKS(KIVO_SCHEMA_DEFINE_CALLBACK)
#undef KIVO_SCHEMA_DEFINE_CALLBACK

using Event = KIVO_SCHEMA_EVENT;

template <int Id>
struct Fn {
  static constexpr bool exists = false;
};

// Fn<Id>: name, mode, Result, Args (a tuple, the handle first for the methods) and
// arg_types (as the description writes them).
#define KIVO_SCHEMA_DEFINE_FN(ID, NAME, MODE, RESULT, ...)                  \
  template <>                                                              \
  struct Fn<ID> {                                                          \
    static constexpr bool exists = true;                                   \
    static constexpr int id = ID;                                          \
    static constexpr std::string_view name = #NAME;                        \
    static constexpr Mode mode = Mode::MODE;                               \
    using Result = RESULT;                                                 \
    using Args = std::tuple<__VA_ARGS__>;                                  \
    static constexpr const auto& arg_types = type_names<__VA_ARGS__>;      \
  };
KIVO_SCHEMA_FUNCTIONS(KIVO_SCHEMA_DEFINE_FN)
#undef KIVO_SCHEMA_DEFINE_FN

// ---- the description and its hash ----

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
};
struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> values;
};
struct CallbackDesc {
  std::string_view name;
  std::string_view argument;
  std::string_view answer;
};
struct FunctionDesc {
  int id = 0;
  std::string_view name;
  Mode mode = Mode::Async;
  std::span<const std::string_view> args;
  std::string_view result;
};
struct Description {
  std::span<const EnumDesc> enums;
  std::span<const RecordDesc> records;
  std::span<const CallbackDesc> callbacks;
  std::string_view event;
  std::span<const FunctionDesc> functions;
};

#define KIVO_SCHEMA_ENUM_DESC(E) EnumDesc{#E, EnumInfo<E>::names},
#define KIVO_SCHEMA_RECORD_DESC(R) RecordDesc{#R, RecordInfo<R>::field_descs},
#define KIVO_SCHEMA_CALLBACK_DESC(I, NAME, ARG, ANSWER) CallbackDesc{#NAME, type_name<ARG>(), type_name<ANSWER>()},
#define KIVO_SCHEMA_FN_DESC(ID, NAME, MODE, RESULT, ...) \
  FunctionDesc{ID, #NAME, Mode::MODE, Fn<ID>::arg_types, type_name<RESULT>()},
inline constexpr EnumDesc kEnums[] = {KIVO_SCHEMA_ENUMS(KIVO_SCHEMA_ENUM_DESC)};
inline constexpr RecordDesc kRecords[] = {KIVO_SCHEMA_RECORDS(KIVO_SCHEMA_RECORD_DESC)};
inline constexpr CallbackDesc kCallbacks[] = {KIVO_SCHEMA_CALLBACKS(KIVO_SCHEMA_CALLBACK_DESC)};
inline constexpr FunctionDesc kFunctions[] = {KIVO_SCHEMA_FUNCTIONS(KIVO_SCHEMA_FN_DESC)};
#undef KIVO_SCHEMA_FN_DESC
#undef KIVO_SCHEMA_CALLBACK_DESC
#undef KIVO_SCHEMA_RECORD_DESC
#undef KIVO_SCHEMA_ENUM_DESC

inline constexpr Description description{kEnums, kRecords, kCallbacks, type_name<Event>(), kFunctions};

constexpr std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Sync: return "sync";
    case Mode::Pool: return "pool";
    case Mode::Async: return "async";
  }
  return "?";
}

// The canonical text, one line per item, given to out(std::string_view) piece by piece:
//   enum Phase: sending receiving ...
//   record KivoError: code KivoErrorCode, message text, retry_after optional<u32>
//   callback 0 device_key: bool -> DeviceKeyAnswer
//   events: AppEvent
//   fn 38 send async: handle, text, list<text>, ... -> text
template <class Out>
constexpr void render(const Description& d, Out&& out) {
  auto number = [&](std::size_t n) {
    char digits[20]{};
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    while (k) out(std::string_view(&digits[--k], 1));
  };
  out("kivo api\n");
  for (const auto& e : d.enums) {
    out("enum ");
    out(e.name);
    out(":");
    for (auto v : e.values) {
      out(" ");
      out(v);
    }
    out("\n");
  }
  for (const auto& r : d.records) {
    out("record ");
    out(r.name);
    out(":");
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      out(i ? ", " : " ");
      out(r.fields[i].name);
      out(" ");
      out(r.fields[i].type);
    }
    out("\n");
  }
  for (std::size_t i = 0; i < d.callbacks.size(); ++i) {
    out("callback ");
    number(i);
    out(" ");
    out(d.callbacks[i].name);
    out(": ");
    out(d.callbacks[i].argument);
    out(" -> ");
    out(d.callbacks[i].answer);
    out("\n");
  }
  out("events: ");
  out(d.event);
  out("\n");
  for (const auto& f : d.functions) {
    out("fn ");
    number(static_cast<std::size_t>(f.id));
    out(" ");
    out(f.name);
    out(" ");
    out(mode_name(f.mode));
    out(":");
    for (std::size_t i = 0; i < f.args.size(); ++i) {
      out(i ? ", " : " ");
      out(f.args[i]);
    }
    out(" -> ");
    out(f.result);
    out("\n");
  }
}

inline std::string render_text(const Description& d = description) {
  std::string s;
  render(d, [&](std::string_view piece) { s += piece; });
  return s;
}

// FNV-1a, 32 bit.
struct Fnv1a {
  std::uint32_t value = 2166136261u;
  constexpr void operator()(std::string_view s) {
    for (char c : s) {
      value ^= static_cast<std::uint8_t>(c);
      value *= 16777619u;
    }
  }
};

constexpr std::uint32_t hash_of(const Description& d) {
  Fnv1a h;
  render(d, h);
  return h.value;
}

// What kivo_content_hash returns.
inline constexpr std::uint32_t content_hash = hash_of(description);

// The ids run from kFirstId to kLastId without a gap, in order.
constexpr bool ids_in_order() {
  int next = kFirstId;
  for (const auto& f : kFunctions) {
    if (f.id != next++) return false;
  }
  return next == kLastId + 1;
}
static_assert(ids_in_order());
static_assert(EnumInfo<KivoErrorCode>::names.size() == 44);

}  // namespace kivo::schema
