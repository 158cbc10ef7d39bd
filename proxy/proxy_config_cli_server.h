// zyn::ZynProxy::ProxyConfigCliServer: the configuration query service
// (quorix.zyn.cli.ProxyConfigCliService) with the RPC introspection service,
// served on rpcCliListeningEndpoint (default "tcp://127.0.0.1:2080"): the
// connection and handshake states towards the controllers, the master
// controller, the transport-node uuid, the certificate and key file names,
// the controller connect time-out and the controller uuids.
//
// Neither service checks its caller, so Start logs a WARNING when the
// endpoint is not a loopback address (or a unix socket). A server that
// cannot listen is logged at ERROR and start-up goes on.
//
// Threading: construct, Start and destroy on the main thread, Start before
// the main loop runs or on it; every query runs on the provider's loop and
// reads the connector and the handshake views there without locks. The
// provider, connector and configuration manager outlive the server.
#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "proxy/mpa/ua_connection.h"
#include "proxy/subsystem_views.h"
#include "quorix/zyn/cli/proxy_config_cli.zyn.h"
#include "rpc/transport/server.h"

namespace zyn {
class AsioZynProvider;
namespace rpc {
class RpcCliService;
}
}  // namespace zyn

namespace zyn::ZynProxy {

class ConfigManager;

// The reply numbers of the connector's connection states and of the
// handshake states; 0 (after a WARNING) for a value outside them.
quorix::zyn::cli::VmhConnectionStateResponseMsg::ConnectionState ToReplyConnectionState(int state);
quorix::zyn::cli::VmhStateResponseMsg::VmhState ToReplyVmhState(int state);

class ProxyConfigCliServer : public quorix::zyn::cli::ProxyConfigCliService::Service {
 public:
  // Controller-cluster nodes: the first-generation handshake client.
  ProxyConfigCliServer(AsioZynProvider& provider, boost::shared_ptr<mpa::ControllerConnector> connector,
                       boost::shared_ptr<ConfigManager> config, HandshakeClientView client);
  // Every other node: the handshake manager.
  ProxyConfigCliServer(AsioZynProvider& provider, boost::shared_ptr<mpa::ControllerConnector> connector,
                       boost::shared_ptr<ConfigManager> config, HandshakeManagerView manager);
  ~ProxyConfigCliServer() override;

  // Builds and starts the server; a second call replaces the first one.
  void Start();

  rpc::Status GetVmhConnectionState(const rpc::ServerContext& context,
                                    const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                    rpc::Responder<quorix::zyn::cli::VmhConnectionStateResponseMsg> responder) override;
  rpc::Status GetVmhState(const rpc::ServerContext& context, const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                          rpc::Responder<quorix::zyn::cli::VmhStateResponseMsg> responder) override;
  rpc::Status GetVmhMasterCcpUuid(const rpc::ServerContext& context,
                                  const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                  rpc::Responder<quorix::zyn::cli::VmhMasterCcpUuidResponseMsg> responder) override;
  rpc::Status GetHostCertificateFile(
      const rpc::ServerContext& context, const quorix::zyn::cli::ProxyConfigQueryMsg& request,
      rpc::Responder<quorix::zyn::cli::HostCertificateFileResponseMsg> responder) override;
  rpc::Status GetTransportNodeUuid(const rpc::ServerContext& context,
                                   const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                   rpc::Responder<quorix::zyn::cli::TransportNodeUuidResponseMsg> responder) override;
  rpc::Status GetHostPrivateKeyFile(const rpc::ServerContext& context,
                                    const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                    rpc::Responder<quorix::zyn::cli::HostPrivateKeyFileResponseMsg> responder) override;
  rpc::Status GetCcpConnectTimeout(const rpc::ServerContext& context,
                                   const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                   rpc::Responder<quorix::zyn::cli::CcpConnectTimeoutResponseMsg> responder) override;
  rpc::Status GetDefaultCcpUuid(const rpc::ServerContext& context, const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                                rpc::Responder<quorix::zyn::cli::DefaultCcpUuidResponseMsg> responder) override;
  rpc::Status GetAllCcpUuid(const rpc::ServerContext& context, const quorix::zyn::cli::ProxyConfigQueryMsg& request,
                            rpc::Responder<quorix::zyn::cli::AllCcpUuidResponseMsg> responder) override;

 private:
  AsioZynProvider& provider_;
  boost::shared_ptr<mpa::ControllerConnector> connector_;
  boost::shared_ptr<ConfigManager> config_;
  HandshakeClientView client_;
  HandshakeManagerView manager_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::RpcCliService> introspection_;
};

}  // namespace zyn::ZynProxy
