// zyn::rpc::StubBase: the copyable base of every generated client stub.
//
// All copies of one stub share one state: the service's full name, the
// method prefix, the ClientContext sent with each call and the channel the
// calls run on. When the last copy goes (destroyed or assigned over), the
// shared state closes its channel with CloseReason::CLOSED_BY_USER. The
// stream-down callback is not kept in that state: it is the channel's close
// callback.
//
// Thread-safety: a stub may be copied, assigned, queried and destroyed from
// several threads; every access to the shared-state pointer happens under the
// stub's own mutex, and no operation holds two stubs' mutexes at once. The
// accessors return copies, so a concurrent assignment cannot free what a
// caller holds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "platform/net/endpoint.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class StubBase {
 public:
  using StreamDownCallback = std::function<void(CloseReason)>;

  // Generated stubs call this. `channel` may be empty: such a stub closes
  // nothing.
  StubBase(std::string service_name, std::string method_prefix, const ClientContext& context,
           std::shared_ptr<CallChannel> channel);
  // Shares `other`'s state.
  StubBase(const StubBase& other);
  // Shares `other`'s state; releasing this stub's former state may close its
  // channel.
  StubBase& operator=(const StubBase& other);
  virtual ~StubBase();

  // The shared channel (empty if the stub was built without one).
  std::shared_ptr<CallChannel> channel() const;
  // A copy of the shared client context.
  ClientContext context() const;
  // The shared client context itself; the pointer keeps the shared state,
  // and so its channel, alive while it is held. A default context when the
  // stub has no state. A call started with it copies the context once,
  // where context() would copy it twice.
  std::shared_ptr<const ClientContext> shared_context() const;
  std::string service_name() const;
  std::string method_prefix() const;
  // The channel's stream id; the nil uuid without a channel.
  boost::uuids::uuid stream_id() const;

  // Registers `callback` as the channel's close callback (replacing any
  // other); it gets the close reason, from the channel's turn on the user
  // dispatcher, and at once if the channel is already closed. An empty
  // callback clears the channel's close callback.
  void SetOnStreamDown(StreamDownCallback callback);

 private:
  class Impl;

  std::shared_ptr<Impl> impl() const;

  mutable std::mutex mutex_;  // guards impl_
  std::shared_ptr<Impl> impl_;
};

// The endpoint through which a stub reaches `endpoint`: a "zyn" endpoint
// unchanged, any other "zyn://" followed by its remote endpoint id.
zyn::net::Endpoint StubEndpoint(const zyn::net::Endpoint& endpoint);

}  // namespace zyn::rpc
