#pragma once
// The trust a TLS client of ours puts in servers: TLS 1.2 at least, the server's
// certificate checked against these roots (PEM certificates given, or the system's) and
// its name against the host dialled. Made once and shared by every client that uses it
// (the relay's WebSocket, the server link's); safe from any thread once made.

#include <memory>
#include <optional>
#include <string>

#include "kivo-core/net/stream.hpp"

namespace kivo::net {

class TlsRoots {
 public:
  // Bind with the text when the roots cannot be loaded.
  static NetResult<std::shared_ptr<const TlsRoots>> load(const std::optional<std::string>& pem);
  ~TlsRoots();
  TlsRoots(const TlsRoots&) = delete;
  TlsRoots& operator=(const TlsRoots&) = delete;

  // The OpenSSL client context behind it (net/tls_context.hpp), for the network layer's
  // own clients.
  struct Context;
  Context& context() const { return *ctx_; }

 private:
  explicit TlsRoots(std::unique_ptr<Context> ctx);
  std::unique_ptr<Context> ctx_;
};

}  // namespace kivo::net
