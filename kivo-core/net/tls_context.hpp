#pragma once
// The inside of TlsRoots, for the network layer's own TLS clients only.

#include <boost/asio/ssl/context.hpp>

#include "kivo-core/net/tls_roots.hpp"

namespace kivo::net {

struct TlsRoots::Context {
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
};

}  // namespace kivo::net
