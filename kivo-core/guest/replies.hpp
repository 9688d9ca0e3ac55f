#pragma once
// The answers of a guest link that more than one gate gives: the unsigned "ended" and
// "auth" answers, and answers signed for the request they answer with "x-kivo-mac", the
// keyed check of the counter and the body under the batch's auth key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/guest/keys.hpp"
#include "kivo-core/net/guest_http/service.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/guest/error.hpp"
#include "kivo-proto/guest/json.hpp"

namespace kivo::guest {

using net::guest_http::Reply;
using net::guest_http::RequestHead;

inline constexpr std::string_view kMacHeader = "x-kivo-mac";

// 410 {"error":"ended"}: a link that is over, a request it does not know, or a refusal at
// admission. Unsigned.
Reply ended();
// Whether a request is a browser's navigation: a GET whose "accept" names text/html,
// without "x-kivo-auth".
bool is_navigation(const RequestHead& head);
// Why a request is answered as ended, for the words of the ended page: the link is over
// (its window passed) or was stopped by the person who shared it, the address does not
// name a link here, or the client's address is locked out for a while.
struct EndedWhy {
  enum class Kind { Over, Stopped, Mistyped, Locked };
  Kind kind = Kind::Over;
  std::string owner;               // Stopped: who stopped it; may be empty
  std::uint64_t wait_seconds = 0;  // Locked: until the lock ends, rounded up

  static EndedWhy mistyped() { return of(Kind::Mistyped); }
  static EndedWhy stopped(std::string owner) {
    EndedWhy w = of(Kind::Stopped);
    w.owner = std::move(owner);
    return w;
  }
  static EndedWhy locked(std::uint64_t wait_seconds) {
    EndedWhy w = of(Kind::Locked);
    w.wait_seconds = wait_seconds;
    return w;
  }

 private:
  static EndedWhy of(Kind kind) {
    EndedWhy w;
    w.kind = kind;
    return w;
  }
};
// `ended()` for API requests; for a navigation the same status with a small HTML page
// of its own that says why, styled by an inline sheet its policy allows. While locked
// out both carry "retry-after" with the seconds left, so that the page can say how long
// to wait.
Reply ended_for(const RequestHead& head, const EndedWhy& why = {});
// 404 {"error":"not_found"}, unsigned: what a browser asks for on its own.
Reply not_found();
// 403 {"error":"auth"}: the request's keyed check failed or its counter did not rise.
// Unsigned.
Reply auth_failed();
// A JSON answer with its "x-kivo-mac" for the request's counter.
Reply signed_reply(const BatchKeys& keys, std::uint64_t counter, std::uint16_t status, std::vector<std::uint8_t> body);
// {"error": kind} (with "next" when given) under the kind's status, signed.
Reply signed_error(const BatchKeys& keys, std::uint64_t counter, api::GuestErrorKind kind,
                   std::optional<std::uint64_t> next = std::nullopt);

// A record's compact JSON text as an answer body.
template <codec::Record T>
std::vector<std::uint8_t> json_body(const T& record) {
  const std::string text = api::write_json(record);
  return {text.begin(), text.end()};
}

// Whether a write failed for want of room: the kind says so, or the system's error is
// ENOSPC (28).
bool is_storage_full(const IoError& error);

}  // namespace kivo::guest
