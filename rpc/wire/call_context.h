// Call contexts: the name/value headers and the context text (the caller's
// client id) that travel with a call's first message.
//
// `BaseContext` holds them and packs them into, or reads them out of, a
// message's header part. `ClientContext` is what a caller fills and hands to
// a stub or call; `ServerContext` is what the server side reads a call's
// headers into, together with the peer's endpoint and authentication.
//
// Contexts are values owned by one call or stub at a time and are not
// synchronised. `standard_headers` is built before main and only read after.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/net/endpoint.h"
#include "platform/net/peer_authentication.h"

namespace zyn {
namespace rpc {

class ZynRpcMessage;

class BaseContext {
 public:
  using HeaderMap = std::unordered_map<std::string, std::string>;
  // Received headers whose name is listed here go into the named member
  // instead of the header map.
  using StandardHeaders = std::unordered_map<std::string, std::string BaseContext::*>;

  BaseContext() = default;
  BaseContext(const BaseContext&) = default;
  BaseContext& operator=(const BaseContext&) = default;
  BaseContext(BaseContext&&) = default;
  BaseContext& operator=(BaseContext&&) = default;
  virtual ~BaseContext() = default;

  // The context text; it travels in its own field, not as a header.
  const std::string& client_id() const { return client_id_; }
  void set_client_id(std::string client_id) { client_id_ = std::move(client_id); }

  const HeaderMap& headers() const { return headers_; }

  // Appends every header to the message's header list (existing entries stay)
  // and sets the context text when it is not empty. Always true.
  bool PackTo(ZynRpcMessage& msg) const;

  // Reads the message's headers into this context; a name already present
  // keeps its value. An entry without name or value stops the walk and gives
  // false; headers read before it stay.
  bool UnpackFrom(const ZynRpcMessage& msg);

  static const StandardHeaders standard_headers;
  static StandardHeaders InitStandardHeaders();

 protected:
  std::string client_id_;
  HeaderMap headers_;
};

class ClientContext : public BaseContext {
 public:
  // Inserts the header, or replaces the value of one of that name.
  void Add(const std::string& name, const std::string& value);

  // The connection a stub created with this context is bound to: its
  // channel is opened only on the registered connection with this id
  // (ConnectionInfo::id), and only when that connection's peer answers for
  // the stub's endpoint text; 0, the default, takes whichever connection
  // the endpoint text resolves to. Not sent to the peer.
  uint32_t connection_id() const { return connection_id_; }
  void set_connection_id(uint32_t id) { connection_id_ = id; }

 private:
  uint32_t connection_id_ = 0;
};

class ServerContext : public BaseContext {
 public:
  ServerContext() = default;
  ServerContext(zyn::net::Endpoint endpoint, zyn::net::PeerAuthentication peer_authentication,
                uint32_t connection_id = 0)
      : endpoint_(std::move(endpoint)),
        peer_authentication_(std::move(peer_authentication)),
        connection_id_(connection_id) {}

  // The remote endpoint of the connection that carried the call.
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }
  const zyn::net::PeerAuthentication& peer_authentication() const { return peer_authentication_; }
  // The id of the connection that carried the call (0 when there is none),
  // so that a service can tell which of its peers called.
  uint32_t connection_id() const { return connection_id_; }

 private:
  zyn::net::Endpoint endpoint_;
  zyn::net::PeerAuthentication peer_authentication_;
  uint32_t connection_id_ = 0;
};

}  // namespace rpc
}  // namespace zyn
