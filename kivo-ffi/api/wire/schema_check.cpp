// The library's records, enumerations and function table against the schema the UI is
// built from (kivo_schema.hpp): this file does not compile when they differ in a name,
// an order, a type, a mode or an id.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kivo-ffi/api/wire/table.hpp"
#include "kivo_ffi.h"
#include "kivo_schema.hpp"

namespace kivo::ffi::wire {
namespace {

namespace s = kivo::schema;

// The schema's type for a type of the library.
template <class T>
struct Mirror {
  using type = T;  // bool, u32, i64, f64, text
};
// The mapping recurses through this alias, so a container is translated down to its leaves: an
// optional vector of a library record becomes an optional vector of the schema's record. A type
// with no specialization stays itself.
template <class T>
using mirror_t = typename Mirror<T>::type;
template <class T>
struct Mirror<std::optional<T>> {
  using type = std::optional<mirror_t<T>>;
};
template <class T>
struct Mirror<std::vector<T>> {
  using type = std::vector<mirror_t<T>>;
};
// ByteBuf and SecretBytes both become the schema's one byte type, so the mapping cannot be run
// backwards; the comparisons go from library to schema.
template <>
struct Mirror<ByteBuf> {
  using type = s::Bytes;
};
template <>
struct Mirror<SecretBytes> {
  using type = s::Bytes;
};
// A function's arguments form a tuple, so one is_same_v in same_fn() covers their number, order
// and types.
template <class... A>
struct Mirror<std::tuple<A...>> {
  using type = std::tuple<mirror_t<A>...>;
};
// Relies on both namespaces using the same identifier: a listed type without its counterpart in
// app stops the build here.
#define KIVO_MIRROR(T)    \
  template <>             \
  struct Mirror<app::T> { \
    using type = s::T;    \
  };
// These expansions have to stay above the checks: a specialization must be declared before the
// first use that would instantiate the general template for that type.
KIVO_SCHEMA_ENUMS(KIVO_MIRROR)
KIVO_SCHEMA_RECORDS(KIVO_MIRROR)
#undef KIVO_MIRROR

template <class C, class S>
constexpr bool same_enum() {
  // The empty tag picks the description by type alone, so no value of C is needed.
  constexpr auto core = describe_enum(std::type_identity<C>{});
  constexpr auto& names = s::EnumInfo<S>::names;
  // Equal counts are established first, so the loop cannot index past the shorter list. An
  // enumeration described with catch_all is refused whatever its names are.
  if (core.name != s::EnumInfo<S>::name || core.names.size() != names.size() || core.catch_all) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Position counts: the names a, b against b, a fail at index 0.
    if (core.names[i] != names[i]) return false;
  }
  return true;
}

template <class C, class S>
constexpr bool same_record() {
  constexpr auto core = describe_record(std::type_identity<C>{});
  using Info = s::RecordInfo<S>;
  // A missing or extra field shows in the count, before fields are compared in pairs.
  if (core.name != Info::name || decltype(core)::size != Info::size) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(core.fields).name == std::get<I>(Info::fields).name &&
             std::is_same_v<mirror_t<typename std::tuple_element_t<I, decltype(core.fields)>::value_type>,
                            typename std::tuple_element_t<I, std::remove_const_t<decltype(Info::fields)>>::value_type>) &&
            ...);
  }(std::make_index_sequence<Info::size>{});
}

// One assertion for each listed enumeration, with its name pasted into the message, so a failed
// build says which one differs.
#define KIVO_CHECK_ENUM(E) static_assert(same_enum<app::E, s::E>(), "enumeration " #E " differs from the schema");
KIVO_SCHEMA_ENUMS(KIVO_CHECK_ENUM)
#undef KIVO_CHECK_ENUM

#define KIVO_CHECK_RECORD(R) static_assert(same_record<app::R, s::R>(), "record " #R " differs from the schema");
KIVO_SCHEMA_RECORDS(KIVO_CHECK_RECORD)
#undef KIVO_CHECK_RECORD

// The table taken from the schema maps back onto it: every record and enumeration of a
// signature has its library type.
template <int Id>
constexpr bool same_fn() {
  using C = Fn<Id>;
  using S = s::Fn<Id>;
  // This has to be if constexpr: the library's Fn for an absent id has nothing but exists, so
  // naming its Result or Args would not compile.
  if constexpr (!C::exists || !S::exists) {
    // Absent on both sides counts as agreement, which is how the ids just outside the table pass.
    return C::exists == S::exists;
  } else {
    // Name and mode are copied from the schema in table.hpp, so what can differ here is a type
    // whose way through native_t and mirror_t does not end where it began.
    return C::name == S::name && C::mode == S::mode &&
           std::is_same_v<mirror_t<typename C::Result>, typename S::Result> &&
           std::is_same_v<mirror_t<typename C::Args>, typename S::Args>;
  }
}

// Expands to one same_fn() for each id in the sequence. A last id of 3 would give 0, 1, 2, 3 and
// 4.
template <int... Id>
constexpr bool every_fn(std::integer_sequence<int, Id...>) {
  return (same_fn<Id>() && ...);
}
// From one below the first id to one past the last: neither side has an id the other
// lacks.
static_assert(kFirstId == 1 && every_fn(std::make_integer_sequence<int, kLastId + 2>{}),
              "the function table differs from the schema");

// The callbacks' arguments and answers as the library's key ports use them.
static_assert(std::is_same_v<mirror_t<app::DeviceKeyAnswer>, s::Callback<0>::Answer> &&
              std::is_same_v<mirror_t<app::SignRequest>, s::Callback<1>::Argument> &&
              std::is_same_v<mirror_t<app::SignAnswer>, s::Callback<1>::Answer> &&
              std::is_same_v<mirror_t<SecretBytes>, s::Callback<2>::Argument> &&
              std::is_same_v<mirror_t<app::SecretAnswer>, s::Callback<2>::Answer> &&
              std::is_same_v<mirror_t<SecretBytes>, s::Callback<3>::Argument> &&
              std::is_same_v<mirror_t<app::SecretAnswer>, s::Callback<3>::Answer>);

// The ids of kivo_ffi.h.
struct HeaderId {
  int id;
  std::string_view name;
};
// Each row ties a macro of the C header to the name the schema must have at that id. Rows are
// looked up by id, so their order is free, but a function added to the schema needs a row here or
// the count comparison fails.
constexpr HeaderId kHeaderIds[] = {
    {KIVO_FN_ACCEPT, "accept"},
    {KIVO_FN_ACCEPT_INVITE, "accept_invite"},
    {KIVO_FN_ADD_CONTACT, "add_contact"},
    {KIVO_FN_CANCEL, "cancel"},
    {KIVO_FN_CANCEL_INVITE, "cancel_invite"},
    {KIVO_FN_CANCEL_RECOVERY, "cancel_recovery"},
    {KIVO_FN_CHECK_ACCOUNT_STATUS, "check_account_status"},
    {KIVO_FN_CLEAR_PUSH_TOKEN, "clear_push_token"},
    {KIVO_FN_CONTACTS, "contacts"},
    {KIVO_FN_CREATE_ALBUM, "create_album"},
    {KIVO_FN_CREATE_INVITE, "create_invite"},
    {KIVO_FN_DECLINE, "decline"},
    {KIVO_FN_DELETE_HISTORY, "delete_history"},
    {KIVO_FN_EVENTS, "events"},
    {KIVO_FN_GUEST_ALLOW, "guest_allow"},
    {KIVO_FN_GUEST_DECLINE, "guest_decline"},
    {KIVO_FN_GUEST_START, "guest_start"},
    {KIVO_FN_GUEST_STATUS, "guest_status"},
    {KIVO_FN_GUEST_STOP, "guest_stop"},
    {KIVO_FN_IDENTITY_STATUS, "identity_status"},
    {KIVO_FN_INFO, "info"},
    {KIVO_FN_INVITES, "invites"},
    {KIVO_FN_LEAVE_ALBUM, "leave_album"},
    {KIVO_FN_LOGIN, "login"},
    {KIVO_FN_NETWORK_CHANGED, "network_changed"},
    {KIVO_FN_PAUSE, "pause"},
    {KIVO_FN_PAUSE_ALL, "pause_all"},
    {KIVO_FN_PREVIEW_INVITE, "preview_invite"},
    {KIVO_FN_RECOVER_USERNAME, "recover_username"},
    {KIVO_FN_RECOVERY_STATUS, "recovery_status"},
    {KIVO_FN_REFRESH_CONTACTS, "refresh_contacts"},
    {KIVO_FN_REGISTER, "register"},
    {KIVO_FN_REMOVE_CONTACT, "remove_contact"},
    {KIVO_FN_RENAME_ALBUM, "rename_album"},
    {KIVO_FN_RESUME, "resume"},
    {KIVO_FN_RESUME_ALL, "resume_all"},
    {KIVO_FN_RETRY, "retry"},
    {KIVO_FN_SEND, "send"},
    {KIVO_FN_SEND_AGAIN, "send_again"},
    {KIVO_FN_SET_ALBUM_MEMBERS, "set_album_members"},
    {KIVO_FN_SET_ALBUM_PINNED, "set_album_pinned"},
    {KIVO_FN_SET_METERED, "set_metered"},
    {KIVO_FN_SET_MY_DEVICE, "set_my_device"},
    {KIVO_FN_SET_PUSH_TOKEN, "set_push_token"},
    {KIVO_FN_SHUTDOWN, "shutdown"},
    {KIVO_FN_SNAPSHOT, "snapshot"},
    {KIVO_FN_TRANSFER_DETAILS, "transfer_details"},
    {KIVO_FN_TRANSFERS, "transfers"},
    {KIVO_FN_WIPE_IDENTITY, "wipe_identity"},
    {KIVO_FN_CONTACT_LIST_DEFAULT, "contact_list_default"},
    {KIVO_FN_DEVICE_DESCRIPTOR_DEFAULT, "device_descriptor_default"},
    {KIVO_FN_ENGINE_VERSION, "engine_version"},
    {KIVO_FN_INIT_APP, "init_app"},
    {KIVO_FN_INIT_ENGINE_PLATFORM_KEYS, "init_engine_platform_keys"},
    {KIVO_FN_INIT_ENGINE_SOFTWARE_KEYS, "init_engine_software_keys"},
    {KIVO_FN_VALIDATE_USERNAME, "validate_username"},
    {KIVO_FN_SET_COMPRESSION, "set_compression"},
};

constexpr bool header_ids_agree() {
  if (std::size(kHeaderIds) != std::size(s::kFunctions)) return false;
  for (const auto& h : kHeaderIds) {
    // The functions are indexed by id less kFirstId, so with a first id of 1, id 5 is element 4.
    // The range tests run first, so an id below the first cannot become a negative index.
    if (h.id < s::kFirstId || h.id > s::kLastId || s::kFunctions[h.id - s::kFirstId].name != h.name) return false;
  }
  return true;
}
static_assert(header_ids_agree(), "a KIVO_FN_* id of kivo_ffi.h differs from the schema");

}  // namespace
}  // namespace kivo::ffi::wire
