// zyn::net::Endpoint: a parsed endpoint URI, a small copyable value.
//
// Forms understood:
//   "tcp://host:port", "ssl://host:port", "ssl-tcp://host:port"
//       host is a name, an IPv4 address or an IPv6 address in brackets
//       ("tcp://[::1]:4096"); the port is required (0 asks for an ephemeral
//       port when listening).
//   "unix:///path/to/socket", "ssl-unix:///path/to/socket"
//       an absolute socket path; the authority is empty.
//   "zyn://endpoint-id", "service://full.service.Name"
//       names resolved by the RPC transport, never connected to. The whole
//       authority is the host ("zyn://connection@127.0.0.1:4096" has host
//       "connection@127.0.0.1:4096" and port 0).
//   any other "scheme://host[:port][/path]" is kept in the generic form.
//   "" is the empty endpoint.
//
// Two endpoints are equal when their URI texts are equal; the hash is that of
// the text. An Endpoint is immutable after construction, so const access from
// several threads is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zyn::net {

// Raised by the parsing constructor for text that is not a valid endpoint URI.
class EndpointParseError : public std::invalid_argument {
 public:
  explicit EndpointParseError(const std::string& what) : std::invalid_argument(what) {}
};

class Endpoint {
 public:
  // The empty endpoint: empty() is true and every part is empty.
  Endpoint() = default;

  // Parses `uri`; throws EndpointParseError when it is malformed. The empty
  // text gives the empty endpoint.
  explicit Endpoint(std::string_view uri);
  explicit Endpoint(const std::string& uri) : Endpoint(std::string_view(uri)) {}
  explicit Endpoint(const char* uri) : Endpoint(std::string_view(uri ? uri : "")) {}

  // Parses `uri` without throwing: nullopt when malformed, with the reason in
  // `*error` when `error` is given.
  static std::optional<Endpoint> Parse(std::string_view uri, std::string* error = nullptr);

  // Builds "scheme://host:port"; an IPv6 host is bracketed in the text.
  static Endpoint FromHostPort(std::string_view scheme, std::string_view host, uint16_t port);
  // Builds "scheme://" + path for the unix schemes.
  static Endpoint FromPath(std::string_view scheme, std::string_view path);

  bool empty() const { return uri_.empty(); }
  const std::string& uri() const { return uri_; }
  const std::string& to_string() const { return uri_; }
  const std::string& scheme() const { return scheme_; }
  // What follows "//" up to the path.
  const std::string& authority() const { return authority_; }
  // The host without IPv6 brackets; the whole authority for "zyn"/"service".
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool has_port() const { return has_port_; }
  const std::string& path() const { return path_; }

  // Scheme classes used by the transport.
  bool is_tls() const;          // "ssl", "ssl-tcp", "ssl-unix"
  bool is_tcp_family() const;   // "tcp", "ssl", "ssl-tcp"
  bool is_unix_family() const;  // "unix", "ssl-unix"
  bool is_connectable() const { return is_tcp_family() || is_unix_family(); }

  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.uri_ == b.uri_; }
  friend bool operator!=(const Endpoint& a, const Endpoint& b) { return a.uri_ != b.uri_; }
  friend bool operator<(const Endpoint& a, const Endpoint& b) { return a.uri_ < b.uri_; }

 private:
  friend struct EndpointParser;

  std::string uri_;
  std::string scheme_;
  std::string authority_;
  std::string host_;
  std::string path_;
  uint16_t port_ = 0;
  bool has_port_ = false;
};

std::ostream& operator<<(std::ostream& os, const Endpoint& ep);

// Hash by URI text, for unordered containers keyed by endpoint.
struct EndpointHash {
  size_t operator()(const Endpoint& ep) const noexcept { return std::hash<std::string>()(ep.uri()); }
};

}  // namespace zyn::net

template <>
struct std::hash<zyn::net::Endpoint> {
  size_t operator()(const zyn::net::Endpoint& ep) const noexcept { return zyn::net::EndpointHash()(ep); }
};
