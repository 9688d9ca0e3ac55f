#pragma once
// A relay for tests: a WebSocket server over TLS on 127.0.0.1 that speaks the relay
// protocol (docs/relay-protocol.md), with a self-signed certificate made when it starts
// (the tests trust it by passing certificate_pem() as the relay's trust root). It runs
// on threads of its own, refuses configured keys, and can play a hostile relay: a greeting
// of chosen frames in place of its challenge, or raw frames sent to a client.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kivo-proto/keys.hpp"

namespace kivo::testing {

struct RelayServerOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
  std::set<TransportKey> refused;
  std::string refusal_text = "this device is not allowed on this relay";
  // When not empty: these frames go out in place of the challenge, then nothing more.
  std::vector<std::vector<std::uint8_t>> greeting;
  bool greeting_as_text = false;
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // "wss://127.0.0.1:<port>/relay"
  std::string url() const;
  std::uint16_t port() const;
  const std::string& certificate_pem() const;

  // Stops listening and drops every client at once, as a relay that goes away does.
  void stop();
  // Listens again on the same port.
  void start();

  // Sends a frame as it is to the connected client with this key; false when there is none.
  bool inject(const TransportKey& to, std::vector<std::uint8_t> frame, bool text = false);
  // Clients that proved their key and were welcomed, connected now.
  std::size_t clients() const;
  // Waits until `n` welcomes have been sent since the start (false after the watchdog's limit).
  bool wait_welcomes(std::size_t n) const;
  // Waits until `n` connections have been accepted since the start (false after the watchdog's limit).
  bool wait_accepts(std::size_t n) const;
  // Waits until `n` TLS handshakes have failed since the start (false after the watchdog's limit).
  bool wait_tls_failures(std::size_t n) const;
  std::uint64_t forwarded_frames() const;
  // CPU time (user and system) the relay's own threads have used since it was made.
  double cpu_seconds() const;

  struct State;
  struct Io;

 private:
  std::unique_ptr<Io> io_;  // destroyed before the state: its pending tasks hold the state
  std::shared_ptr<State> s_;
};

// A self-signed certificate (P-256, for 127.0.0.1, ::1 and localhost, valid for a day)
// and its key, both PEM.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
SelfSigned make_self_signed();

}  // namespace kivo::testing
