#pragma once
// The guest receiver's errors towards the application object, with their texts.

#include <cstdint>
#include <string>

#include "kivo-core/util/io_error.hpp"

namespace kivo::guest {

struct GuestError {
  enum class Kind : std::uint8_t {
    InvalidInterface,  // "the interface address is not a private local-network address"
    Listen,            // "cannot listen: " + the I/O error's text
    NoSuchBatch,       // "no such batch"
    NotWaiting,        // "the batch is not waiting"
    NoSpace,           // "not enough free space"
    Ended,             // "the link has ended"
  };
  Kind kind = Kind::Ended;
  IoError io;  // why the link could not listen (Listen only)

  static GuestError of(Kind kind) { return {kind, {}}; }
  static GuestError listen(IoError io) { return {Kind::Listen, std::move(io)}; }
  bool operator==(const GuestError&) const = default;
};

std::string to_text(const GuestError& e);

}  // namespace kivo::guest
