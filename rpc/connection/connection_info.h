// zyn::rpc::ConnectionInfo: a snapshot description of one RPC connection: its
// id and priority, what the peer announced in its connection settings, and
// the network layer's description of the connection underneath.
//
// A plain value filled by the connection under its own lock and copied to
// whoever reads it (transport callbacks, keepers, introspection); a copy
// outlives the connection it describes. No locking of its own: const access
// from several threads is safe, anything else needs external synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/connection_info.h"
#include "rpc/connection/connection_priority.h"

namespace zyn::rpc {

// Declared as a class with public members to match the forward declarations
// of the connection interface.
class ConnectionInfo {
 public:
  uint32_t id = 0;
  ConnectionPriority priority = CONNECTION_PRIORITY_NORMAL;
  // In the order the peer announced them.
  std::vector<std::string> remote_endpoint_ids;
  std::vector<std::string> remote_services;
  zyn::net::ConnectionInfo net_info;

  // "{id: 3, pr: normal, remote endpoint ids:[a, b], remote services:[s], net: ...}";
  // an empty list leaves out its whole clause.
  std::string to_string() const;

  // Lists compare element by element, in order.
  friend bool operator==(const ConnectionInfo& a, const ConnectionInfo& b) {
    return a.id == b.id && a.priority == b.priority && a.remote_endpoint_ids == b.remote_endpoint_ids &&
           a.remote_services == b.remote_services && a.net_info == b.net_info;
  }
  friend bool operator!=(const ConnectionInfo& a, const ConnectionInfo& b) { return !(a == b); }
};

}  // namespace zyn::rpc
