#pragma once
// The enumerations of the API records: the schema's (kivo_schema.hpp), as are the records
// that need nothing of their own (the others keep their own type: secret bytes wiped and
// printed redacted, a link's token left out of debug text, a default error code). Each
// enumeration crosses to the UI as the index of its value in wire order; the names in the
// descriptions are the ones the UI knows them by. from_index refuses an index outside the
// listed range.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kivo-proto/codec/record.hpp"
#include "kivo_schema.hpp"

namespace kivo::schema {

// The schema's enumerations and records as the core's codec, equality and debug text
// describe them.
template <Enumeration E>
constexpr auto describe_enum(std::type_identity<E>) {
  return codec::enumeration<E>(EnumInfo<E>::name, EnumInfo<E>::names);
}
template <Record R>
constexpr auto describe_record(std::type_identity<R>) {
  return std::apply([](const auto&... f) { return codec::record(RecordInfo<R>::name, codec::field(f.name, f.member)...); },
                    RecordInfo<R>::fields);
}

}  // namespace kivo::schema

namespace kivo::app {

template <codec::Enumeration E>
constexpr std::int32_t to_index(E e) {
  return static_cast<std::int32_t>(e);
}

template <codec::Enumeration E>
constexpr std::optional<E> from_index(std::int32_t i) {
  constexpr auto n = describe_enum(std::type_identity<E>{}).names.size();
  if (i < 0 || static_cast<std::size_t>(i) >= n) return std::nullopt;
  return static_cast<E>(i);
}

// The value's name as the UI knows it ("peerPaused").
template <codec::Enumeration E>
constexpr std::string_view api_name(E e) {
  return codec::enum_name(e);
}

// The enumerations of the records are the schema's, described there once.
using schema::AccountStatusKind;
using schema::ContactStatusKind;
using schema::IdentityKind;
using schema::LinkStateKind;
using schema::PauseKind;
using schema::Phase;
using schema::RecoveryState;
using schema::RelayStateKind;
using schema::RouteKind;
using schema::TransferDirection;
using schema::UsernameProblem;

}  // namespace kivo::app
