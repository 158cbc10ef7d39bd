/*
 * Parses endpoint URIs into scheme, host, port and path, and builds endpoints from parts. Every
 * route goes through EndpointParser::Run: the constructor turns its failure into an exception,
 * Parse into nullopt, and the two From functions assemble text and hand it to the constructor. Run
 * splits the text at "://" and the next slash, then applies the rules of the scheme: a socket
 * path, a bare name, or a host with an optional port.
 */
#include "platform/net/endpoint.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cctype>

namespace zyn::net {
namespace {

bool Fail(std::string* error, std::string_view uri, const char* why) {
  if (error) {
    *error = "invalid endpoint URI '";
    error->append(uri.data(), uri.size());
    error->append("': ");
    error->append(why);
  }
  return false;
}

bool IsSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Host names: letters, digits and the punctuation of DNS names and of the
// endpoint ids that stand as hosts in the generic form.
bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// inet_pton needs a terminated string, hence the std::string parameter instead of a view.
bool IsIpv6(const std::string& text) {
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  // Five digits at most keep the value under 100000, so the sum cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

struct EndpointParser {
  static bool Run(std::string_view uri, Endpoint* ep, std::string* error);
};

bool EndpointParser::Run(std::string_view uri, Endpoint* ep, std::string* error) {
  *ep = Endpoint();
  // Empty text is valid and gives the empty endpoint.
  if (uri.empty()) return true;

  for (char c : uri) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values and rejected as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Fail(error, uri, "contains whitespace or a control character");
  }
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return Fail(error, uri, "missing \"://\" after the scheme");
  if (sep == 0) return Fail(error, uri, "empty scheme");
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return Fail(error, uri, "scheme must begin with a letter");
  std::string scheme;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(uri[i])) return Fail(error, uri, "invalid character in scheme");
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i]))));
  }

  std::string_view rest = uri.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // Filled in before the remaining checks, so after a failure the endpoint is half set and must
  // not be used; Parse drops it and the constructor throws.
  ep->scheme_ = scheme;
  ep->authority_ = std::string(authority);
  ep->path_ = std::string(path);

  if (scheme == "unix" || scheme == "ssl-unix") {
    if (!authority.empty()) return Fail(error, uri, "a unix socket URI takes no host (use \"unix:///path\")");
    // The path begins with its slash, so a size of 1 is the slash alone.
    if (path.size() < 2) return Fail(error, uri, "missing socket path");
    // An equal size is refused too, which leaves room in sun_path for the terminating null.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return Fail(error, uri, "socket path too long");
    ep->uri_ = std::string(uri);
    return true;
  }

  if (scheme == "zyn" || scheme == "service") {
    if (authority.empty()) return Fail(error, uri, "missing name after \"://\"");
    if (!path.empty()) return Fail(error, uri, "unexpected path after the name");
    // The name is taken whole: a colon in it does not start a port.
    ep->host_ = std::string(authority);
    ep->uri_ = std::string(uri);
    return true;
  }

  // host[:port], with an IPv6 host in brackets.
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(error, uri, "unterminated '[' in host");
    // For "[::1]:80" the closing bracket is at 4, so the host is the 3 characters "::1" and the
    // text after it is ":80".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(error, uri, "unexpected text after ']'");
      port_text = after.substr(1);
      has_port = true;
    }
    // An optional zone ("fe80::1%eth0") follows the address.
    std::string_view address = host.substr(0, host.find('%'));
    // True only when a '%' was found. "fe80::1%eth0" splits into "fe80::1" and "eth0"; only the
    // address goes to the IPv6 check, but the stored host keeps the zone.
    if (address.size() < host.size()) {
      std::string_view zone = host.substr(address.size() + 1);
      if (zone.empty()) return Fail(error, uri, "empty IPv6 zone");
      for (char c : zone) {
        if (!IsHostChar(c)) return Fail(error, uri, "invalid character in IPv6 zone");
      }
    }
    if (!IsIpv6(std::string(address))) return Fail(error, uri, "invalid IPv6 address in brackets");
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // A second colon would leave it unclear where the host ends and the port begins.
      if (authority.find(':', colon + 1) != std::string_view::npos)
        return Fail(error, uri, "an IPv6 host must be written in brackets");
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    host = authority.substr(0, colon);
    for (char c : host) {
      if (!IsHostChar(c)) return Fail(error, uri, "invalid character in host");
    }
  }
  if (host.empty()) return Fail(error, uri, "missing host");
  if (has_port && !ParsePort(port_text, &ep->port_)) return Fail(error, uri, "invalid port");
  ep->has_port_ = has_port;

  // Other schemes, such as http, may leave out the port and carry a path.
  bool tcp_family = scheme == "tcp" || scheme == "ssl" || scheme == "ssl-tcp";
  if (tcp_family && !has_port) return Fail(error, uri, "missing port");
  if (tcp_family && !(path.empty() || path == "/")) return Fail(error, uri, "unexpected path after the port");

  ep->host_ = std::string(host);
  ep->uri_ = std::string(uri);
  return true;
}

Endpoint::Endpoint(std::string_view uri) {
  std::string error;
  if (!EndpointParser::Run(uri, this, &error)) throw EndpointParseError(error);
}

std::optional<Endpoint> Endpoint::Parse(std::string_view uri, std::string* error) {
  Endpoint ep;
  if (!EndpointParser::Run(uri, &ep, error)) return std::nullopt;
  return ep;
}

Endpoint Endpoint::FromHostPort(std::string_view scheme, std::string_view host, uint16_t port) {
  std::string text(scheme);
  text += "://";
  if (host.find(':') != std::string_view::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += std::to_string(port);
  return Endpoint(text);
}

// The path must begin with '/', otherwise its first part is read as the authority and a unix
// scheme rejects it.
Endpoint Endpoint::FromPath(std::string_view scheme, std::string_view path) {
  std::string text(scheme);
  text += "://";
  text += path;
  return Endpoint(text);
}

bool Endpoint::is_tls() const { return scheme_ == "ssl" || scheme_ == "ssl-tcp" || scheme_ == "ssl-unix"; }

bool Endpoint::is_tcp_family() const { return scheme_ == "tcp" || scheme_ == "ssl" || scheme_ == "ssl-tcp"; }

bool Endpoint::is_unix_family() const { return scheme_ == "unix" || scheme_ == "ssl-unix"; }

std::ostream& operator<<(std::ostream& os, const Endpoint& ep) { return os << ep.uri(); }

}  // namespace zyn::net
