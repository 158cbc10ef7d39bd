// zyn::rpc::ServiceRegistry: what an RPC connection asks of the table of the
// services its event loop serves: the names it announces to peers and the two
// stream observers that it tells of every stream opened and closed. The one
// implementation is RpcServiceRegistry; tests may implement it with doubles.
//
// Owned by the provider through a shared pointer; channels hold it shared and
// the channel factory weakly. Every operation may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rpc/wire/status.h"

namespace zyn::rpc {

class RpcStreamInfo;

class ServiceRegistry {
 public:
  // Told of a stream opened to a local service, from a task on the
  // connection's user dispatcher.
  using OnStreamOpen = std::function<void(const RpcStreamInfo&)>;
  // Given to the server channel as its close callback; runs on the channel's
  // turn on the user dispatcher.
  using OnStreamClose = std::function<void(const RpcStreamInfo&, CloseReason)>;

  // The full names of the registered services, in no defined order. Runs on
  // the caller's thread.
  virtual std::vector<std::string> GetServiceNames() const = 0;

  // A copy of the stream-open observer; empty when none is set. The caller
  // invokes the copy without any lock of the registry.
  virtual OnStreamOpen GetOnStreamOpen() const = 0;
  // A copy of the stream-close observer; empty when none is set.
  virtual OnStreamClose GetOnStreamClose() const = 0;

  // Replaces the stream-open observer; an empty function clears it. Streams
  // opened later see the new one; copies already handed out keep the old.
  virtual void SetOnStreamOpen(const OnStreamOpen& observer) = 0;
  // Replaces the stream-close observer; an empty function clears it.
  virtual void SetOnStreamClose(const OnStreamClose& observer) = 0;

  virtual ~ServiceRegistry() = default;
};

}  // namespace zyn::rpc
