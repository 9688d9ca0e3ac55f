// The two gates before a guest request is answered: admission of every request, and the
// keyed check of requests about a batch with its rising counter.

#include <sodium/crypto_verify_16.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "kivo-core/guest/decimal.hpp"
#include "kivo-core/guest/paths.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::guest {

using engine::TransferEvent;
using engine::TransferState;

namespace {

using Kind = GuestRoute::Kind;

// The content type a request must carry: the upload routes only.
std::optional<std::string_view> required_type(std::string_view method, Kind kind) {
  if (method == "PUT" && kind == Kind::Chunk) return "application/octet-stream";
  if (method == "POST" && kind == Kind::Batches) return "application/json";
  if (method == "POST" && kind == Kind::Finish) return "application/octet-stream";
  return std::nullopt;
}

// The part before the first ";", without the white space around it, ignoring ASCII case.
bool type_is(const std::optional<std::string>& content_type, std::string_view wanted) {
  if (!content_type) return false;
  std::string_view t = *content_type;
  t = t.substr(0, t.find(';'));
  const auto first = t.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  t = t.substr(first, t.find_last_not_of(" \t") - first + 1);
  return boost::beast::iequals(t, wanted);
}

}  // namespace

std::optional<Reply> Shared::admit(const RequestHead& head) {
  const auto peer = head.peer.address();
  const auto refuse = [&](bool counted, EndedWhy why = {}) {
    log::debug("guest request refused");
    if (counted) lockouts_.record(peer, now());
    return std::optional<Reply>(ended_for(head, why));
  };
  const EndedWhy mistyped = EndedWhy::mistyped();

  const std::string listener = fmt::format("{}:{}", head.local.address().to_string(), head.local.port());
  if (head.host != listener) return refuse(true);
  if (head.origin && *head.origin != "http://" + listener) return refuse(true);
  // A path outside "/g/" is refused below, after the lock test.
  const auto split = split_path(head.path);
  const GuestRoute r = split ? route(split->rest) : GuestRoute{};
  if (const auto wanted = required_type(head.method, r.kind); wanted && !type_is(head.content_type, *wanted)) {
    return refuse(true);
  }
  if (!peer.is_v4()) return refuse(true);
  if (!config.interface.contains(peer.to_v4())) return refuse(true);
  // What a browser asks for on its own at every load is not the visitor's doing.
  if ((head.method == "GET" || head.method == "HEAD") && is_automatic(head.path)) return not_found();
  const Instant t = now();
  if (const auto ends = lockouts_.lock_ends(peer, t)) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*ends - t).count();
    const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
    return refuse(false, EndedWhy::locked(wait));
  }
  if (!split) return refuse(true, mistyped);
  const auto token = GuestBatchId::from_base64(split->token);
  if (!token || crypto_verify_16(token->data(), link_id.data()) != 0) return refuse(true, mistyped);
  if (is_over()) return refuse(false, ended_why());
  return std::nullopt;
}

bool Shared::is_locked(const boost::asio::ip::address& ip) const { return lockouts_.is_locked(ip, now()); }

Shared::AuthCheck Shared::check_auth(const RequestHead& head, std::span<const std::uint8_t> body,
                                     const BatchKeys& keys) {
  return check_auth_hashed(head, blake3::hash(body), keys);
}

Shared::AuthCheck Shared::check_auth_hashed(const RequestHead& head, const Hash& body_hash, const BatchKeys& keys) {
  if (!head.auth) return {};
  const std::string_view text = *head.auth;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return {};
  const auto counter = parse_decimal<std::uint64_t>(text.substr(0, dot));
  if (!counter) return {};
  const auto tag = decode_base64(text.substr(dot + 1));
  if (!tag) return {};
  if (!keys.verify_request_hashed(head.method, head.path, *counter, body_hash, *tag)) return {};
  return {true, *counter};
}

std::variant<Shared::Authenticated, Reply> Shared::authenticate(const RequestHead& head,
                                                                std::span<const std::uint8_t> body,
                                                                const GuestBatchId& id,
                                                                const std::optional<Hash>& body_hash) const {
  BatchKeys keys = BatchKeys::derive(link_key, id);
  const AuthCheck check = body_hash ? check_auth_hashed(head, *body_hash, keys) : check_auth(head, body, keys);
  if (!check.ok) return auth_failed();
  auto batch = find(id);
  if (!batch) return signed_error(keys, check.counter, api::GuestErrorKind::NotFound);
  return Authenticated{std::move(batch), std::move(keys), check.counter};
}

bool Shared::enter(const Batch& batch, BatchInner& inner, std::uint64_t counter) {
  if (inner.last_counter && counter <= *inner.last_counter) return false;
  inner.last_counter = counter;
  inner.heard = now();
  if (inner.stalled && inner.allowed && !inner.done && inner.state == GuestBatchState::Allowed) {
    inner.stalled = false;
    emit(TransferEvent{TransferEvent::State{batch.transfer_id, TransferState::receiving()}});
  }
  return true;
}

}  // namespace kivo::guest
