// zyn::net::NetSecurityManager: the TLS contexts of one network transport:
// client contexts by name (ConnectionOptions::client_security_context picks
// one), a default client context and the default server context that
// listeners use for every handshake. Contexts are looked up when a
// connection is made or accepted, so a replaced context applies to new
// connections only. All methods are thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/net/security_context.h"

namespace zyn::net {

class NetSecurityManager {
 public:
  // Binds `context` under `name`, replacing any earlier one; a null context
  // removes the name.
  void reset_client_context(const std::string& name, SecurityContextPtr context);
  // The context bound under `name`, or null.
  SecurityContextPtr client_context(const std::string& name) const;

  void default_client_context(SecurityContextPtr context);
  SecurityContextPtr default_client_context() const;

  // Installs the context that accepted TLS connections use from now on.
  void default_server_context(SecurityContextPtr context);
  SecurityContextPtr default_server_context() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecurityContextPtr> client_contexts_;
  SecurityContextPtr default_client_;
  SecurityContextPtr default_server_;
};

}  // namespace zyn::net
