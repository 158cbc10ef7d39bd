/*
 * Builds and reads the text of a proxy tunnel handshake: one function composes the request, one
 * tells a reader when to stop, and one extracts the status.
 */
#include "platform/net/http_connect.h"

namespace zyn::net::http_connect {

std::string BuildRequest(std::string_view host, uint16_t port) {
  std::string authority;
  // A colon marks an IPv6 address, so "::1" with port 4096 becomes "[::1]:4096".
  if (host.find(':') != std::string_view::npos) {
    authority = "[" + std::string(host) + "]";
  } else {
    authority = std::string(host);
  }
  authority += ":" + std::to_string(port);
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

bool HeaderComplete(std::string_view response) {
  // Only the tail is tested, so bytes read past the blank line make the answer count as
  // incomplete.
  return response.size() >= 4 && response.substr(response.size() - 4) == "\r\n\r\n";
}

int ParseStatus(std::string_view response) {
  // "HTTP/1.1 200 Connection established"
  if (response.substr(0, 7) != "HTTP/1." || response.size() < 12) return -1;
  if (response[7] != '0' && response[7] != '1') return -1;
  if (response[8] != ' ') return -1;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    char c = response[i];
    if (c < '0' || c > '9') return -1;
    status = status * 10 + (c - '0');
  }
  // Refuses a longer number such as "2000", where index 12 holds '0'.
  if (response.size() > 12 && response[12] != ' ' && response[12] != '\r') return -1;
  return status;
}

}  // namespace zyn::net::http_connect
