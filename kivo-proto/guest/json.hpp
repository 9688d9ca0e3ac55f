#pragma once
// Guest records as JSON: compact text out (keys in declared order, absent optionals left
// out where the record says so), strict text in (one value with optional white space
// around it and nothing after it; unknown keys skipped, repeated or missing keys refused).

#include <string>
#include <string_view>

#include "kivo-proto/codec/record.hpp"

namespace kivo::guest::api {

using codec::ReadError;
using codec::Result;

template <codec::Record T>
std::string write_json(const T& record) {
  return codec::encode_json(record);
}

template <codec::Record T>
Result<T> read_json(std::string_view text) {
  return codec::decode_json<T>(text);
}

}  // namespace kivo::guest::api
