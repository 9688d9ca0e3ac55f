#pragma once
// A local account server for tests of the server link: HTTP/1.1 (Beast) on two listeners
// of 127.0.0.1, one over TLS and one plain, running on threads of its own.
//
//   AccountServer server;                  // listens at once; a CA and its leaf made at start
//   server.https_url() / http_url()        // "https://127.0.0.1:<port>", "http://127.0.0.1:<port>"
//   server.ca_der()                        // the CA certificate (DER): trust it as Custom roots
//
// Answers come from, in this order:
//   1. scripts: server.script(method, path, {Step...}) queues answers for the next requests
//      to that exact path (query left out), one step each: a Reply (status, headers, body,
//      and how it goes out: a delay, an interim 100 first, a declared length that lies, no
//      length, a stall or a close after n body bytes, a trickle), the route's own answer
//      (optionally adjusted), silence, a close after the request, the route's action with
//      its answer lost (a close instead), a 302 to the other listener;
//   2. routes: server.route(method, pattern, handler, auth), "{name}" matching one path
//      segment, the handler given its own copy of the request (it may take the body) and
//      the matched names. A Session route first asks the authorizer (set_authorizer; by
//      default any "Bearer" with 43 base64url characters passes, anything else is 401
//      "unauthorized");
//   3. 404 "not_found".
// Built in: the hold objects (PUT and GET "/v1/holds/{hold_id}/header" and
// ".../chunks/{index}", a Range answered 206 with its slice), kept in server.holds().
//
// The event stream: a WebSocket upgrade of a path that ends in "/v1/events" is answered
// by the next step of script_events (refuse it with a Reply, leave it unanswered, or
// accept it and send scripted frames), else accepted when the authorizer lets it through
// and handed to the on_events handler as an EventSocket, on which the test or the
// account model sends frames (text, binary, ping, close with or without a code).
//
// The recorder keeps every request (method, target, headers in order, body, arrival time,
// connection, listener) and every connection (listener, handshake, requests, when it
// closed); requests(), count(), wait_requests(), connections(), wait_closed() read it.
//
// Handlers run on the server's threads and must not block; everything here may be called
// from any thread.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-proto/api/error.hpp"
#include "kivo-proto/api/json.hpp"

namespace kivo::testing {

using ServerClock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::uint64_t seq = 0;         // from 1, in arrival order
  std::uint64_t connection = 0;  // the ConnectionInfo id
  bool tls = false;              // on the https listener
  std::string method;            // "GET", "PUT", ...
  std::string target;            // path and query as sent
  HeaderList headers;            // names in lower case, in the order sent
  std::string body;
  ServerClock::time_point at;

  std::string path() const;  // the target without its query
  // The first header of that name (compared in lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct ConnectionInfo {
  std::uint64_t id = 0;  // from 1, in accept order
  bool tls = false;
  bool handshake_ok = false;  // TLS handshake done (always true on the plain listener)
  std::size_t requests = 0;
  ServerClock::time_point accepted_at;
  std::optional<ServerClock::time_point> closed_at;  // when the server saw it end
};

// One answer and how it goes out.
struct Reply {
  unsigned status = 200;
  HeaderList headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();

  std::chrono::milliseconds delay{0};            // before the head
  std::optional<std::uint64_t> declared_length;  // Content-Length in place of the body's (then closed)
  bool chunked = false;                          // no Content-Length: the chunked coding
  std::optional<std::size_t> stall_after;        // this many body bytes, then nothing until the client goes
  std::optional<std::size_t> close_after;        // this many body bytes, then the connection closes
  std::size_t trickle_bytes = 0;                 // the body in pieces of this size ...
  std::chrono::milliseconds trickle_gap{0};      // ... with this gap before each
  bool close = false;                            // close the connection after the answer
  bool interim = false;                          // a "100 Continue" before the answer

  static Reply empty(unsigned status);
  static Reply json(unsigned status, std::string body);
  template <codec::Record T>
  static Reply record(unsigned status, const T& r) {
    return json(status, api::write_json(r));
  }
  // The body of an error answer: {"code":..., "message":..., "retry_after_secs":...}.
  static Reply error(unsigned status, api::ApiErrorCode code, std::string message = {},
                     std::optional<std::uint32_t> retry_after_secs = std::nullopt);
  static Reply bytes(unsigned status, std::string body);
  static Reply bytes(unsigned status, std::shared_ptr<const std::string> body);
};

// One scripted answer.
struct Step {
  enum class Kind {
    Answer,          // `reply`
    Route,           // what the route would answer, passed through `adjust` when set
    Silence,         // the request is read and never answered
    CloseAfterRequest,
    RedirectToOther,  // 302 with Location: the other listener, same target
    RouteThenClose,   // the route acts on the request, then the connection closes unanswered
  };
  Kind kind = Kind::Answer;
  Reply reply;
  std::function<void(Reply&)> adjust;

  static Step answer(Reply r) { return {Kind::Answer, std::move(r), {}}; }
  static Step route(std::function<void(Reply&)> adjust = {}) { return {Kind::Route, {}, std::move(adjust)}; }
  static Step silence() { return {Kind::Silence, {}, {}}; }
  static Step close() { return {Kind::CloseAfterRequest, {}, {}}; }
  static Step redirect_to_other() { return {Kind::RedirectToOther, {}, {}}; }
  static Step route_then_close() { return {Kind::RouteThenClose, {}, {}}; }
};

using Params = std::map<std::string, std::string>;
// The request is the handler's own copy (the recorder keeps another): it may take the body.
using Handler = std::function<Reply(RecordedRequest&, const Params&)>;
enum class RouteAuth { None, Session };
// None: let the request through; a Reply: answer it with that instead.
using Authorizer = std::function<std::optional<Reply>(const RecordedRequest&)>;

// The stored objects of holds, by the hold id's text and "header" or "chunks/<index>".
class HoldObjects {
 public:
  void put(const std::string& hold, const std::string& object, std::string bytes);
  std::shared_ptr<const std::string> get(const std::string& hold, const std::string& object) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::string>> objects_;
};

// One frame the server sends on an event stream.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Close, CloseWithoutCode, CloseAndDrop };
  Kind kind = Kind::Text;
  std::string data;  // Text, Binary; Close, CloseAndDrop: the reason
  std::uint16_t code = 1000;  // Close, CloseAndDrop

  static WsFrame text(std::string t) { return {Kind::Text, std::move(t), 0}; }
  static WsFrame binary(std::string b) { return {Kind::Binary, std::move(b), 0}; }
  static WsFrame ping() { return {Kind::Ping, {}, 0}; }
  static WsFrame close(std::uint16_t code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  static WsFrame close_without_code() { return {Kind::CloseWithoutCode, {}, 0}; }
  // The close frame, then the socket closed at once: no answer waited for, no TLS close.
  static WsFrame close_and_drop(std::uint16_t code, std::string reason = {}) {
    return {Kind::CloseAndDrop, std::move(reason), code};
  }
};

// One accepted event stream connection. Frames go out in the order sent; a close ends it.
class EventSocket {
 public:
  struct State;
  explicit EventSocket(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void send(WsFrame frame) const;
  void send_text(std::string text) const { send(WsFrame::text(std::move(text))); }
  std::uint64_t connection() const;
  const RecordedRequest& request() const;
  bool ended() const;
  // Waits until the connection has ended (false after `limit`).
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Calls f once when the connection ends, on the server's thread; at once when it has
  // already ended. The caller must not hold a lock f takes.
  void on_end(std::function<void()> f) const;

 private:
  std::shared_ptr<State> s_;
};

// What the next upgrade of the event stream gets.
struct EventsStep {
  enum class Kind { Accept, Refuse, Unanswered };
  Kind kind = Kind::Accept;
  Reply reply;                  // Refuse
  std::vector<WsFrame> frames;  // Accept: sent at once, in place of the handler

  static EventsStep accept(std::vector<WsFrame> frames = {}) { return {Kind::Accept, {}, std::move(frames)}; }
  static EventsStep refuse(Reply r) { return {Kind::Refuse, std::move(r), {}}; }
  static EventsStep unanswered() { return {Kind::Unanswered, {}, {}}; }
};

// Called on the server's threads for every accepted stream that no script took; must not block.
using EventsHandler = std::function<void(const RecordedRequest&, const std::shared_ptr<EventSocket>&)>;

struct AccountServerOptions {
  // The names and addresses the leaf certificate carries (OpenSSL's subjectAltName form).
  std::vector<std::string> cert_names = {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
  std::uint16_t https_port = 0;  // of the TLS listener; 0: chosen by the system
  std::size_t threads = 2;
  std::size_t body_limit = 64u << 20;  // of a request
  // How much of each request body the recorder keeps (benchmarks keep none).
  std::size_t recorded_body_limit = SIZE_MAX;
};

class AccountServer {
 public:
  explicit AccountServer(AccountServerOptions options = {});
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::string https_url() const;
  std::string http_url() const;
  std::uint16_t https_port() const;
  std::uint16_t http_port() const;
  const std::vector<std::uint8_t>& ca_der() const;
  const std::string& ca_pem() const;

  // A later route for the same method and pattern takes the place of the earlier one.
  void route(std::string method, std::string pattern, Handler handler, RouteAuth auth = RouteAuth::None);
  // Appends to the path's script; a later route() or script() for other paths leaves it be.
  void script(std::string method, std::string path, std::vector<Step> steps);
  // Scripted steps not used yet, over all paths.
  std::size_t scripted_left() const;
  void clear_scripts();
  void set_authorizer(Authorizer a);
  void on_events(EventsHandler handler);
  // Appends to the event stream's script (one step per upgrade).
  void script_events(std::vector<EventsStep> steps);
  // The event streams accepted, oldest first.
  std::vector<std::shared_ptr<EventSocket>> event_sockets() const;
  // Waits until `n` event streams have been accepted since the start (false after `limit`).
  bool wait_event_sockets(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  HoldObjects& holds();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until `n` requests have arrived since the start (false after the watchdog's limit).
  bool wait_requests(std::size_t n) const;
  std::vector<ConnectionInfo> connections() const;
  // Waits until the connection has ended (false after `limit`).
  bool wait_closed(std::uint64_t connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Forgets the recorded requests and the connections that have ended (wait_requests
  // still counts from the start).
  void clear_records();

  struct State;
  struct Io;

 private:
  std::unique_ptr<Io> io_;  // destroyed before the state: its pending tasks hold the state
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
