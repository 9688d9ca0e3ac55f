#pragma once
// A WebSocket server over TLS (or plain TCP) for tests of WebSocket clients: 127.0.0.1, a
// self-signed certificate made when it starts (trusted by passing certificate_pem() as
// the root), threads of its own. Every connection plays the same script: refuse the
// upgrade with a status and body, or accept it, send pings and the greeting, then echo,
// stay silent (reading nothing, so pings go unanswered) or close with a code and reason.
// It keeps what the last upgrade request asked for.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::testing {

struct WsServerOptions {
  bool plain = false;          // ws over TCP, without TLS
  unsigned refuse_status = 0;  // not 0: the upgrade is answered with this HTTP status
  std::string refuse_body = "refused";
  int pings = 0;  // sent once the upgrade is accepted, before the greeting
  // Sent once the upgrade is accepted: (text?, bytes).
  std::vector<std::pair<bool, std::string>> greeting;
  enum class Then { Echo, Silent, Close };
  Then then = Then::Echo;
  std::uint16_t close_code = 1000;  // Close
  std::string close_reason;
};

struct WsRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class WsServer {
 public:
  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  const std::string& certificate_pem() const;
  // The last upgrade request seen (empty before any).
  WsRequest last_request() const;
  // Connections accepted since the start.
  std::size_t accepts() const;

  struct State;
  struct Io;

 private:
  std::unique_ptr<Io> io_;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
