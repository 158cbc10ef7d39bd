// What a served RPC service gives the service registry and the server-side
// calls: the service object (ServiceBase) with its descriptor (full service
// name and method descriptors), one descriptor per method (RpcServiceMethod:
// the method's RpcMethod and where its handlers come from), and the handler
// interface (MethodHandler) that the method consumers of a server call drive.
//
// Generated service classes derive from ServiceBase, own one RpcServiceMethod
// per method and list them in their descriptor; they must outlive their
// registration. Descriptors are immutable after construction and may be read
// from any thread. Handlers run on the provider's user dispatcher, one
// operation at a time per call, and need no lock for the call's own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "rpc/wire/call_context.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

// Serves one method. For a method whose peer sends one message (RMT_SIMPLE,
// RMT_SERVER_STREAMING) one handler serves every call and only Invoke is
// used; for a method whose peer sends a stream (RMT_CLIENT_STREAMING,
// RMT_BIDI_STREAMING) each call gets its own handler, which lives exactly as
// long as the call's consumer. Every operation runs on the provider's user
// dispatcher; a non-SUCCESS result ends the call in LOCAL_ERROR with it.
class MethodHandler {
 public:
  struct Parameters {
    Parameters(const boost::intrusive_ptr<RpcCall>& call, const ServerContext& context, const PayloadView& payload);

    // Kept alive as long as the parameters; copy it to answer later.
    boost::intrusive_ptr<RpcCall> call;
    // The call's headers, the peer's endpoint and authentication.
    ServerContext context;
    // The request; empty when a streaming call starts.
    PayloadView payload;
  };

  virtual ~MethodHandler() = default;

  // Single-message method: handles the request and answers through
  // `params.call`. Streaming method: the call starts (empty payload); returns
  // whether the handler accepts it.
  virtual Status Invoke(const Parameters& params) = 0;
  // Streaming method: one message of the peer's stream. The default refuses
  // it with UNIMPLEMENTED, so that no message is dropped unnoticed.
  virtual Status Next(const PayloadView& payload);
  // Streaming method: the peer ended its stream with SUCCESS. Default SUCCESS.
  virtual Status RemoteStatus(const Status& status);
  // Streaming method: the call ended with `status` (51 CANCELED when the peer
  // cancelled). The last operation on the handler. Default SUCCESS.
  virtual Status CallStatus(const Status& status);
};

// The descriptor of one served method.
class RpcServiceMethod {
 public:
  // Makes a new handler for one call of a streaming method.
  using StreamHandlerFactory = std::function<std::unique_ptr<MethodHandler>()>;

  // A method whose peer sends one message. `handler` is not owned and must
  // outlive the descriptor's registration.
  RpcServiceMethod(const RpcMethod& method, MethodHandler* handler);
  // A method whose peer sends a stream: `factory` makes each call's handler.
  RpcServiceMethod(const RpcMethod& method, StreamHandlerFactory factory);
  virtual ~RpcServiceMethod() = default;

  RpcServiceMethod(const RpcServiceMethod&) = delete;
  RpcServiceMethod& operator=(const RpcServiceMethod&) = delete;

  // The shared handler of a single-message method, not owned by the caller;
  // null when the descriptor was built with a factory. Called on the user
  // dispatcher for each request.
  virtual MethodHandler* GetHandler() const;
  // A new handler for one call of a streaming method, owned by the caller;
  // null when the descriptor was built with a shared handler. Called on the
  // user dispatcher when the call starts.
  virtual std::unique_ptr<MethodHandler> NewStreamHandler() const;

  const RpcMethod& method() const { return method_; }
  // The method's full name, "<full service name>/<method>": its registry key.
  const char* full_name() const;

 private:
  const RpcMethod method_;
  MethodHandler* const handler_ = nullptr;
  const StreamHandlerFactory factory_;
};

// What a service object serves.
struct ServiceDescriptor {
  // The full service name, as "quorix.zyn.messaging.DiscoveryService".
  const char* full_name = nullptr;
  // Not owned; each must outlive the service's registration.
  std::vector<const RpcServiceMethod*> methods;
};

// Base of every service object (generated service classes).
class ServiceBase {
 public:
  // The service's descriptor; the same object for the service's whole life.
  // Called by the registry on the registering thread.
  virtual const ServiceDescriptor& service() const = 0;
  virtual ~ServiceBase() = default;
};

}  // namespace zyn::rpc
