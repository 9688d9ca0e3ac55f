// A browser's bytes on a guest link: any request path must split and route without
// failing, and a route read from a path must come back from its own plain spelling; any
// POST batches body and any opened manifest must read to a record or an error, and a
// record read must write back and read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/guest/paths.hpp"
#include "kivo-proto/guest/records.hpp"

namespace {

using namespace kivo;
using guest::GuestRoute;
using K = GuestRoute::Kind;

// The plain spelling of a route below the token (no "+", no leading zeros).
std::string spelled(const GuestRoute& r) {
  const std::string b = "/batches/" + r.batch.to_base64();
  switch (r.kind) {
    case K::Redirect: return "";
    case K::Page: return "/";
    case K::Styles: return "/guest.css";
    case K::Script: return "/guest.js";
    case K::Transport: return "/guest-transport.js";
    case K::Worker: return "/guest-worker.js";
    case K::Wasm: return "/guest.wasm";
    case K::Info: return "/info";
    case K::Batches: return "/batches";
    case K::BatchById: return b;
    case K::Finish: return b + "/files/" + std::to_string(r.file) + "/finish";
    case K::Chunk: return b + "/files/" + std::to_string(r.file) + "/chunks/" + std::to_string(r.chunk);
    case K::Unmatched: return "/batches/x";
  }
  std::abort();
}

void check_route(std::string_view rest) {
  const GuestRoute r = guest::route(rest);
  if (r.kind == K::Unmatched) {
    if (!(r == GuestRoute{})) std::abort();
    return;
  }
  if (!(guest::route(spelled(r)) == r)) std::abort();
}

void check_path(std::string_view path) {
  const auto s = guest::split_path(path);
  if (!s) {
    if (path.starts_with("/g/")) std::abort();
    return;
  }
  if (s->token.find('/') != std::string_view::npos) std::abort();
  if (!s->rest.empty() && s->rest.front() != '/') std::abort();
  if ("/g/" + std::string(s->token) + std::string(s->rest) != path) std::abort();
  check_route(s->rest);
}

template <class T, class Read>
void check_reader(std::span<const std::uint8_t> in, Read read) {
  auto r = read(in);
  if (!r) return;
  const std::string text = guest::api::write_json(*r);
  auto again = guest::api::read_json<T>(text);
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_path(text);
  check_route(text);
  check_reader<guest::api::GuestBatchRequest>(in, guest::api::read_batch_request);
  check_reader<guest::api::GuestManifest>(in, guest::api::read_manifest);
  return 0;
}
