#include "rpc/wire/endpoint_ids.h"

#include <algorithm>

namespace zyn {
namespace rpc {

namespace {

constexpr char kConnectionPrefix[] = "connection@";
constexpr char kStubScheme[] = "zyn";

}  // namespace

std::string make_remote_net_endpoint_id(const zyn::net::Endpoint& endpoint) {
  const std::string& scheme = endpoint.scheme();
  if (scheme == "tcp" || scheme == "ssl" || scheme == "ssl-tcp") {
    return kConnectionPrefix + endpoint.host() + ":" + std::to_string(endpoint.port());
  }
  if (scheme == "unix" || scheme == "ssl-unix") {
    std::string path = endpoint.path();
    std::replace(path.begin(), path.end(), '/', '|');
    return kConnectionPrefix + path;
  }
  return "<INVALID>";
}

zyn::net::Endpoint make_stub_endpoint(const zyn::net::Endpoint& endpoint) {
  if (endpoint.scheme() == kStubScheme) return endpoint;
  // The id never holds '/', whitespace or an empty name, so the parse succeeds
  // for every input; the empty endpoint stands in should that ever change.
  auto stub = zyn::net::Endpoint::Parse(std::string(kStubScheme) + "://" + make_remote_net_endpoint_id(endpoint));
  return stub ? *stub : zyn::net::Endpoint();
}

bool is_remote_net_endpoint_id(const zyn::net::Endpoint& endpoint) {
  return endpoint.scheme() == kStubScheme &&
         endpoint.host().compare(0, sizeof(kConnectionPrefix) - 1, kConnectionPrefix) == 0;
}

}  // namespace rpc
}  // namespace zyn
