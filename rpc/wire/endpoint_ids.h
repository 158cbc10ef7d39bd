// Endpoint ids of the form "connection@...": the name under which one network
// peer is known to the RPC transport, and the "zyn://" stub endpoints that
// name such a peer. Pure functions of their argument, safe on any thread.
#pragma once

#include <string>

#include "platform/net/endpoint.h"

namespace zyn {
namespace rpc {

// "connection@host:port" for "tcp", "ssl" and "ssl-tcp"; "connection@" and the
// socket path with every '/' turned into '|' for "unix" and "ssl-unix" (so the
// id can stand as the authority of a "zyn://" URI); "<INVALID>" otherwise.
std::string make_remote_net_endpoint_id(const zyn::net::Endpoint& endpoint);

// `endpoint` itself when its scheme is "zyn", else
// "zyn://" + make_remote_net_endpoint_id(endpoint).
zyn::net::Endpoint make_stub_endpoint(const zyn::net::Endpoint& endpoint);

// True for a "zyn" endpoint whose host begins with "connection@".
bool is_remote_net_endpoint_id(const zyn::net::Endpoint& endpoint);

}  // namespace rpc
}  // namespace zyn
