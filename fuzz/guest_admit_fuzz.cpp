// A browser's request head and body at a guest link's two gates. The input is seven
// lines (method, path, host, origin, content type, x-kivo-auth, client address; an empty
// line is a header that is absent), a byte that moves the link's clock on by that many
// seconds, then the body.
//
// Admission must admit or give exactly the 410 refusal (the uncounted 404 for what a
// browser asks for on its own), admit only what is addressed to
// the listener from its network under the link's token, and keep its lock-out table
// within its cap however many addresses come. The keyed check must accept exactly the
// right tag for a counter that reads, and a request authenticated for a batch the link
// does not hold must get the signed 404. A counter must be taken only when it rises.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "kivo-core/guest/paths.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/clock.hpp"

namespace {

using namespace kivo;
using namespace kivo::guest;
namespace asio = boost::asio;

constexpr std::uint16_t kPort = 50123;
const std::string kListener = fmt::format("192.168.1.20:{}", kPort);

struct Link {
  asio::io_context io;  // never run: the gates do not wait
  // The link's clock: it moves only when the input says.
  std::shared_ptr<ManualMonoClock> clock = std::make_shared<ManualMonoClock>();
  std::shared_ptr<Shared> shared;
  std::string token;

  Link() {
    auto [etx, erx] = async::channel<engine::TransferEvent>();
    auto [ntx, nrx] = async::channel<GuestNotice>();
    GuestConfig cfg("owner", "/nonexistent", *GuestInterface::make(asio::ip::make_address_v4("192.168.1.20"), 16));
    GuestToken id;
    id.bytes.fill(0x11);
    GuestKey key;
    key.bytes.fill(0x22);
    Hooks hooks;
    hooks.mono_clock = clock;
    shared = std::make_shared<Shared>(SharedInit{std::move(cfg), id, key, std::move(etx), std::move(ntx),
                                                 io.get_executor(), io.get_executor(), std::move(hooks)});
    token = id.to_base64();
  }
};

Link& link() {
  static Link l;
  return l;
}

// The next line of the input, or what is left when no newline follows.
std::string_view next_line(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

std::optional<std::string> optional_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The counter rule written out on its own: one leading "+", digits, below 2^64.
std::optional<std::uint64_t> reference_counter(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The 410 refusal: {"error":"ended"} for the API or the ended page for a navigation, with
// nothing added but the page's policy and, from a locked-out address, "retry-after" with
// the seconds left.
bool is_refusal(const Reply& r, bool locked) {
  if (r.status != 410) return false;
  const auto b = r.bytes();
  const bool page = r.content_type.starts_with("text/html");
  if (!page && std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) != R"({"error":"ended"})") return false;
  for (const auto& [name, value] : r.headers) {
    if (name == "retry-after") {
      if (!locked || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
    } else if (!page || name != "content-security-policy") {
      return false;
    }
  }
  return true;
}

void check_admission(Link& l, const RequestHead& head) {
  const bool was_locked = l.shared->is_locked(head.peer.address());
  const auto refusal = l.shared->admit(head);
  if (l.shared->lockouts().size() > Lockouts::kCapacity) std::abort();
  if (refusal) {
    if (refusal->status == 404) {
      // What a browser asks for on its own, and only that, is the uncounted 404.
      const auto b = refusal->bytes();
      const bool automatic = (head.method == "GET" || head.method == "HEAD") && kivo::guest::is_automatic(head.path);
      if (!automatic || std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) != R"({"error":"not_found"})") {
        std::abort();
      }
      return;
    }
    if (!is_refusal(*refusal, l.shared->is_locked(head.peer.address()))) std::abort();
    return;
  }
  if (head.host != kListener || was_locked) std::abort();
  if (head.origin && *head.origin != "http://" + kListener) std::abort();
  if (!head.path.starts_with("/g/" + l.token)) std::abort();
  const auto peer = head.peer.address();
  if (!peer.is_v4() || (peer.to_v4().to_uint() >> 16) != 0xc0a8u) std::abort();
}

void check_auth(Link& l, const RequestHead& head, std::span<const std::uint8_t> body) {
  const GuestBatchId id{};
  const auto keys = BatchKeys::derive(l.shared->link_key, id);
  const auto given = Shared::check_auth(head, body, keys);

  std::optional<std::uint64_t> counter;
  std::string counter_text;
  if (head.auth) {
    const auto dot = head.auth->find('.');
    if (dot != std::string::npos) {
      counter_text = head.auth->substr(0, dot);
      counter = reference_counter(counter_text);
    }
  }
  if (given.ok && (!counter || given.counter != *counter)) std::abort();
  if (!counter) return;

  // The same counter text with the right tag passes, and a tag that passed was the right one.
  const std::string right = encode_base64(keys.request_tag(head.method, head.path, *counter, body).bytes);
  if (given.ok && head.auth->substr(counter_text.size() + 1) != right) std::abort();
  RequestHead repaired = head;
  repaired.auth = counter_text + "." + right;
  const auto fixed = Shared::check_auth(repaired, body, keys);
  if (!fixed.ok || fixed.counter != *counter) std::abort();

  // The link holds no batch: authenticated, the request learns so signed.
  const auto answer = l.shared->authenticate(repaired, body, id);
  const Reply* r = std::get_if<Reply>(&answer);
  if (r == nullptr || r->status != 404 || r->headers.size() != 1) std::abort();
  if (r->headers[0].second != encode_base64(keys.response_mac(*counter, r->bytes()).bytes)) std::abort();

  // A counter is taken only above the last one, which it then becomes.
  BatchInner inner;
  inner.last_counter = *counter / 2;
  Batch batch(Batch::Init{id, TransferId{}, "", asio::ip::address{}, {"f"}, {1}, 0, 16, l.shared->now()});
  const bool taken = l.shared->enter(batch, inner, *counter);
  if (taken != (*counter > *counter / 2) || inner.last_counter != (taken ? *counter : *counter / 2)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Link& l = link();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  RequestHead head;
  head.method = std::string(next_line(in));
  head.path = std::string(next_line(in));
  head.host = optional_text(next_line(in));
  head.origin = optional_text(next_line(in));
  head.content_type = optional_text(next_line(in));
  head.auth = optional_text(next_line(in));
  boost::system::error_code ec;
  const std::string peer(next_line(in));
  auto address = asio::ip::make_address(peer, ec);
  if (ec) address = asio::ip::make_address_v4(0xc0a80100u + static_cast<std::uint8_t>(peer.size()));
  head.peer = {address, 40000};
  head.local = {asio::ip::make_address("192.168.1.20"), kPort};
  if (!in.empty()) {
    l.clock->advance(std::chrono::seconds(static_cast<std::uint8_t>(in.front())));
    in.remove_prefix(1);
  }
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());

  check_admission(l, head);
  check_auth(l, head, body);
  return 0;
}
