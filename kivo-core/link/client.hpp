#pragma once
// ServerClient: the core's one way of talking to the account server over HTTP/1.1. It
// holds the base URL, the call options, the TLS configuration (shared with the event
// stream) and a pool of connections, and is shared read-only by every task of the link;
// copies share one client.
//
// Three layers make a call: `request` builds one request (URL, "kivo-protocol: 1", the
// bearer token), `attempt` sends it once and sorts the outcome, `with_retry` repeats
// attempts by the fixed policy; `json` and `no_content` wrap them for the common shapes.
// `put_hold_object` and `open_hold_object` move the raw bytes of held objects.
//
// Rules every request follows: redirects are never followed (a 3xx is an error status, so
// the token never reaches another host); bodies read whole are bounded (8 MiB; larger is
// Unexpected); a call that is not repeatable never reuses a pooled connection; an
// abandoned call closes its connection. Error texts never hold the URL or the token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/timing.hpp"
#include "kivo-core/link/tls.hpp"
#include "kivo-core/link/transport.hpp"
#include "kivo-core/link/url.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/endpoints.hpp"
#include "kivo-proto/api/json.hpp"
#include "kivo-proto/bytes.hpp"

namespace kivo::link {

using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// The client protocol version, sent as "kivo-protocol" in every request.
inline constexpr std::uint16_t kProtocolVersion = 1;
// The most an answer body read whole may hold.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

struct ClientOptions {
  Duration initial_backoff = std::chrono::milliseconds(500);  // before the first retry
  Duration max_backoff = std::chrono::seconds(8);             // cap of the doubling delay
  Duration retry_after_cap = std::chrono::seconds(60);        // longest server-asked wait honoured
  Duration request_timeout = std::chrono::seconds(30);        // total time of one request
  std::uint32_t max_attempts = 4;                             // the first one included
  bool operator==(const ClientOptions&) const = default;
};

// One stored object of a held transfer: the sealed header, or a chunk by index.
struct HoldObject {
  std::optional<std::uint64_t> chunk;  // none: the header

  static HoldObject header() { return {}; }
  static HoldObject chunk_at(std::uint64_t index) { return {index}; }
  bool operator==(const HoldObject&) const = default;
};

// Bytes [start, end) of an object, sent as "range: bytes=<start>-<end - 1>" (0 when end is 0).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string header_value() const;
};

// Replaces every "{name}" in the template by value, left to right, without encoding.
// Call it as link::fill: with a std::string argument, argument lookup also finds std::fill.
std::string fill(std::string_view tmpl, std::string_view name, std::string_view value);
// "/v1/holds/<hold>/header" or "/v1/holds/<hold>/chunks/<index>".
std::string hold_object_path(const HoldId& hold, HoldObject object);

// Only tests change these: the fixed waits, the host resolver and the waits between attempts.
struct ClientSeams {
  LinkTiming timing;
  std::shared_ptr<Resolver> resolver;  // none: the system's
  async::SleepFor retry_sleep = async::sleep_for;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // shown as <redacted> in every diagnostic form
};

// One request, built by ServerClient::request; it sends nothing by itself.
class Request {
 public:
  api::Method method() const { return method_; }
  // The headers the program set, in order.
  const std::vector<Header>& headers() const { return headers_; }
  const SharedBytes& body() const { return body_; }
  std::optional<Duration> timeout() const { return timeout_; }
  // The URL (base URL and path) as parsed, or why it does not parse.
  const std::expected<Url, std::string>& url() const { return url_; }
  // Whether a pooled connection may carry it: false for a call that is not repeatable.
  bool may_reuse_connection() const { return pooled_ok_; }

  Request& with_header(std::string name, std::string value, bool sensitive = false);
  // A body with its content type; the same buffer is sent by every attempt.
  Request& with_body(SharedBytes bytes, std::string content_type);
  // Replaces the client's request time-out for this request.
  Request& with_timeout(Duration d);

  // "Request(GET <path>; kivo-protocol: 1, authorization: <redacted>)".
  std::string debug() const;

 private:
  friend class ServerClient;
  api::Method method_ = api::Method::Get;
  std::string path_;
  std::expected<Url, std::string> url_ = std::unexpected(std::string("no URL"));
  std::vector<Header> headers_;
  SharedBytes body_;
  std::optional<Duration> timeout_;
  bool pooled_ok_ = true;  // may go over a pooled connection (repeatable calls)
};

// What one attempt came to.
struct AttemptOutcome {
  enum class Kind {
    Success,           // a 2xx answer: `body`
    ConnectFailure,    // no connection came about: `text`
    TransportFailure,  // any other transport failure: `text`
    CallError,         // an error answer or an unreadable one: `error` (Status or Unexpected)
  };
  Kind kind = Kind::CallError;
  Bytes body;
  std::string text;
  ApiCallError error;
};

// Marks a call without a request record.
struct NoBody {};
inline constexpr NoBody no_body{};

class HoldDownload;
class EventStream;

class ServerClient {
 public:
  // Sockets are made on `ex`, which must outlive the client and every copy of it.
  // Unexpected with the construction's texts when the URL, the roots or the TLS set-up fail.
  static ApiResult<ServerClient> with_plain_http(boost::asio::any_io_executor ex, std::string_view base_url,
                                                 const TlsRoots& roots, const ClientOptions& options, bool opt_in,
                                                 ClientSeams seams = {});
  // The same without the plain-http opt-in.
  static ApiResult<ServerClient> create(boost::asio::any_io_executor ex, std::string_view base_url,
                                        const TlsRoots& roots, const ClientOptions& options, ClientSeams seams = {});

  const std::string& base_url() const;
  const ClientOptions& options() const;
  // The TLS configuration, shared with the event stream's connections.
  const std::shared_ptr<TlsContext>& tls() const;
  // "ServerClient(<base URL>)".
  std::string debug() const;

  Request request(api::Method method, std::string_view path, const std::optional<SessionToken>& token) const;
  // request_timeout plus one second for every full 8192 bytes.
  Duration object_timeout(std::uint64_t size) const;

  boost::asio::awaitable<AttemptOutcome> attempt(Request req) const;
  using RequestBuilder = std::function<Request()>;
  boost::asio::awaitable<ApiResult<Bytes>> with_retry(bool repeatable, RequestBuilder build) const;

  // The call through with_retry, its answer read as Answer ("response body: <fault>" when
  // it does not read, not retried). Body is a request record or NoBody; pass a record as
  // a named local (GCC 12 may destroy a temporary of a co_await expression twice).
  template <codec::Record Answer, class Body = NoBody>
  boost::asio::awaitable<ApiResult<Answer>> json(api::Method method, std::string path,
                                                 std::optional<SessionToken> token, const Body& body,
                                                 bool repeatable) const {
    return read_answer<Answer>(call(method, std::move(path), std::move(token), json_text(body), repeatable));
  }
  // The call through with_retry; a 2xx answer's body is not looked at.
  template <class Body = NoBody>
  boost::asio::awaitable<ApiResult<void>> no_content(api::Method method, std::string path,
                                                     std::optional<SessionToken> token, const Body& body,
                                                     bool repeatable) const {
    return drop_answer(call(method, std::move(path), std::move(token), json_text(body), repeatable));
  }

  // Uploads one object in one request (repeatable, through with_retry), with the time-out
  // of its size; every attempt sends the same buffer.
  boost::asio::awaitable<ApiResult<void>> put_hold_object(SessionToken token, HoldId hold, HoldObject object,
                                                          SharedBytes body) const;
  // Starts the download of an object or of a range of it: one attempt, no retry.
  boost::asio::awaitable<ApiResult<HoldDownload>> open_hold_object(SessionToken token, HoldId hold,
                                                                   HoldObject object, std::optional<ByteRange> range,
                                                                   std::optional<std::uint64_t> expected_len) const;

  // GET /v1/me with the session token (repeatable).
  boost::asio::awaitable<ApiResult<api::MeResponse>> me(SessionToken token) const;
  // POST /v1/recover/status with the claim (repeatable): the request's status.
  boost::asio::awaitable<ApiResult<api::RecoveryStatus>> recover_status(api::RecoverClaim claim) const;

  // Opens the event stream (event_stream.hpp) with the session token, all of it bounded
  // by the request time-out (Unreachable "event connection timed out"). A refused upgrade
  // is Status with the answer's error record, or from_bare_status without one.
  boost::asio::awaitable<ApiResult<EventStream>> events(SessionToken token) const;

  // PUT /v1/presence.
  boost::asio::awaitable<ApiResult<void>> publish_presence(SessionToken token, const api::PeerAddr& addr) const;
  // GET /v1/presence/{device_key}.
  boost::asio::awaitable<ApiResult<api::PresenceResponse>> presence_of(SessionToken token,
                                                                       const DeviceKey& device) const;

  // ---- contacts and invites (session calls; all repeatable but create_invite) ----
  // POST /v1/contacts.
  boost::asio::awaitable<ApiResult<api::AddContactResponse>> add_contact(SessionToken token,
                                                                         const api::AddContactRequest& req) const;
  // POST /v1/contacts/remove; the answer's body is not looked at.
  boost::asio::awaitable<ApiResult<void>> remove_contact(SessionToken token,
                                                         const api::RemoveContactRequest& req) const;
  // GET /v1/contacts.
  boost::asio::awaitable<ApiResult<api::ContactList>> list_contacts(SessionToken token) const;
  // POST /v1/invites with no body at all; not repeatable.
  boost::asio::awaitable<ApiResult<api::CreateInviteResponse>> create_invite(SessionToken token) const;
  // DELETE /v1/invites/{invite_id}.
  boost::asio::awaitable<ApiResult<void>> cancel_invite(SessionToken token, const InviteId& id) const;
  // GET /v1/invites.
  boost::asio::awaitable<ApiResult<api::InviteList>> list_invites(SessionToken token) const;
  // POST /v1/invites/preview.
  boost::asio::awaitable<ApiResult<api::InvitePreview>> preview_invite(SessionToken token,
                                                                       const InviteToken& invite) const;
  // POST /v1/invites/accept.
  boost::asio::awaitable<ApiResult<api::AcceptInviteResponse>> accept_invite(SessionToken token,
                                                                             const InviteToken& invite) const;

  // Idle connections in the pool (for tests).
  std::size_t idle_connections() const;

  struct State;

 private:
  explicit ServerClient(std::shared_ptr<const State> s) : s_(std::move(s)) {}

  template <class Body>
  static std::optional<std::string> json_text(const Body& body) {
    if constexpr (std::is_same_v<Body, NoBody>) {
      return std::nullopt;
    } else {
      return api::write_json(body);
    }
  }
  template <codec::Record Answer>
  static boost::asio::awaitable<ApiResult<Answer>> read_answer(boost::asio::awaitable<ApiResult<Bytes>> call) {
    auto body = co_await std::move(call);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = api::read_json<Answer>(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!record) co_return std::unexpected(ApiCallError::unexpected("response body: " + record.error().message));
    co_return std::move(*record);
  }
  static boost::asio::awaitable<ApiResult<void>> drop_answer(boost::asio::awaitable<ApiResult<Bytes>> call);
  boost::asio::awaitable<ApiResult<Bytes>> call(api::Method method, std::string path,
                                                std::optional<SessionToken> token, std::optional<std::string> json,
                                                bool repeatable) const;

  std::shared_ptr<const State> s_;
};

// The open answer of a download whose body has not been read yet. Owned and read by one
// task (on a strand, as every task of the core runs); dropping it abandons the download
// and closes its connection. Like the client, it must not outlive the client's executor.
class HoldDownload {
 public:
  HoldDownload();  // no download: chunk() gives none
  HoldDownload(HoldDownload&&) noexcept;
  HoldDownload& operator=(HoldDownload&&) noexcept;
  ~HoldDownload();

  // The next piece of the body as it arrived (at most 256 KiB), none at its end, or
  // Unreachable ("the download stalled" when nothing came within the stall time-out).
  // The piece is the download's own buffer: valid until the next call or the drop, so
  // that a download holds one piece however long the body is.
  boost::asio::awaitable<ApiResult<std::optional<std::span<const std::uint8_t>>>> chunk();
  // The next bytes of the body straight into `into` (as many as arrived, at most its
  // size): how many, 0 at its end; the errors as chunk().
  boost::asio::awaitable<ApiResult<std::size_t>> read_into(std::span<std::uint8_t> into);

  std::uint16_t status() const;
  // The length the answer declared, if it did.
  std::optional<std::uint64_t> declared_length() const;
  std::string debug() const { return "HoldDownload"; }

  struct Body;

 private:
  friend class ServerClient;
  explicit HoldDownload(std::unique_ptr<Body> b);
  // The next bytes of the body into `into`: how many, none at its end.
  boost::asio::awaitable<ApiResult<std::optional<std::size_t>>> read_next(std::span<std::uint8_t> into);
  std::unique_ptr<Body> b_;
};

}  // namespace kivo::link
