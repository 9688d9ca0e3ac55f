#pragma once
// The function table of the bridge: for each id its name, how it runs, its arguments
// after decoding (the engine handle first for the methods) and its result. The library
// dispatches on it and the fuzz target decodes every id's arguments through it, so the
// two cannot disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo-ffi/api/wire/codec.hpp"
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

namespace kivo::ffi::wire {

// An engine handle: an id in the library's handle table.
struct Handle {
  std::uint64_t id = 0;
  bool operator==(const Handle&) const = default;
};
// A port of the UI: a reply port, the event sink or a key callback.
struct Port {
  std::int64_t id = 0;
  bool operator==(const Port&) const = default;
};
// The result of a function that returns nothing: null on the wire.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

template <>
struct Wire<Handle> {
  static void write(Writer& w, Handle h) { w.unsigned_int(h.id); }
  static Decoded<Handle> read(Reader& r) {
    auto v = r.unsigned_int(UINT64_MAX);
    if (!v) return std::unexpected(v.error());
    return Handle{*v};
  }
};

template <>
struct Wire<Port> {
  static void write(Writer& w, Port p) { w.signed_int(p.id); }
  static Decoded<Port> read(Reader& r) {
    auto v = r.signed_int(INT64_MIN, INT64_MAX);
    if (!v) return std::unexpected(v.error());
    return Port{*v};
  }
};

template <>
struct Wire<Nothing> {
  static void write(Writer& w, Nothing) { w.null(); }
  static Decoded<Nothing> read(Reader& r) {
    auto n = r.take_null();
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::unexpected("a value where null was expected");
    return Nothing{};
  }
};

enum class Mode : std::uint8_t {
  Sync,   // answers from the calling thread
  Pool,   // runs on the bridge's worker threads
  Async,  // runs as a task on the core's runtime
};

inline constexpr int kFirstId = 1;
inline constexpr int kLastId = 57;

template <int Id>
struct Fn {
  static constexpr bool exists = false;
};

#define KIVO_FN(ID, NAME, MODE, RESULT, ...)                \
  template <>                                               \
  struct Fn<ID> {                                           \
    static constexpr bool exists = true;                    \
    static constexpr std::string_view name = #NAME;         \
    static constexpr Mode mode = Mode::MODE;                \
    using Result = RESULT;                                  \
    using Args = std::tuple<__VA_ARGS__>;                   \
  };

using Text = std::string;
using Texts = std::vector<std::string>;
using OptText = std::optional<std::string>;
namespace t = kivo::app;

KIVO_FN(1, accept, Async, Nothing, Handle, Text)
KIVO_FN(2, accept_invite, Async, t::ContactView, Handle, Text)
KIVO_FN(3, add_contact, Async, t::AddContactResult, Handle, Text)
KIVO_FN(4, cancel, Async, Nothing, Handle, Text)
KIVO_FN(5, cancel_invite, Async, Nothing, Handle, Text)
KIVO_FN(6, cancel_recovery, Async, t::RecoveryProgress, Handle)
KIVO_FN(7, check_account_status, Async, t::IdentityStatus, Handle)
KIVO_FN(8, clear_push_token, Async, Nothing, Handle)
KIVO_FN(9, contacts, Async, t::ContactList, Handle)
KIVO_FN(10, create_album, Async, t::AlbumView, Handle, Text, Texts)
KIVO_FN(11, create_invite, Async, t::InviteView, Handle)
KIVO_FN(12, decline, Async, Nothing, Handle, Text)
KIVO_FN(13, delete_history, Async, std::uint32_t, Handle, Texts)
KIVO_FN(14, events, Pool, Nothing, Handle, Port)
KIVO_FN(15, guest_allow, Async, Nothing, Handle, Text)
KIVO_FN(16, guest_decline, Async, Nothing, Handle, Text)
KIVO_FN(17, guest_start, Async, t::GuestLinkView, Handle)
KIVO_FN(18, guest_status, Async, t::GuestStatusView, Handle)
KIVO_FN(19, guest_stop, Async, Nothing, Handle)
KIVO_FN(20, identity_status, Async, t::IdentityStatus, Handle)
KIVO_FN(21, info, Sync, t::EngineInfo, Handle)
KIVO_FN(22, invites, Async, std::vector<t::InviteSummaryView>, Handle)
KIVO_FN(23, leave_album, Async, Nothing, Handle, Text)
KIVO_FN(24, login, Async, Nothing, Handle)
KIVO_FN(25, network_changed, Async, Nothing, Handle)
KIVO_FN(26, pause, Async, Nothing, Handle, Text)
KIVO_FN(27, pause_all, Async, Nothing, Handle)
KIVO_FN(28, preview_invite, Async, t::InvitePreviewView, Handle, Text)
KIVO_FN(29, recover_username, Async, t::IdentityStatus, Handle, Text, t::DeviceDescriptor)
KIVO_FN(30, recovery_status, Async, t::RecoveryProgress, Handle)
KIVO_FN(31, refresh_contacts, Async, t::ContactList, Handle)
KIVO_FN(32, register, Async, t::IdentityStatus, Handle, Text, t::DeviceDescriptor)
KIVO_FN(33, remove_contact, Async, Nothing, Handle, Text)
KIVO_FN(34, rename_album, Async, t::AlbumView, Handle, Text, Text)
KIVO_FN(35, resume, Async, Nothing, Handle, Text)
KIVO_FN(36, resume_all, Async, Nothing, Handle)
KIVO_FN(37, retry, Async, Nothing, Handle, Text)
KIVO_FN(38, send, Async, Text, Handle, Text, Texts, std::vector<OptText>, OptText, OptText)
KIVO_FN(39, send_again, Async, Text, Handle, Text)
KIVO_FN(40, set_album_members, Async, t::AlbumView, Handle, Text, Texts)
KIVO_FN(41, set_album_pinned, Async, t::AlbumView, Handle, Text, bool)
KIVO_FN(42, set_metered, Async, Nothing, Handle, bool)
KIVO_FN(43, set_my_device, Async, Nothing, Handle, Text, bool)
KIVO_FN(44, set_push_token, Async, Nothing, Handle, Text, Text)
KIVO_FN(45, shutdown, Async, Nothing, Handle)
KIVO_FN(46, snapshot, Async, t::AppSnapshot, Handle)
KIVO_FN(47, transfer_details, Async, t::TransferDetails, Handle, Text)
KIVO_FN(48, transfers, Async, std::vector<t::TransferView>, Handle)
KIVO_FN(49, wipe_identity, Async, t::IdentityStatus, Handle)
KIVO_FN(50, contact_list_default, Pool, t::ContactList)
KIVO_FN(51, device_descriptor_default, Pool, t::DeviceDescriptor)
KIVO_FN(52, engine_version, Sync, Text)
KIVO_FN(53, init_app, Pool, Nothing)
KIVO_FN(54, init_engine_platform_keys, Async, Handle, t::KivoConfig, Port, Port, Port, Port)
KIVO_FN(55, init_engine_software_keys, Async, Handle, t::KivoConfig)
KIVO_FN(56, validate_username, Sync, t::UsernameCheck, Text)
KIVO_FN(57, set_compression, Async, Nothing, Handle, bool)

#undef KIVO_FN

template <class Tuple>
struct ArgsOf;
template <class... A>
struct ArgsOf<std::tuple<A...>> {
  static Decoded<std::tuple<A...>> decode(std::span<const std::uint8_t> in) { return decode_args<A...>(in); }
};

template <int Id>
Decoded<typename Fn<Id>::Args> decode_call(std::span<const std::uint8_t> in) {
  return ArgsOf<typename Fn<Id>::Args>::decode(in);
}

// Calls f.template operator()<Id>() for the id's entry; false when there is none.
template <class F, int Id = kFirstId>
bool with_fn(int id, F&& f) {
  if constexpr (Id > kLastId) {
    (void)id;
    (void)f;
    return false;
  } else {
    if (id == Id) {
      f.template operator()<Id>();
      return true;
    }
    return with_fn<F, Id + 1>(id, std::forward<F>(f));
  }
}

// An answer: [0, value] or [1, KivoError], appended to `out`.
template <class R>
void put_ok(Bytes& out, const R& value) {
  Writer w(out);
  w.array(2);
  w.unsigned_int(0);
  put(w, value);
}
void put_error(Bytes& out, const app::KivoError& e);

template <class R>
Bytes encode_ok(const R& value) {
  Bytes out;
  out.reserve(256);
  put_ok(out, value);
  return out;
}
Bytes encode_error(const app::KivoError& e);

// What a key callback's port receives: [invocation, argument].
template <class A>
Bytes encode_invocation(std::uint64_t invocation, const A& argument) {
  Bytes out;
  Writer w(out);
  w.array(2);
  w.unsigned_int(invocation);
  put(w, argument);
  return out;
}

// The message that ends a stream of events: null.
inline constexpr std::uint8_t kStreamEnd = 0xf6;

// Decodes an answer as the UI does: the value, or the error.
template <class R>
Decoded<std::expected<R, app::KivoError>> decode_answer(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.array();
  if (!n) return std::unexpected(n.error());
  if (*n != 2) return std::unexpected("an answer of " + std::to_string(*n) + " elements");
  auto tag = r.unsigned_int(1);
  if (!tag) return std::unexpected(tag.error());
  std::expected<R, app::KivoError> out;
  if (*tag == 0) {
    auto v = get<R>(r);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
  } else {
    auto e = get<app::KivoError>(r);
    if (!e) return std::unexpected(e.error());
    out = std::unexpected(std::move(*e));
  }
  r.leave();
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return out;
}

}  // namespace kivo::ffi::wire
