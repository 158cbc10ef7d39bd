// zyn::net::ConnectionInfo: the network layer's description of one network
// connection, a copyable snapshot taken by Connection::GetInfo.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/endpoint.h"
#include "platform/net/peer_authentication.h"

namespace zyn::net {

enum class ConnectionDirection : uint32_t {
  OUTGOING = 0,  // this side connected
  ACCEPTED = 1,  // accepted by a listener
};

struct ConnectionInfo {
  uint32_t id = 0;  // the connection's own id (Connection::id)
  ConnectionDirection direction = ConnectionDirection::OUTGOING;
  // The endpoint connected to (outgoing) or listened on (accepted).
  Endpoint endpoint;
  Endpoint local_endpoint;
  Endpoint remote_endpoint;
  PeerAuthentication peer_authentication;

  // "id:7 outgoing ep:ssl://h:443 local:tcp://... remote:tcp://... peer-sha256:ab12..."
  std::string to_string() const;

  friend bool operator==(const ConnectionInfo& a, const ConnectionInfo& b) {
    return a.id == b.id && a.direction == b.direction && a.endpoint == b.endpoint &&
           a.local_endpoint == b.local_endpoint && a.remote_endpoint == b.remote_endpoint &&
           a.peer_authentication == b.peer_authentication;
  }
  friend bool operator!=(const ConnectionInfo& a, const ConnectionInfo& b) { return !(a == b); }
};

}  // namespace zyn::net
