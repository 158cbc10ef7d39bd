// zyn::net::ConnectionOptions: the per-connection settings of the network
// layer, a plain copyable record passed through the RPC layers unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/endpoint.h"

namespace zyn::net {

struct ConnectionOptions {
  // Whole connect (proxy tunnel, TCP connect and TLS handshake), in ms.
  // Unset or 0: no limit beyond the others below.
  std::optional<uint32_t> connect_timeout_ms;
  // The TCP connect alone, in ms. Unset or 0: the system's own limit.
  std::optional<uint32_t> tcp_connect_timeout_ms;
  // The TLS handshake, client and server side, in ms. Unset or 0:
  // kDefaultHandshakeTimeoutMs, so that a silent peer cannot hold a
  // half-open TLS connection forever.
  std::optional<uint32_t> handshake_timeout_ms;
  // Name of the client TLS context in the security manager; unset: the
  // manager's default client context.
  std::optional<std::string> client_security_context;
  // An HTTP proxy ("tcp://host:port" or "http://host:port") through which
  // TCP connections are tunnelled with CONNECT.
  std::optional<Endpoint> http_proxy;

  static constexpr uint32_t kDefaultHandshakeTimeoutMs = 30000;

  std::string to_string() const;

  friend bool operator==(const ConnectionOptions& a, const ConnectionOptions& b) {
    return a.connect_timeout_ms == b.connect_timeout_ms && a.tcp_connect_timeout_ms == b.tcp_connect_timeout_ms &&
           a.handshake_timeout_ms == b.handshake_timeout_ms && a.client_security_context == b.client_security_context &&
           a.http_proxy == b.http_proxy;
  }
};

}  // namespace zyn::net
