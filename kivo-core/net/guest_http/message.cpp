/*
 * Turns the head Beast parsed into the plain strings and flags the service reads, and the
 * service's reply into a message ready to write. Both directions filter headers, but differently:
 * an incoming one that is repeated or not plain text counts as absent, while a malformed outgoing
 * one is dropped and the rest of the answer still goes out. No state is kept between calls.
 */
#include "kivo-core/net/guest_http/message.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kivo::net::guest_http {

namespace {

// RFC 9110 token characters.
bool valid_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // all_of holds for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// No control character but tab, and no DEL; bytes from 128 up pass.
bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, byte 0xc3 would be negative without this cast and fail the "c < 32"
    // test.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

void set_header(Answer& a, std::string_view name, std::string_view value) {
  if (valid_name(name) && valid_value(value)) a.set(name, value);
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The path of a request target: origin form up to the query; an absolute form's path
// after its authority; anything else ("*", an authority) as it is.
std::string target_path(std::string_view target) {
  // Cutting the query first keeps a "://" inside it from being taken for a scheme.
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    }
  }
  return target.empty() ? std::string("/") : std::string(target);
}

}  // namespace

std::optional<std::string> header_text(const http::fields& fields, std::string_view name) {
  auto [first, last] = fields.equal_range(name);
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view value = first->value();
  const bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c <= 126) || c == '\t';
  });
  if (!visible) return std::nullopt;
  return std::string(value);
}

RequestHead request_head(const http::request_header<>& request, const Endpoint& peer, const Endpoint& local) {
  RequestHead head;
  const std::string_view target = request.target();
  head.method = std::string(request.method_string());
  head.path = target_path(target);
  head.query = target.find('?') != std::string_view::npos;
  head.host = header_text(request, "host");
  head.origin = header_text(request, "origin");
  head.content_type = header_text(request, "content-type");
  head.auth = header_text(request, "x-kivo-auth");
  head.accept = header_text(request, "accept");
  // An absent or repeated header is an empty optional, which never equals "1".
  head.last = header_text(request, "x-kivo-last") == "1";
  head.peer = peer;
  head.local = local;
  return head;
}

Answer build_response(const Reply& reply) {
  Answer a;
  const unsigned status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  a.result(status);
  set_header(a, "content-type", reply.content_type);
  set_header(a, "cache-control", "no-store");
  set_header(a, "referrer-policy", "no-referrer");
  set_header(a, "x-content-type-options", "nosniff");
  set_header(a, "content-security-policy", kContentSecurityPolicy);
  // These must come after the fixed headers: set replaces, so the later call wins, also between
  // two reply headers of one name.
  for (const auto& [name, value] : reply.headers) set_header(a, name, value);

  const auto bytes = reply.bytes();
  // Marks the one buffer as the last; otherwise the serializer would ask for another.
  a.body().more = false;
  if (has_no_body(status)) {
    // Runs after the reply's headers, so a content-length among them is removed here and
    // overwritten in the other branch.
    a.content_length(boost::none);
    a.body().data = nullptr;
    a.body().size = 0;
  } else {
    a.content_length(bytes.size());
    // The serializer only reads through the pointer.
    a.body().data = bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
    a.body().size = bytes.size();
  }
  return a;
}

}  // namespace kivo::net::guest_http
