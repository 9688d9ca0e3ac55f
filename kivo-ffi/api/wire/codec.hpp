/*
 * Turns C++ values into the bridge's bytes and back by choosing a Wire specialisation from the
 * static type. encode, decode and decode_args set up one Writer or Reader and pass it down through
 * put and get; optionals, lists and records call these again for their parts, so the nesting of
 * the bytes follows the nesting of the types. The Reader is shared and moves forward, so parts
 * must be read in the order they were written. The first error ends the read and comes back as
 * text, and an array read in full is closed with leave().
 */
#pragma once
// The bridge's encoding of values: CBOR, records as arrays of their fields in wire
// order, an absent optional as null, an enumeration as its index (checked on reading),
// lists as arrays, bytes as byte strings, f64 as a 64-bit float. Writing is canonical
// and reading strict (kivo_cbor.hpp).

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kivo-core/util/secret_bytes.hpp"
#include "kivo-ffi/api/wire/reader.hpp"
#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo::ffi::wire {

using Writer = api_cbor::Writer;
using Bytes = std::vector<std::uint8_t>;

// There is no general definition, so a type without a specialisation below fails to compile when
// it is first written or read.
template <class T>
struct Wire;

template <class T>
void put(Writer& w, const T& v) {
  Wire<T>::write(w, v);
}

template <class T>
Decoded<T> get(Reader& r) {
  return Wire<T>::read(r);
}

inline void put_f64(Writer& w, double v) { w.float64(v); }

template <>
struct Wire<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Decoded<bool> read(Reader& r) { return r.boolean(); }
};

// bool is an integral type too, but it travels as true or false and not as a number, so it is kept
// out.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Wire<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_int(v);
    } else {
      w.unsigned_int(v);
    }
  }
  static Decoded<T> read(Reader& r) {
    if constexpr (std::is_signed_v<T>) {
      // The reader gets the limits of T, so the cast below cannot lose anything. For int32_t a
      // value of -2^40 comes back as an error.
      auto v = r.signed_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) return std::unexpected(v.error());
      return static_cast<T>(*v);
    } else {
      auto v = r.unsigned_int(std::numeric_limits<T>::max());
      if (!v) return std::unexpected(v.error());
      return static_cast<T>(*v);
    }
  }
};

template <>
struct Wire<double> {
  static void write(Writer& w, double v) { put_f64(w, v); }
  static Decoded<double> read(Reader& r) { return r.float64(); }
};

template <>
struct Wire<std::string> {
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static Decoded<std::string> read(Reader& r) { return r.text(); }
};

template <>
struct Wire<ByteBuf> {
  static void write(Writer& w, const ByteBuf& v) { w.bytes(v.data); }
  static Decoded<ByteBuf> read(Reader& r) {
    auto b = r.bytes();
    if (!b) return std::unexpected(b.error());
    return ByteBuf{std::move(*b)};
  }
};

template <>
struct Wire<SecretBytes> {
  static void write(Writer& w, const SecretBytes& v) { w.bytes(v.span()); }
  static Decoded<SecretBytes> read(Reader& r) {
    auto b = r.bytes();
    if (!b) return std::unexpected(b.error());
    return SecretBytes(std::move(*b));
  }
};

template <class T>
struct Wire<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      put(w, *v);
    } else {
      w.null();
    }
  }
  static Decoded<std::optional<T>> read(Reader& r) {
    // take_null() answers whether a null was there; if not, the same item is read as a T. An
    // optional inside an optional would not survive, since both kinds of absence are written as
    // one null.
    if (r.take_null()) return std::optional<T>{};
    auto v = get<T>(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct Wire<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& e : v) put(w, e);
  }
  static Decoded<std::vector<T>> read(Reader& r) {
    auto n = r.array();
    if (!n) return std::unexpected(n.error());
    std::vector<T> out;
    // The count comes from the input. The list grows as elements are really read, and no memory is
    // reserved here for the announced number.
    for (std::size_t i = 0; i < *n; ++i) {
      auto e = get<T>(r);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    r.leave();
    return out;
  }
};

template <codec::Enumeration E>
struct Wire<E> {
  static void write(Writer& w, E v) { w.unsigned_int(static_cast<std::uint64_t>(app::to_index(v))); }
  static Decoded<E> read(Reader& r) {
    constexpr auto n = describe_enum(std::type_identity<E>{}).names.size();
    // The limit keeps the cast to int32_t below from wrapping. from_index then refuses what has no
    // name: for UsernameProblem, with two values, index 2 gives "UsernameProblem index 2 is not
    // below 2".
    auto i = r.unsigned_int(std::numeric_limits<std::int32_t>::max());
    if (!i) return std::unexpected(i.error());
    auto e = app::from_index<E>(static_cast<std::int32_t>(*i));
    if (!e) {
      return std::unexpected(std::string(describe_enum(std::type_identity<E>{}).name) + " index " +
                             std::to_string(*i) + " is not below " + std::to_string(n));
    }
    return *e;
  }
};

template <codec::Record R>
struct Wire<R> {
  static constexpr auto desc = describe_record(std::type_identity<R>{});
  static constexpr std::size_t N = decltype(desc)::size;

  static void write(Writer& w, const R& v) {
    // The order of desc.fields is the wire order, as the fold runs from left to right. Moving a
    // field in the description changes the bytes.
    w.array(N);
    std::apply([&](const auto&... f) { (put(w, v.*(f.member)), ...); }, desc.fields);
  }
  static Decoded<R> read(Reader& r) {
    auto n = r.array();
    if (!n) return std::unexpected(n.error());
    // The number must match exactly, so a record with one field more or less is refused before any
    // field is read.
    if (*n != N) {
      return std::unexpected(std::string(desc.name) + " of " + std::to_string(*n) + " fields, not " +
                             std::to_string(N));
    }
    R out{};
    std::string err;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // A fold cannot be left early, so after a failure the remaining fields return at
                // once. Reading on would start in the middle of the bad field.
                if (!err.empty()) return;
                using T = typename std::decay_t<decltype(f)>::value_type;
                auto e = get<T>(r);
                if (!e) {
                  // Each level puts its own name in front, so an error deep inside reads as a
                  // path, such as "TransferDetails.view: TransferView.id: " and then the cause.
                  err = std::string(desc.name) + "." + std::string(f.name) + ": " + e.error();
                  return;
                }
                out.*(f.member) = std::move(*e);
              }(),
              ...);
        },
        desc.fields);
    if (!err.empty()) return std::unexpected(std::move(err));
    r.leave();
    return out;
  }
};

template <class T>
Bytes encode(const T& v) {
  Bytes out;
  Writer w(out);
  put(w, v);
  return out;
}

// One whole value: nothing may follow it.
template <class T>
Decoded<T> decode(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto v = get<T>(r);
  if (!v) return v;
  // A value that was read well is still refused if bytes are left over.
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return v;
}

// The arguments of a call: one array of exactly their number, nothing after it.
template <class... A>
Decoded<std::tuple<A...>> decode_args(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.array();
  if (!n) return std::unexpected(n.error());
  // A call without arguments is still an array, the empty one, and not an empty input.
  if (*n != sizeof...(A)) {
    return std::unexpected(std::to_string(*n) + " arguments, not " + std::to_string(sizeof...(A)));
  }
  std::tuple<A...> out;
  std::string err;
  std::size_t i = 0;
  std::apply(
      [&](auto&... a) {
        (
            [&] {
              // Counted before the check of err, and from 0, so the second argument is reported as
              // "argument 1".
              const std::size_t at = i++;
              if (!err.empty()) return;
              auto e = get<std::decay_t<decltype(a)>>(r);
              if (!e) {
                err = "argument " + std::to_string(at) + ": " + e.error();
                return;
              }
              a = std::move(*e);
            }(),
            ...);
      },
      out);
  if (!err.empty()) return std::unexpected(std::move(err));
  r.leave();
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return out;
}

}  // namespace kivo::ffi::wire
