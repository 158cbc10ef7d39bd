/*
 * Renders the options that are set as a braced, comma-separated list, so a record with none set
 * gives "{}".
 */
#include "platform/net/connection_options.h"

namespace zyn::net {

std::string ConnectionOptions::to_string() const {
  std::string out = "{";
  auto add = [&out](const char* name, const std::string& value) {
    // A size of 1 means only the brace is there, so the first entry gets no comma.
    if (out.size() > 1) out += ", ";
    out += name;
    out += ":";
    out += value;
  };
  // Tests presence, not value: a timeout set to 0 is still printed.
  if (connect_timeout_ms) add("connect_timeout_ms", std::to_string(*connect_timeout_ms));
  if (tcp_connect_timeout_ms) add("tcp_connect_timeout_ms", std::to_string(*tcp_connect_timeout_ms));
  if (handshake_timeout_ms) add("handshake_timeout_ms", std::to_string(*handshake_timeout_ms));
  if (client_security_context) add("client_security_context", *client_security_context);
  if (http_proxy) add("http_proxy", http_proxy->uri());
  out += "}";
  return out;
}

}  // namespace zyn::net
