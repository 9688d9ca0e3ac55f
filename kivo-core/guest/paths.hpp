#pragma once
// The request paths of a guest link: "/g/" and the link token, then what the request
// names below it. Segment names compare exactly; indexes are decimal digits with at
// most one leading "+"; anything else is Unmatched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-proto/guest/ids.hpp"

namespace kivo::guest {

struct SplitPath {
  std::string_view token;  // may be empty
  std::string_view rest;   // from the "/" after the token to the end; empty when none follows
  bool operator==(const SplitPath&) const = default;
};

// Whether a browser asks for the path on its own, without the page: "/favicon.ico",
// "/robots.txt", the touch icons and anything below "/.well-known/".
bool is_automatic(std::string_view path);

// None when the path does not begin with "/g/".
std::optional<SplitPath> split_path(std::string_view path);

struct GuestRoute {
  enum class Kind : std::uint8_t {
    Redirect,   // nothing below the token
    Page,       // /
    Styles,     // /guest.css
    Script,     // /guest.js
    Transport,  // /guest-transport.js
    Worker,     // /guest-worker.js
    Wasm,       // /guest.wasm
    Info,       // /info
    Batches,    // /batches
    BatchById,  // /batches/<id>
    Chunk,      // /batches/<id>/files/<file>/chunks/<chunk>
    Finish,     // /batches/<id>/files/<file>/finish
    Unmatched,  // anything else
  };
  Kind kind = Kind::Unmatched;
  GuestBatchId batch;       // BatchById, Chunk, Finish
  std::uint32_t file = 0;   // Chunk, Finish
  std::uint64_t chunk = 0;  // Chunk

  bool operator==(const GuestRoute&) const = default;
  std::string debug() const;  // "Chunk(GuestBatchId(…), 3, 7)"
};

std::string_view kind_name(GuestRoute::Kind kind);

GuestRoute route(std::string_view rest);

}  // namespace kivo::guest
