#pragma once
// The HTTP side of a guest request and answer: reading a request's head into a
// `RequestHead`, and making the HTTP answer of a `Reply` with the fixed security headers
// every answer carries.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "kivo-core/net/guest_http/service.hpp"

namespace kivo::net::guest_http {

namespace http = boost::beast::http;

// The answer as written: its body points into the reply, which must outlive it.
using Answer = http::response<http::buffer_body>;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; worker-src 'self' blob:; script-src 'self' 'wasm-unsafe-eval'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The server's own answers to a body it did not take.
inline constexpr std::string_view kTooLargeBody = R"({"error":"too_large"})";
inline constexpr std::string_view kEndedBody = R"({"error":"ended"})";

// The value of a header that occurs exactly once and holds only visible ASCII (32 to
// 126) and tab; none otherwise.
std::optional<std::string> header_text(const http::fields& fields, std::string_view name);

// The head of a request as the service sees it.
RequestHead request_head(const http::request_header<>& request, const Endpoint& peer, const Endpoint& local);

// The status (500 when outside 100..999), then "content-type", "cache-control",
// "referrer-policy", "x-content-type-options", "content-security-policy" and the reply's
// own headers, a header with an invalid name or a control character in its value left
// out; the body with its length (none for 1xx, 204 and 304, which have no body).
Answer build_response(const Reply& reply);

}  // namespace kivo::net::guest_http
