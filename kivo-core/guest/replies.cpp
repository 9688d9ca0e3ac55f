/*
 * Builds the answers that several stages of a guest link share: plain JSON errors, signed JSON
 * answers and the HTML page for a link that cannot be used. JSON errors all start in `error_body`;
 * the signed ones then pass through `signed_reply`, which adds the keyed check over counter and
 * body. For an ended link `ended_for` starts from the JSON answer and swaps in HTML only when the
 * request looks like a browser opening the address. The fixed part of that page and its policy are
 * built once and reused, and the words are filled in for each request.
 */
#include "kivo-core/guest/replies.hpp"

#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "kivo-core/guest/page.hpp"
#include "kivo-proto/guest/json.hpp"

namespace kivo::guest {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> error_body(api::GuestErrorKind kind, std::optional<std::uint64_t> next = std::nullopt) {
  return bytes_of(api::write_json(api::GuestError{kind, next}));
}

// The ended page: the guest page's own sheet inline and its ended screen, with the words
// for why.
struct EndedPage {
  // Ends just after the opening main tag; `ended_for` appends the section and closes the tags.
  std::string head;  // up to the screen
  std::string policy;
};

// Built on first use by a function-local static, which C++ initialises once even when several
// threads arrive together.
const EndedPage& ended_page() {
  static const EndedPage page = [] {
    const auto css = page_asset(PageFile::Styles).bytes;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    // The digest must cover exactly the bytes put between the style tags below. Even one added
    // newline there would change the hash, and the browser would refuse the sheet.
    crypto_hash_sha256(digest.data(), css.data(), css.size());
    // The length macro counts the closing NUL: 32 digest bytes give 44 characters and 45 in the
    // array. That NUL lets the policy line read the array as a C string.
    std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
    sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    EndedPage p;
    // Everything is denied except the one sheet with this hash, so a script, image or second style
    // added to the page would not load without a change here.
    p.policy = std::string("default-src 'none'; style-src 'sha256-") + b64.data() +
               "'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    p.head =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"dark\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<title>Send files with Kivo</title>\n<style>";
    p.head.append(reinterpret_cast<const char*>(css.data()), css.size());
    p.head += "</style>\n</head>\n<body>\n<main>\n";
    return p;
  }();
  return page;
}

// Works on single characters of the input, so the ampersand of a replacement is not escaped again:
// "<b>" becomes "&lt;b&gt;".
std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The ended screen's three lines for why: title, the short state, what to do.
struct EndedWords {
  std::string title;
  std::string state;
  std::string text;
};

EndedWords ended_words(const EndedWhy& why) {
  using Kind = EndedWhy::Kind;
  switch (why.kind) {
    case Kind::Stopped:
      return {"This link has ended", "Stopped",
              (why.owner.empty() ? std::string("The person who shared it") : "@" + why.owner) +
                  " stopped receiving files. Ask for a new link."};
    case Kind::Mistyped:
      return {"This link is not right", "Not found",
              "Part of the address is wrong. Check that the whole link was copied, or ask for it again."};
    case Kind::Locked:
      return {"Too many tries", "Wait " + std::to_string(why.wait_seconds) + " s",
              "This network tried too many wrong addresses. Wait " + std::to_string(why.wait_seconds) +
                  " seconds, then open the link again."};
    // Leaves the switch for the return below, which also serves as the function's required final
    // return.
    case Kind::Over:
      break;
  }
  return {"This link has ended", "Expired", "Ask for a new link."};
}

}  // namespace

bool is_navigation(const RequestHead& head) {
  // A request with the auth header comes from the page's own code, which needs JSON even if its
  // accept list names HTML.
  if (head.method != "GET" || head.auth || !head.accept) return false;
  // Any media range of the list naming text/html, parameters aside.
  std::string_view rest = *head.accept;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    range = range.substr(0, range.find(';'));
    const auto first = range.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      range = range.substr(first, range.find_last_not_of(" \t") - first + 1);
      if (boost::beast::iequals(range, "text/html")) return true;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

Reply ended_for(const RequestHead& head, const EndedWhy& why) {
  // Status 410 comes from here and stays for both forms; the branch below replaces only content
  // type and body and adds the policy.
  Reply r = ended();
  if (is_navigation(head)) {
    const EndedPage& page = ended_page();
    const EndedWords words = ended_words(why);
    std::string html = page.head;
    html += "  <section id=\"screen-ended\" class=\"screen\">\n    <p class=\"wordmark\">Kivo</p>\n"
            "    <p class=\"badge warn\">!</p>\n    <h1>" + html_escaped(words.title) +
            "</h1>\n    <p class=\"muted\">" + html_escaped(words.state) + "</p>\n    <p id=\"ended-text\">" +
            html_escaped(words.text) + "</p>\n  </section>\n</main>\n</body>\n</html>\n";
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("content-security-policy", page.policy);
    r.body = bytes_of(html);
  }
  // Outside the navigation branch, so JSON clients get the wait as well.
  if (why.kind == EndedWhy::Kind::Locked) r.headers.emplace_back("retry-after", std::to_string(why.wait_seconds));
  return r;
}

Reply not_found() { return Reply::json(404, error_body(api::GuestErrorKind::NotFound)); }

Reply ended() { return Reply::json(410, error_body(api::GuestErrorKind::Ended)); }

Reply auth_failed() { return Reply::json(403, error_body(api::GuestErrorKind::Auth)); }

Reply signed_reply(const BatchKeys& keys, std::uint64_t counter, std::uint16_t status, std::vector<std::uint8_t> body) {
  // Computed before the body is moved into the reply; after the move there would be nothing left
  // to sign. The counter must be that of the request being answered.
  std::string mac = encode_base64(keys.response_mac(counter, body).bytes);
  Reply r = Reply::json(status, std::move(body));
  r.headers.emplace_back(kMacHeader, std::move(mac));
  return r;
}

Reply signed_error(const BatchKeys& keys, std::uint64_t counter, api::GuestErrorKind kind,
                   std::optional<std::uint64_t> next) {
  return signed_reply(keys, counter, api::http_status(kind), error_body(kind, next));
}

// Either sign is enough, so an error whose kind is something else still counts when the system's
// number is ENOSPC.
bool is_storage_full(const IoError& error) { return error.kind == IoKind::StorageFull || error.os_error == ENOSPC; }

}  // namespace kivo::guest
