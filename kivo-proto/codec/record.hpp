#pragma once
// Records and enumerations described once, written and read by one set of rules:
// CBOR maps (or JSON objects) keyed by field name in declaration order, optionals as
// null, enumerations as snake_case text; readers take keys in any order, skip unknown
// keys, refuse repeated ones and settle absent fields in declaration order.
//
// A record type R is described by an ADL-visible function
//   constexpr auto describe_record(std::type_identity<R>)
//     { return codec::record("R", codec::field("a", &R::a), ...); }
// and an enumeration E (members numbered 0..N-1 in declaration order) by
//   constexpr auto describe_enum(std::type_identity<E>)
//     { return codec::enumeration<E>("E", names, catch_all); }
// Other value types specialise Codec<T>.

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivo-proto/codec/cbor_writer.hpp"
#include "kivo-proto/codec/error.hpp"
#include "kivo-proto/codec/json.hpp"
#include "kivo-proto/codec/source.hpp"

namespace kivo::codec {

template <class T>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- record description ----

template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*member;
  bool has_default = false;
  T (*make_default)() = nullptr;
  bool omit_json_if_none = false;

  bool required() const { return !is_optional<T>::value && !has_default; }
};

// A field that must be present (an std::optional member may be absent).
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// A field that takes T{} (or make()) when absent. Null is not absence: it is read as T.
template <class R, class T>
constexpr Field<R, T> field_or(std::string_view name, T R::*member, T (*make)() = nullptr) {
  return {name, member, true, make};
}

// An optional field that JSON leaves out, rather than writing null, when it has no value.
template <class R, class T>
constexpr Field<R, T> field_omit_json(std::string_view name, T R::*member) {
  static_assert(is_optional<T>::value);
  return {name, member, false, nullptr, true};
}

template <class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  std::string_view kind = "struct";  // with the name, the reader's expectation text
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr RecordDesc<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

// The payload of one variant of a tagged enumeration, named "Enum::Variant".
template <class... F>
constexpr RecordDesc<F...> variant_record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...), "struct variant"};
}

template <class T>
concept Record = requires { describe_record(std::type_identity<T>{}); };

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::string_view, N> names;
  std::optional<E> catch_all;
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, std::array<std::string_view, N> names,
                                     std::optional<E> catch_all = std::nullopt) {
  return {name, names, catch_all};
}

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { describe_enum(std::type_identity<T>{}); };

template <class E>
  requires Enumeration<E>
constexpr std::string_view enum_name(E e) {
  constexpr auto d = describe_enum(std::type_identity<E>{});
  return d.names[static_cast<std::size_t>(e)];
}

// Calls f(field) for the field at runtime index i.
template <class Tuple, class F, std::size_t... I>
Result<bool> visit_field_impl(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  Result<bool> out = false;
  (void)((I == i ? (out = f(std::get<I>(t)), true) : false) || ...);
  return out;
}

template <class... Fs, class F>
Result<bool> visit_field(const std::tuple<Fs...>& t, std::size_t i, F&& f) {
  return visit_field_impl(t, i, std::forward<F>(f), std::index_sequence_for<Fs...>{});
}

template <class... Fs, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(Fs)> field_names_impl(const std::tuple<Fs...>& t,
                                                                       std::index_sequence<I...>) {
  return {std::get<I>(t).name...};
}

// ---- comparison ----

// Field by field over the description, each field with its own ==: a record whose
// operator== calls this is equal to another exactly when every described field is.
template <Record R>
bool record_equal(const R& a, const R& b) {
  constexpr auto desc = describe_record(std::type_identity<R>{});
  return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); }, desc.fields);
}

// ---- generic record codec ----

template <Record R>
struct Codec<R> {
  static constexpr auto desc = describe_record(std::type_identity<R>{});
  static constexpr std::size_t N = decltype(desc)::size;
  static constexpr auto names = field_names_impl(desc.fields, std::make_index_sequence<N>{});

  static void write(cbor::Writer& w, const R& r) {
    w.map(N);
    std::apply(
        [&](const auto&... f) {
          ((w.text(f.name), Codec<typename std::decay_t<decltype(f)>::value_type>::write(w, r.*(f.member))), ...);
        },
        desc.fields);
  }

  static void write_json(json::Writer& w, const R& r) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using T = typename std::decay_t<decltype(f)>::value_type;
                if constexpr (is_optional<T>::value) {
                  if (f.omit_json_if_none && !(r.*(f.member))) return;
                }
                w.key(f.name);
                Codec<T>::write_json(w, r.*(f.member));
              }(),
              ...);
        },
        desc.fields);
    w.end_object();
  }

  static std::string expected() { return std::string(desc.kind) + " " + std::string(desc.name); }

  template <class Src>
  static Result<R> read(Src& src) {
    R out{};
    std::bitset<N> seen;
    const std::string exp = expected();
    auto shape = src.read_record(exp, [&](FieldKey key, auto& vs) -> Result<bool> {
      std::size_t idx = key.position;
      if (idx == kNoPosition) {
        for (std::size_t i = 0; i < N; ++i) {
          if (names[i] == key.name) {
            idx = i;
            break;
          }
        }
      }
      if (idx >= N) return false;
      if (seen[idx]) return duplicate_field(names[idx]);
      seen[idx] = true;
      return visit_field(desc.fields, idx, [&](const auto& f) -> Result<bool> {
        using T = typename std::decay_t<decltype(f)>::value_type;
        auto v = Codec<T>::read(vs);
        if (!v) return std::unexpected(v.error());
        out.*(f.member) = std::move(*v);
        return true;
      });
    });
    if (!shape) return std::unexpected(shape.error());
    if (shape->positional && shape->count > N) {
      return invalid_length(shape->count, exp + " with " + std::to_string(N) + " elements");
    }
    std::optional<ReadError> err;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t idx = i++;
                if (err || seen[idx]) return;
                if (f.has_default) {
                  if (f.make_default) out.*(f.member) = f.make_default();
                  return;
                }
                if (!f.required()) return;
                if (shape->positional) {
                  err = invalid_length(shape->count, exp + " with " + std::to_string(N) + " elements").error();
                } else {
                  err = missing_field(f.name).error();
                }
              }(),
              ...);
        },
        desc.fields);
    if (err) return std::unexpected(std::move(*err));
    return out;
  }
};

// ---- enumerations without data ----

template <Enumeration E>
struct Codec<E> {
  static constexpr auto desc = describe_enum(std::type_identity<E>{});

  static void write(cbor::Writer& w, E e) { w.text(desc.names[static_cast<std::size_t>(e)]); }
  static void write_json(json::Writer& w, E e) { w.text(desc.names[static_cast<std::size_t>(e)]); }

  static std::optional<E> from_name(std::string_view name) {
    for (std::size_t i = 0; i < desc.names.size(); ++i) {
      if (desc.names[i] == name) return static_cast<E>(i);
    }
    return desc.catch_all;
  }

  template <class Src>
  static Result<E> read(Src& src) {
    auto name = src.read_enum_name("enum " + std::string(desc.name));
    if (!name) return std::unexpected(name.error());
    if (auto e = from_name(*name)) return *e;
    return unknown_variant(*name, desc.names.data(), desc.names.size());
  }
};

// ---- scalars ----

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view kExpected = sizeof(T) == 1   ? "u8"
                                                : sizeof(T) == 2 ? "u16"
                                                : sizeof(T) == 4 ? "u32"
                                                                 : "u64";
  static void write(cbor::Writer& w, T v) { w.unsigned_int(v); }
  static void write_json(json::Writer& w, T v) { w.unsigned_int(v); }
  template <class Src>
  static Result<T> read(Src& src) {
    auto v = src.read_unsigned(std::numeric_limits<T>::max(), kExpected);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  }
};

template <>
struct Codec<std::int64_t> {
  static void write(cbor::Writer& w, std::int64_t v) { w.signed_int(v); }
  static void write_json(json::Writer& w, std::int64_t v) { w.signed_int(v); }
  template <class Src>
  static Result<std::int64_t> read(Src& src) {
    return src.read_signed("i64");
  }
};

template <>
struct Codec<bool> {
  static void write(cbor::Writer& w, bool v) { w.boolean(v); }
  static void write_json(json::Writer& w, bool v) { w.boolean(v); }
  template <class Src>
  static Result<bool> read(Src& src) {
    return src.read_bool();
  }
};

template <>
struct Codec<std::string> {
  static void write(cbor::Writer& w, const std::string& v) { w.text(v); }
  static void write_json(json::Writer& w, const std::string& v) { w.text(v); }
  template <class Src>
  static Result<std::string> read(Src& src) {
    return src.read_text();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(cbor::Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void write_json(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_json(w, *v);
    } else {
      w.null();
    }
  }
  template <class Src>
  static Result<std::optional<T>> read(Src& src) {
    auto n = src.take_null();
    if (!n) return std::unexpected(n.error());
    if (*n) return std::optional<T>{};
    auto v = Codec<T>::read(src);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static void write(cbor::Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& x : v) Codec<T>::write(w, x);
  }
  static void write_json(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write_json(w, x);
    w.end_array();
  }
  template <class Src>
  static Result<std::vector<T>> read(Src& src) {
    std::vector<T> out;
    auto r = src.read_seq("a sequence", [&](auto& es) -> Result<void> {
      auto v = Codec<T>::read(es);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }
};

// ---- entry points ----

template <class T>
cbor::Bytes encode_cbor(const T& v) {
  cbor::Bytes out;
  cbor::Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Reads one record from the start of the input; what follows it is not looked at.
template <class T>
Result<T> decode_cbor(std::span<const std::uint8_t> in) {
  cbor::Cursor c(in);
  DirectSource src(c);
  return Codec<T>::read(src);
}

template <class T>
Result<T> decode_held(const Value& v) {
  HeldSource src(v, false);
  return Codec<T>::read(src);
}

template <class T>
std::string encode_json(const T& v) {
  std::string out;
  json::Writer w(out);
  Codec<T>::write_json(w, v);
  return out;
}

template <class T>
Result<T> decode_json_value(const Value& v) {
  HeldSource src(v, true);
  return Codec<T>::read(src);
}

template <class T>
Result<T> decode_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return decode_json_value<T>(*v);
}

}  // namespace kivo::codec
