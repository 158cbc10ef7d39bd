// zyn::rpc::ConnectionKeeper: keeps one RPC connection to one endpoint up.
// It asks the transport for a connection, spaces failed attempts with its
// retry policy, tells its owner when the connection is established, closes
// and when the keeper gives up, and reconnects after a close when its
// reconnect policy says so.
//
// A keeper is a copyable handle; copies share one implementation, which lives
// until the last handle goes. The keeper owns no thread: its own steps are
// posted to the provider's network dispatcher, its timers run on the
// provider's timer factory, and every owner callback is posted to the user
// dispatcher, never called inline. Every task, timer and connection callback
// it hands out holds the implementation weakly and does nothing once it is
// gone. Connect() and the destruction of the last handle may come from any
// thread.
//
// While it holds a connection the keeper holds one retain on it. Recovery
// (Connect() on a connected keeper, the reset after a close) closes the
// connection with "closed by user" even when another holder shares it, so
// that a new one is opened; letting go without recovery (the last handle
// going, an answer for a keeper already gone, a connection whose close
// handler slot another holder has) closes only a connection that no one
// else retains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/reconnect_policy.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/transport/transport.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class ConnectionKeeper {
 public:
  // What a keeper needs from the RPC provider; none of it is owned.
  struct RpcInternals {
    // The owner's connect, close and failure callbacks are posted here.
    zyn::Dispatcher& user_dispatcher;
    // The keeper's own steps are posted here.
    zyn::AsioDispatcher& asio_dispatcher;
    // Back-off and reconnection timers.
    zyn::TimerFactory& timer_factory;
    // Source of connections.
    TransportInterface& transport;
  };

  // Why the keeper gave up; passed to the failure callback. 0 is never used.
  enum FailureReason : uint32_t {
    TIMED_OUT = 1,
    CONNECTION_REFUSED = 2,
    LOCAL_CERTIFICATE_REJECTED = 3,
    PEER_CERTIFICATE_INVALID = 4,
    HOST_UNREACHABLE = 5,
    TLS_ERROR = 6,
    OTHER_ERROR = 7,
  };

  using ConnectCallback = std::function<void(const ConnectionInfo&)>;
  using CloseCallback = std::function<void(zyn::net::Endpoint, CloseReason)>;
  using FailureCallback = std::function<void(FailureReason)>;

  // Creates the implementation; starts nothing.
  ConnectionKeeper(const zyn::net::Endpoint& endpoint, const zyn::RetryPolicy& retry_policy,
                   const ReconnectPolicy& reconnect_policy, const zyn::net::ConnectionOptions& net_options,
                   const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_cb,
                   const CloseCallback& close_cb, const FailureCallback& failure_cb, const RpcInternals& internals);

  // Asks the keeper to connect: posts the connect step to the network
  // dispatcher and returns. What the step does depends on the keeper's state
  // when it runs. Any thread, any number of times.
  void Connect();

  // "ConnectionKeeper[<id> <endpoint>]", the first word of its log lines.
  std::string ToString() const;

  // The failure reason of a failed connection attempt: system errors 110,
  // 111, 113 and the OpenSSL reasons 134 and 1046 have their own reasons,
  // other TLS errors give TLS_ERROR, everything else OTHER_ERROR.
  static FailureReason MapFailureReason(const boost::system::error_code& ec);

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

class ConnectionKeeperBuilder {
 public:
  // A builder with no reconnection, default policies and options and no
  // callbacks.
  ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals, const zyn::net::Endpoint& endpoint);

  ConnectionKeeperBuilder& setRetryPolicy(const zyn::RetryPolicy& policy);
  ConnectionKeeperBuilder& setReconnectPolicy(const ReconnectPolicy& policy);
  ConnectionKeeperBuilder& setNetConnectionOptions(const zyn::net::ConnectionOptions& options);
  ConnectionKeeperBuilder& setRpcConnectionOptions(const RpcConnectionOptions& options);
  ConnectionKeeperBuilder& setConnectCallback(const ConnectionKeeper::ConnectCallback& callback);
  ConnectionKeeperBuilder& setFailureCallback(const ConnectionKeeper::FailureCallback& callback);
  ConnectionKeeperBuilder& setCloseCallback(const ConnectionKeeper::CloseCallback& callback);

  // A new keeper (with a new id) from the builder's fields; the builder is
  // not changed.
  ConnectionKeeper build() const;

 private:
  ConnectionKeeper::RpcInternals internals_;
  zyn::net::Endpoint endpoint_;
  zyn::RetryPolicy retry_policy_;
  ReconnectPolicy reconnect_policy_;
  zyn::net::ConnectionOptions net_options_;
  RpcConnectionOptions rpc_options_;
  ConnectionKeeper::ConnectCallback connect_cb_;
  ConnectionKeeper::CloseCallback close_cb_;
  ConnectionKeeper::FailureCallback failure_cb_;
};

}  // namespace zyn::rpc
