/*
 * Turns a request path into a typed route in two steps: split_path cuts off the prefix and the
 * token, then route cuts the rest at its slashes. The number of segments and their names select
 * the kind, and the batch id and indexes are parsed on the way, so a route that carries them holds
 * parsed values. The test for automatic requests stands apart and takes the whole path.
 */
#include "kivo-core/guest/paths.hpp"

#include <array>

#include <fmt/format.h>

#include "kivo-core/guest/decimal.hpp"

namespace kivo::guest {

namespace {

constexpr std::string_view kPrefix = "/g/";
// The longest route has seven segments; one more says the path is longer.
constexpr std::size_t kMaxSegments = 8;

std::optional<GuestBatchId> parse_batch(std::string_view s) {
  auto id = GuestBatchId::from_base64(s);
  if (!id) return std::nullopt;
  return *id;
}

// Fields a kind does not use keep their defaults, so that two routes of that kind compare equal.
GuestRoute of(GuestRoute::Kind kind, const GuestBatchId& batch = {}, std::uint32_t file = 0, std::uint64_t chunk = 0) {
  GuestRoute r;
  r.kind = kind;
  r.batch = batch;
  r.file = file;
  r.chunk = chunk;
  return r;
}

GuestRoute page(std::string_view name) {
  using K = GuestRoute::Kind;
  // The empty name is the page itself: a rest of "/" is cut into two empty segments.
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"", K::Page},
      {"guest.css", K::Styles},
      {"guest.js", K::Script},
      {"guest-transport.js", K::Transport},
      {"guest-worker.js", K::Worker},
      {"guest.wasm", K::Wasm},
      {"info", K::Info},
      {"batches", K::Batches},
  };
  for (const auto& [n, k] : kNames) {
    if (n == name) return of(k);
  }
  return of(K::Unmatched);
}

}  // namespace

bool is_automatic(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kExact = {"/favicon.ico", "/robots.txt", "/apple-touch-icon.png",
                                                             "/apple-touch-icon-precomposed.png"};
  for (const auto p : kExact) {
    if (path == p) return true;
  }
  return path.starts_with("/.well-known/");
}

std::optional<SplitPath> split_path(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  // "/g/abc" gives the token "abc" and an empty rest, which routes to Redirect; "/g/abc/" gives
  // the rest "/", which routes to Page.
  if (slash == std::string_view::npos) return SplitPath{path, {}};
  return SplitPath{path.substr(0, slash), path.substr(slash)};
}

GuestRoute route(std::string_view rest) {
  using K = GuestRoute::Kind;
  std::array<std::string_view, kMaxSegments> seg;
  std::size_t n = 0;
  for (;;) {
    const auto slash = rest.find('/');
    seg[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    // Eight segments are stored and a slash still follows: stopping here keeps the next write
    // inside the array.
    if (n == kMaxSegments) return of(K::Unmatched);
    rest.remove_prefix(slash + 1);
  }

  if (n == 1) return seg[0].empty() ? of(K::Redirect) : of(K::Unmatched);
  // The rest begins with a slash, so its first segment is empty and the names start at index 1.
  if (!seg[0].empty()) return of(K::Unmatched);
  if (n == 2) return page(seg[1]);
  if (seg[1] != "batches") return of(K::Unmatched);
  const auto batch = parse_batch(seg[2]);
  if (!batch) return of(K::Unmatched);
  if (n == 3) return of(K::BatchById, *batch);
  // "/batches/<id>/files/3/chunks/7" has seven segments counting the empty first one, with the
  // file at index 4 and the chunk at 6. The finish route has six.
  if ((n != 6 && n != 7) || seg[3] != "files") return of(K::Unmatched);
  const auto file = parse_decimal<std::uint32_t>(seg[4]);
  if (!file) return of(K::Unmatched);
  if (n == 6) {
    if (seg[5] != "finish") return of(K::Unmatched);
    return of(K::Finish, *batch, *file);
  }
  if (seg[5] != "chunks") return of(K::Unmatched);
  const auto chunk = parse_decimal<std::uint64_t>(seg[6]);
  if (!chunk) return of(K::Unmatched);
  return of(K::Chunk, *batch, *file, *chunk);
}

std::string_view kind_name(GuestRoute::Kind kind) {
  // Without a default label, a compiler that checks enum switches can point out a kind left out
  // here; the last return serves values outside the enum.
  switch (kind) {
    case GuestRoute::Kind::Redirect: return "Redirect";
    case GuestRoute::Kind::Page: return "Page";
    case GuestRoute::Kind::Styles: return "Styles";
    case GuestRoute::Kind::Script: return "Script";
    case GuestRoute::Kind::Transport: return "Transport";
    case GuestRoute::Kind::Worker: return "Worker";
    case GuestRoute::Kind::Wasm: return "Wasm";
    case GuestRoute::Kind::Info: return "Info";
    case GuestRoute::Kind::Batches: return "Batches";
    case GuestRoute::Kind::BatchById: return "BatchById";
    case GuestRoute::Kind::Chunk: return "Chunk";
    case GuestRoute::Kind::Finish: return "Finish";
    case GuestRoute::Kind::Unmatched: return "Unmatched";
  }
  return "Unmatched";
}

std::string GuestRoute::debug() const {
  switch (kind) {
    case Kind::BatchById: return fmt::format("BatchById({})", batch.debug());
    case Kind::Finish: return fmt::format("Finish({}, {})", batch.debug(), file);
    case Kind::Chunk: return fmt::format("Chunk({}, {}, {})", batch.debug(), file, chunk);
    default: return std::string(kind_name(kind));
  }
}

}  // namespace kivo::guest
