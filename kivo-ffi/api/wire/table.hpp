#pragma once
// The function table of the bridge, taken from the schema (kivo_schema.hpp): for each id
// its name, how it runs, its arguments after decoding (the engine handle first for the
// methods) and its result in the library's types. The library dispatches on it and the
// fuzz target decodes every id's arguments through it, so the two cannot disagree.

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
#include "kivo_schema.hpp"

namespace kivo::ffi::wire {

// An engine handle, a port of the UI (a reply port, the event sink or a key callback) and
// the result of a function that returns nothing (null on the wire): the schema's own.
using Handle = kivo::schema::Handle;
using Port = kivo::schema::Port;
using Nothing = kivo::schema::Nothing;
using Mode = kivo::schema::Mode;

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
    if (!r.take_null()) return std::unexpected("a value where null was expected");
    return Nothing{};
  }
};

// The library's type for a type of the schema: its records and enumerations by name,
// the rest as they are.
template <class S>
struct Native {
  using type = S;  // bool, u32, i64, f64, text, handle, port, nothing
};
template <class S>
using native_t = typename Native<S>::type;
template <class S>
struct Native<std::optional<S>> {
  using type = std::optional<native_t<S>>;
};
template <class S>
struct Native<std::vector<S>> {
  using type = std::vector<native_t<S>>;
};
template <class... S>
struct Native<std::tuple<S...>> {
  using type = std::tuple<native_t<S>...>;
};
#define KIVO_NATIVE(T)              \
  template <>                       \
  struct Native<kivo::schema::T> {  \
    using type = app::T;            \
  };
KIVO_SCHEMA_ENUMS(KIVO_NATIVE)
KIVO_SCHEMA_RECORDS(KIVO_NATIVE)
#undef KIVO_NATIVE

inline constexpr int kFirstId = kivo::schema::kFirstId;
inline constexpr int kLastId = kivo::schema::kLastId;

// The function table of the schema in the library's types: name, mode, Result and Args
// (the handle first for the methods).
template <int Id>
struct Fn {
  static constexpr bool exists = false;
};
template <int Id>
  requires(kivo::schema::Fn<Id>::exists)
struct Fn<Id> {
  using Schema = kivo::schema::Fn<Id>;
  static constexpr bool exists = true;
  static constexpr std::string_view name = Schema::name;
  static constexpr Mode mode = Schema::mode;
  using Result = native_t<typename Schema::Result>;
  using Args = native_t<typename Schema::Args>;
};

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
