// The HTTP CONNECT exchange by which a TCP connection is tunnelled through an
// HTTP proxy: the request text and the reading of the proxy's answer.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zyn::net::http_connect {

// Longest proxy answer header accepted.
inline constexpr size_t kMaxResponseHeader = 8192;

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n\r\n"; an IPv6 host in
// brackets.
std::string BuildRequest(std::string_view host, uint16_t port);

// True once `response` holds the whole header (ends with an empty line).
bool HeaderComplete(std::string_view response);

// The status code of a complete header ("HTTP/1.x NNN ..."), or -1 when the
// status line is malformed.
int ParseStatus(std::string_view response);

}  // namespace zyn::net::http_connect
