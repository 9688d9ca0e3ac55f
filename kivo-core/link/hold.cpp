/*
 * Server operations here follow one pattern: the request is packed into a closure over a
 * ServerClient and a session token, Shared::authed runs it, and the outcome is translated into the
 * engine's result type. The closure may run again after a new login, so it keeps its arguments
 * intact instead of moving them out. Downloads leave this path once opened: later body reads go
 * straight to the HoldDownload, so their errors pass through from_api, not from_link, and cause no
 * new login. Each of these coroutines first copies shared_ into its own frame, so the link's state
 * outlives a suspension even if the LinkHold is destroyed meanwhile.
 */
#include "kivo-core/link/hold.hpp"

#include <utility>

#include "kivo-core/link/client.hpp"
#include "kivo-core/link/internal/link_access.hpp"
#include "kivo-core/link/internal/shared.hpp"

namespace kivo::link {

using boost::asio::awaitable;
using engine::HoldError;
using engine::HoldResult;
using engine::PeerPresence;

namespace {

constexpr std::string_view kHoldsPath = "/v1/holds";
constexpr std::string_view kHoldPath = "/v1/holds/{hold_id}";
constexpr std::string_view kCompletePath = "/v1/holds/{hold_id}/complete";
constexpr std::string_view kDeliveredPath = "/v1/holds/{hold_id}/delivered";

std::string hold_path(std::string_view tmpl, const HoldId& hold) {
  return link::fill(tmpl, "hold_id", hold.to_base64());
}

// Shared ending of the operations whose link result already has the engine's value type; list and
// get_header build their value themselves. The void case needs its own branch because there is no
// value to move out.
template <class T>
HoldResult<T> mapped(LinkResult<T> r) {
  if (!r) return std::unexpected(from_link(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The streamed body of one ranged segment download.
class Download final : public engine::HoldBody {
 public:
  explicit Download(HoldDownload d) : d_(std::move(d)) {}

  awaitable<HoldResult<std::optional<engine::SharedBytes>>> chunk() override {
    auto piece = co_await d_.chunk();
    if (!piece) co_return std::unexpected(from_api(piece.error()));
    if (!*piece) co_return std::optional<engine::SharedBytes>();
    // The piece is a view into the download's single buffer, which the next chunk() overwrites, so
    // the bytes are copied into storage the caller can keep.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>((*piece)->begin(), (*piece)->end());
    co_return std::optional<engine::SharedBytes>(std::move(bytes));
  }

  // Straight from the connection into the caller's buffer.
  awaitable<HoldResult<std::size_t>> read_into(std::span<std::uint8_t> into) override {
    // For a non-empty buffer, 0 means the body has ended; an empty buffer also gives 0, without
    // reading anything.
    auto n = co_await d_.read_into(into);
    if (!n) co_return std::unexpected(from_api(n.error()));
    co_return *n;
  }

 private:
  HoldDownload d_;
};

}  // namespace

HoldError from_api(const ApiCallError& e) {
  using C = api::ApiErrorCode;
  // Code and status describe an answer of the server, so errors of another kind are settled before
  // either is looked at.
  if (e.kind != ApiCallError::Kind::Status) return HoldError::unreachable(e.text());
  // Must come before the switch: a 503 carrying the code NotFound gives unreachable here, where
  // the switch would report the hold as gone.
  if (e.code == C::RateLimited || e.code == C::Internal || e.status >= 500) return HoldError::unreachable(e.text());
  switch (e.code) {
    case C::Unauthorized: return HoldError::unreachable(e.text());
    case C::Forbidden: return HoldError::not_contact();
    case C::NotFound: return HoldError::gone();
    case C::Conflict: return HoldError::conflict(e.text());
    case C::QuotaExceeded: return HoldError::quota_exceeded();
    case C::Expired: return HoldError::expired();
    default: return HoldError::refused(e.text());
  }
}

HoldError from_link(const LinkError& e) {
  if (const auto* api = e.api()) return from_api(*api);
  return HoldError::unreachable(e.text());
}

std::string LinkHold::debug() const { return "LinkHold(" + shared_->config().server_url + ")"; }

// Offline is reported only while presence is live and the device has a certificate in the
// directory; a device with no presence entry then counts as Offline. Without either condition a
// missing entry proves nothing, so the answer is Unknown.
PeerPresence LinkHold::peer_presence(const DeviceKey& device) const {
  return shared_->with_directory([&](const DirState& d) {
    if (!d.cert_of(device)) return PeerPresence::Unknown;
    if (!d.presence_live()) return PeerPresence::Unknown;
    auto it = d.presence().find(device);
    return it != d.presence().end() && it->second.online ? PeerPresence::Online : PeerPresence::Offline;
  });
}

std::optional<DeviceCert> LinkHold::peer_cert(const DeviceKey& device) const {
  return shared_->with_directory([&](const DirState& d) { return d.cert_of(device); });
}

std::optional<HoldSecret> LinkHold::hold_secret() const {
  auto s = shared_->keys().hold_secret();
  if (!s) return std::nullopt;
  return std::move(*s);
}

awaitable<HoldResult<api::HoldStatus>> LinkHold::create(api::CreateHoldRequest request) {
  auto shared = shared_;
  // Not repeatable: a lost answer must not make a second hold.
  auto op = [&request](const ServerClient& c, const SessionToken& t) {
    // The request is captured by reference, which holds because it lives in this coroutine's frame
    // until authed has finished.
    return c.json<api::HoldStatus>(api::Method::Post, std::string(kHoldsPath), t, request, false);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<api::HoldStatus>> LinkHold::status(HoldId hold) {
  auto shared = shared_;
  auto op = [path = hold_path(kHoldPath, hold)](const ServerClient& c, const SessionToken& t) {
    return c.json<api::HoldStatus>(api::Method::Get, path, t, no_body, true);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<void>> LinkHold::put_header(HoldId hold, engine::SharedBytes bytes) {
  auto shared = shared_;
  // The closure shares ownership of the bytes, so a repeated upload sends the same buffer again.
  auto op = [hold, bytes](const ServerClient& c, const SessionToken& t) {
    return c.put_hold_object(t, hold, HoldObject::header(), bytes);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<void>> LinkHold::put_segment(HoldId hold, std::uint64_t index, engine::SharedBytes bytes) {
  auto shared = shared_;
  auto op = [hold, index, bytes](const ServerClient& c, const SessionToken& t) {
    return c.put_hold_object(t, hold, HoldObject::chunk_at(index), bytes);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<api::HoldStatus>> LinkHold::complete(HoldId hold) {
  auto shared = shared_;
  auto op = [path = hold_path(kCompletePath, hold)](const ServerClient& c, const SessionToken& t) {
    // Repeatable although it is a POST, unlike create: the path names an existing hold, so a
    // second request cannot open another one.
    return c.json<api::HoldStatus>(api::Method::Post, path, t, no_body, true);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<void>> LinkHold::cancel(HoldId hold) {
  auto shared = shared_;
  auto op = [path = hold_path(kHoldPath, hold)](const ServerClient& c, const SessionToken& t) {
    return c.no_content(api::Method::Delete, path, t, no_body, true);
  };
  co_return mapped(co_await shared->authed(op));
}

awaitable<HoldResult<std::vector<api::HoldStatus>>> LinkHold::list(engine::HoldRole role) {
  auto shared = shared_;
  auto op = [path = std::string(kHoldsPath) + "?role=" + std::string(engine::to_text(role))](const ServerClient& c,
                                                                                            const SessionToken& t) {
    return c.json<api::HoldList>(api::Method::Get, path, t, no_body, true);
  };
  auto listed = co_await shared->authed(op);
  if (!listed) co_return std::unexpected(from_link(listed.error()));
  co_return std::move(listed->holds);
}

awaitable<HoldResult<std::vector<std::uint8_t>>> LinkHold::get_header(HoldId hold, std::uint64_t limit) {
  auto shared = shared_;
  auto op = [hold](const ServerClient& c, const SessionToken& t) {
    // With neither a range nor an expected length given, nothing bounds the size at this point;
    // the loop below enforces the limit as pieces arrive.
    return c.open_hold_object(t, hold, HoldObject::header(), std::nullopt, std::nullopt);
  };
  auto opened = co_await shared->authed(op);
  if (!opened) co_return std::unexpected(from_link(opened.error()));
  HoldDownload download = std::move(*opened);
  std::vector<std::uint8_t> out;
  for (;;) {
    auto piece = co_await download.chunk();
    if (!piece) co_return std::unexpected(from_api(piece.error()));
    if (!*piece) break;
    const auto& bytes = **piece;
    // The first test keeps the unsigned subtraction from wrapping. With limit 100 and 60 bytes
    // collected, a piece of 40 passes (60 > 60 is false) and fills the limit exactly, while a
    // piece of 50 is refused (60 > 50).
    if (bytes.size() > limit || out.size() > limit - bytes.size()) {
      co_return std::unexpected(HoldError::refused(std::string(engine::kHeaderObjectTooLarge)));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  co_return out;
}

awaitable<HoldResult<std::unique_ptr<engine::HoldBody>>> LinkHold::get_segment(HoldId hold, std::uint64_t index,
                                                                               std::uint64_t start,
                                                                               std::uint64_t end) {
  auto shared = shared_;
  // The end is exclusive, and a reversed range counts as 0 instead of wrapping. The length is
  // checked against the one the server declares and also extends the download's deadline by one
  // second per 8 KiB: start 4096 and end 1052672 give 1048576 bytes, so 128 extra seconds.
  const std::uint64_t expected = end < start ? 0 : end - start;
  auto op = [hold, index, start, end, expected](const ServerClient& c, const SessionToken& t) {
    return c.open_hold_object(t, hold, HoldObject::chunk_at(index), ByteRange{start, end}, expected);
  };
  auto opened = co_await shared->authed(op);
  if (!opened) co_return std::unexpected(from_link(opened.error()));
  // Only the head of the answer has been read by now; the caller pulls the body through the
  // returned object, which owns the download.
  co_return std::unique_ptr<engine::HoldBody>(std::make_unique<Download>(std::move(*opened)));
}

awaitable<HoldResult<void>> LinkHold::delivered(HoldId hold, engine::SharedBytes receipt) {
  auto shared = shared_;
  api::HoldDeliveredRequest body;
  // A null receipt does not stop the request; it goes out with the receipt data as
  // default-constructed.
  if (receipt) body.receipt.data = *receipt;
  auto op = [path = hold_path(kDeliveredPath, hold), &body](const ServerClient& c, const SessionToken& t) {
    return c.no_content(api::Method::Post, path, t, body, true);
  };
  co_return mapped(co_await shared->authed(op));
}

std::shared_ptr<engine::HoldService> link_hold(const ServerLink& link) {
  return std::make_shared<LinkHold>(detail::shared_of(link));
}

}  // namespace kivo::link
