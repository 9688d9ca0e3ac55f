#pragma once
// The UI's codec of the C API, made from the schema (kivo_schema.hpp): any schema type
// to bytes and back, the arguments of a call, its answer, a key callback's invocation and
// the event stream's messages. Decoding never throws: a value, or why the bytes are not
// one.
//
//   auto args = wire::encode_call<KIVO_FN_SEND>(handle, peer, paths, names, note, album);
//   auto answer = wire::decode_answer<KIVO_FN_SNAPSHOT>(message);
//   if (!answer) ...                  // the bytes are not an answer: answer.error()
//   else if (!*answer) ...            // the core's KivoError: answer->error()
//   else use(**answer);               // the schema::AppSnapshot

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/engine/wire/cbor.hpp"
#include "kivo_schema.hpp"

namespace kivo::ui::wire {

namespace schema = kivo::schema;

template <class T>
struct Codec;

template <class T>
void put(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
Decoded<T> get(Reader& r) {
  return Codec<T>::read(r);
}

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Decoded<bool> read(Reader& r) { return r.boolean(); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_int(v);
    } else {
      w.unsigned_int(v);
    }
  }
  static Decoded<T> read(Reader& r) {
    if constexpr (std::is_signed_v<T>) {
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
struct Codec<double> {
  static void write(Writer& w, double v) { w.float64(v); }
  static Decoded<double> read(Reader& r) { return r.float64(); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static Decoded<std::string> read(Reader& r) { return r.text(); }
};

template <>
struct Codec<Bytes> {
  static void write(Writer& w, const Bytes& v) { w.bytes(v); }
  static Decoded<Bytes> read(Reader& r) { return r.bytes(); }
};

template <>
struct Codec<schema::Handle> {
  static void write(Writer& w, schema::Handle h) { w.unsigned_int(h.id); }
  static Decoded<schema::Handle> read(Reader& r) {
    auto v = r.unsigned_int(std::numeric_limits<std::uint64_t>::max());
    if (!v) return std::unexpected(v.error());
    return schema::Handle{*v};
  }
};

template <>
struct Codec<schema::Port> {
  static void write(Writer& w, schema::Port p) { w.signed_int(p.id); }
  static Decoded<schema::Port> read(Reader& r) {
    auto v = r.signed_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!v) return std::unexpected(v.error());
    return schema::Port{*v};
  }
};

template <>
struct Codec<schema::Nothing> {
  static void write(Writer& w, schema::Nothing) { w.null(); }
  static Decoded<schema::Nothing> read(Reader& r) {
    if (!r.take_null()) return std::unexpected("a value where null was expected");
    return schema::Nothing{};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      put(w, *v);
    } else {
      w.null();
    }
  }
  static Decoded<std::optional<T>> read(Reader& r) {
    if (r.take_null()) return std::optional<T>{};
    auto v = get<T>(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& e : v) put(w, e);
  }
  static Decoded<std::vector<T>> read(Reader& r) {
    auto n = r.array();
    if (!n) return std::unexpected(n.error());
    std::vector<T> out;
    for (std::size_t i = 0; i < *n; ++i) {
      auto e = get<T>(r);
      if (!e) return std::unexpected("[" + std::to_string(i) + "]: " + e.error());
      out.push_back(std::move(*e));
    }
    r.leave();
    return out;
  }
};

// An enumeration: the index of its value, below the schema's count.
template <schema::Enumeration E>
struct Codec<E> {
  static constexpr std::size_t kCount = schema::EnumInfo<E>::names.size();
  static void write(Writer& w, E v) { w.unsigned_int(static_cast<std::uint64_t>(v)); }
  static Decoded<E> read(Reader& r) {
    auto i = r.unsigned_int(std::numeric_limits<std::int32_t>::max());
    if (!i) return std::unexpected(i.error());
    if (*i >= kCount) {
      return std::unexpected(std::string(schema::EnumInfo<E>::name) + " index " + std::to_string(*i) +
                             " is not below " + std::to_string(kCount));
    }
    return static_cast<E>(*i);
  }
};

// A record: the array of its fields in wire order, exactly as many as the schema has.
template <schema::Record R>
struct Codec<R> {
  using Info = schema::RecordInfo<R>;
  static void write(Writer& w, const R& v) {
    w.array(Info::size);
    schema::for_each_field<R>([&](const auto& f) { put(w, v.*(f.member)); });
  }
  static Decoded<R> read(Reader& r) {
    auto n = r.array();
    if (!n) return std::unexpected(n.error());
    if (*n != Info::size) {
      return std::unexpected(std::string(Info::name) + " of " + std::to_string(*n) + " fields, not " +
                             std::to_string(Info::size));
    }
    R out{};
    std::string err;
    schema::for_each_field<R>([&](const auto& f) {
      if (!err.empty()) return;
      using T = typename std::decay_t<decltype(f)>::value_type;
      auto e = get<T>(r);
      if (!e) {
        err = std::string(Info::name) + "." + std::string(f.name) + ": " + e.error();
        return;
      }
      out.*(f.member) = std::move(*e);
    });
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
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

// ---- calls ----

// The arguments of a call: one array of them in order.
template <class... A>
Bytes encode_args(const std::tuple<A...>& args) {
  Bytes out;
  Writer w(out);
  w.array(sizeof...(A));
  std::apply([&](const auto&... a) { (put(w, a), ...); }, args);
  return out;
}

// The argument buffer of function Id (schema::Fn<Id>::Args, the handle first for the
// methods); each argument converts to its schema type ("x" to text, ...).
template <int Id, class... A>
  requires(schema::Fn<Id>::exists)
Bytes encode_call(A&&... args) {
  return encode_args(typename schema::Fn<Id>::Args(std::forward<A>(args)...));
}

// ---- answers ----

// The value of a call, or the core's error.
template <class R>
using Answer = std::expected<R, schema::KivoError>;

// [0, value] or [1, KivoError].
template <class R>
Decoded<Answer<R>> decode_answer(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.array();
  if (!n) return std::unexpected(n.error());
  if (*n != 2) return std::unexpected("an answer of " + std::to_string(*n) + " elements");
  auto tag = r.unsigned_int(1);
  if (!tag) return std::unexpected(tag.error());
  Answer<R> out;
  if (*tag == 0) {
    auto v = get<R>(r);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
  } else {
    auto e = get<schema::KivoError>(r);
    if (!e) return std::unexpected(e.error());
    out = std::unexpected(std::move(*e));
  }
  r.leave();
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

// The answer of function Id.
template <int Id>
  requires(schema::Fn<Id>::exists)
Decoded<Answer<typename schema::Fn<Id>::Result>> decode_answer(std::span<const std::uint8_t> in) {
  return decode_answer<typename schema::Fn<Id>::Result>(in);
}

template <class R>
Bytes encode_answer(const Answer<R>& a) {
  Bytes out;
  Writer w(out);
  w.array(2);
  if (a) {
    w.unsigned_int(0);
    put(w, *a);
  } else {
    w.unsigned_int(1);
    put(w, a.error());
  }
  return out;
}

// ---- key callbacks ----

// What a key callback's port receives: the invocation to answer and the argument.
template <class A>
struct Invocation {
  std::uint64_t id = 0;
  A argument{};
  bool operator==(const Invocation&) const = default;
};

template <class A>
Decoded<Invocation<A>> decode_invocation(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.array();
  if (!n) return std::unexpected(n.error());
  if (*n != 2) return std::unexpected("an invocation of " + std::to_string(*n) + " elements");
  auto id = r.unsigned_int(std::numeric_limits<std::uint64_t>::max());
  if (!id) return std::unexpected(id.error());
  auto arg = get<A>(r);
  if (!arg) return std::unexpected(arg.error());
  r.leave();
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return Invocation<A>{*id, std::move(*arg)};
}

// The invocation of callback I (schema::Callback<I>: 0 device_key, 1 sign, 2 wrap,
// 3 unwrap); its answer is encode(schema::Callback<I>::Answer{...}), handed to
// kivo_callback_answer with the invocation's id.
template <std::size_t I>
Decoded<Invocation<typename schema::Callback<I>::Argument>> decode_invocation(std::span<const std::uint8_t> in) {
  return decode_invocation<typename schema::Callback<I>::Argument>(in);
}

template <class A>
Bytes encode_invocation(const Invocation<A>& v) {
  Bytes out;
  Writer w(out);
  w.array(2);
  w.unsigned_int(v.id);
  put(w, v.argument);
  return out;
}

// ---- the event stream ----

// The message that ends the stream of id 14: null.
inline constexpr std::uint8_t kStreamEnd = 0xf6;

inline bool is_stream_end(std::span<const std::uint8_t> in) { return in.size() == 1 && in[0] == kStreamEnd; }

// One message of the event sink: an event, or none when the stream has ended.
inline Decoded<std::optional<schema::Event>> decode_event(std::span<const std::uint8_t> in) {
  if (is_stream_end(in)) return std::optional<schema::Event>{};
  auto e = decode<schema::Event>(in);
  if (!e) return std::unexpected(e.error());
  return std::optional<schema::Event>(std::move(*e));
}

}  // namespace kivo::ui::wire
