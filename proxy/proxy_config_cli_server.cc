/*
 * Answers read-only queries about the proxy's configuration and its controller connections over
 * RPC. Start registers this object and an introspection service on one listening endpoint; each
 * handler then fills a reply from the configuration manager, the connector or a handshake view,
 * completes the responder and returns success. Which constructor ran decides the form of the two
 * state replies: a single state from the client view, or a list by uuid from the manager view.
 * Absent sources leave reply fields unset and do not fail the query.
 */
#include "proxy/proxy_config_cli_server.h"

#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "proxy/config_manager.h"
#include "proxy/log.h"
#include "rpc/transport/rpc_cli_service.h"
#include "rpc/transport/server_builder.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

using quorix::zyn::cli::AllCcpUuidResponseMsg;
using quorix::zyn::cli::CcpConnectTimeoutResponseMsg;
using quorix::zyn::cli::DefaultCcpUuidResponseMsg;
using quorix::zyn::cli::HostCertificateFileResponseMsg;
using quorix::zyn::cli::HostPrivateKeyFileResponseMsg;
using quorix::zyn::cli::ProxyConfigQueryMsg;
using quorix::zyn::cli::TransportNodeUuidResponseMsg;
using quorix::zyn::cli::VmhConnectionStateResponseMsg;
using quorix::zyn::cli::VmhMasterCcpUuidResponseMsg;
using quorix::zyn::cli::VmhStateResponseMsg;

namespace {

// Shared by the handlers, which return it also when a reply has fields left unset, so a caller has
// to look at the reply itself to see that nothing was known.
const rpc::Status kOk(rpc::StatusCode::SUCCESS);

// Whether only this node can reach `endpoint`: a unix socket, or a host that
// is a loopback address or "localhost".
bool IsLocalOnly(const zyn::net::Endpoint& endpoint) {
  // Tested before the host is looked at, since a unix socket is local whatever its host part
  // holds.
  if (endpoint.is_unix_family()) return true;
  if (endpoint.host() == "localhost") return true;
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(endpoint.host(), error);
  return !error && address.is_loopback();
}

}  // namespace

VmhConnectionStateResponseMsg::ConnectionState ToReplyConnectionState(int state) {
  // Maps name by name, so the connector's numbers and the reply's need not agree. There is no
  // default case: an unlisted value drops out of the switch to the warning below.
  switch (state) {
    case mpa::DISCONNECTED:
      return VmhConnectionStateResponseMsg::CONNECTION_STATE_DISCONNECTED;
    case mpa::CONNECTING:
      return VmhConnectionStateResponseMsg::CONNECTION_STATE_CONNECTING;
    case mpa::FAILED:
      return VmhConnectionStateResponseMsg::CONNECTION_STATE_FAILED;
    case mpa::CONNECTED:
      return VmhConnectionStateResponseMsg::CONNECTION_STATE_CONNECTED;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("ProxyConfigCliServer: invalid connection state [%d]", state);
  return VmhConnectionStateResponseMsg::CONNECTION_STATE_INVALID;
}

VmhStateResponseMsg::VmhState ToReplyVmhState(int state) {
  // Handshake states 0..10 in order; Active (10) is reply 5.
  static const VmhStateResponseMsg::VmhState kReply[] = {
      VmhStateResponseMsg::VMH_STATE_STARTING,
      VmhStateResponseMsg::VMH_STATE_REQUESTING_STUB,
      VmhStateResponseMsg::VMH_STATE_CHECKING_VERSION,
      VmhStateResponseMsg::VMH_STATE_GETTING_MASTER,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_PREPARE_STUB,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_PREPARE_STUB_DONE,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_START,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_STOP_REQUEST,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_STOP,
      VmhStateResponseMsg::VMH_STATE_DATA_SYNC_STOP_DONE,
      VmhStateResponseMsg::VMH_STATE_ACTIVE,
  };
  // The table has 11 entries, so 0 to 10 are looked up, while -1 and 11 fall through to the
  // warning. The position is the handshake state, so a new state must be inserted at its own
  // number.
  if (state >= 0 && state < static_cast<int>(sizeof(kReply) / sizeof(kReply[0]))) return kReply[state];
  ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("ProxyConfigCliServer: invalid VmhState [%d]", state);
  return VmhStateResponseMsg::VMH_STATE_INVALID;
}

// Leaves manager_ default-constructed; the state handlers take an unset manager_.states as the
// sign to answer with the single-client form.
ProxyConfigCliServer::ProxyConfigCliServer(AsioZynProvider& provider,
                                           boost::shared_ptr<mpa::ControllerConnector> connector,
                                           boost::shared_ptr<ConfigManager> config, HandshakeClientView client)
    : provider_(provider), connector_(std::move(connector)), config_(std::move(config)), client_(std::move(client)) {}

// Here client_ stays default-constructed, and a set manager_.states makes the state handlers
// answer with one entry per uuid.
ProxyConfigCliServer::ProxyConfigCliServer(AsioZynProvider& provider,
                                           boost::shared_ptr<mpa::ControllerConnector> connector,
                                           boost::shared_ptr<ConfigManager> config, HandshakeManagerView manager)
    : provider_(provider), connector_(std::move(connector)), config_(std::move(config)), manager_(std::move(manager)) {}

ProxyConfigCliServer::~ProxyConfigCliServer() {
  // Unregistering comes before the resets because it needs introspection_ alive to name its
  // service, and because the provider's registry must not keep entries for objects about to go.
  if (introspection_) provider_.rpc().registry().UnregisterService(introspection_->service());
  // A set server_ doubles as the mark that Start has registered this object.
  if (server_) provider_.rpc().registry().UnregisterService(this);
  introspection_.reset();
  server_.reset();
}

void ProxyConfigCliServer::Start() {
  // On a first call both pointers are null and this block does nothing. On a later call it takes
  // back the earlier registrations and drops the old server before the new one is built for the
  // endpoint.
  if (introspection_) provider_.rpc().registry().UnregisterService(introspection_->service());
  if (server_) provider_.rpc().registry().UnregisterService(this);
  server_.reset();
  introspection_.reset();

  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  // Read from the configuration at each Start, so a repeated call uses the address given at that
  // time.
  const zyn::net::Endpoint endpoint(config_->rpc_cli_listening_endpoint());
  // This only warns; the server is started on the endpoint all the same.
  if (!IsLocalOnly(endpoint)) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put(
            "ProxyConfigCliServer: %s is not a loopback address: the configuration and RPC query services "
            "answer every peer that reaches it, without authentication",
            endpoint.uri().c_str());
  }
  builder.AddListeningEndpoint(endpoint, zyn::net::ConnectionOptions(), rpc::RpcConnectionOptions());
  rpc::RpcServiceOptions options;
  options.channel.priority = rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  builder.RegisterService(this, options);
  // Held in a member, not a local, because its service is still used after Start returns and the
  // destructor needs it to unregister.
  introspection_ = std::make_unique<rpc::RpcCliService>(provider_.rpc().transport());
  builder.RegisterService(introspection_->service(), options);
  std::unique_ptr<rpc::ZynRpcServer> server = builder.BuildStarted();
  // A failed start is not thrown or returned to the caller; the log line is the only report. The
  // reasons are joined with "; ", so two of them read "first; second".
  if (server->error()) {
    std::string why;
    for (const auto& failure : server->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).put("ProxyConfigCliServer: %s", why.c_str());
  }
  // Stored even after a failure, so that the destructor or the next Start still unregisters this
  // object.
  server_ = std::move(server);
}

rpc::Status ProxyConfigCliServer::GetVmhConnectionState(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                        rpc::Responder<VmhConnectionStateResponseMsg> responder) {
  VmhConnectionStateResponseMsg reply;
  // Selects the reply form. In the single-client form client_.state is only tested for presence,
  // as the value itself comes from the connector; without either of them the state stays unset.
  if (!manager_.states) {
    if (client_.state && connector_) {
      reply.set_state(ToReplyConnectionState(connector_->GetVersionMastershipClientConnectionState()));
    }
  } else if (connector_) {
    // Filled by the connector as an output argument and then copied into the ordered map.
    mpa::CcpConnectionStates states;
    connector_->GetCcpConnectionStates(states);
    // In uuid order, so that the reply does not change with the hash table.
    const std::map<std::string, mpa::EndpointConnectionState> sorted(states.begin(), states.end());
    for (const auto& [uuid, state] : sorted) {
      auto* entry = reply.add_states();
      entry->set_uuid(uuid);
      entry->set_state(ToReplyConnectionState(state));
    }
  }
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetVmhState(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                              rpc::Responder<VmhStateResponseMsg> responder) {
  VmhStateResponseMsg reply;
  // Unlike the connection query, this one takes its values from the handshake views and does not
  // need the connector. Manager entries keep the order in which the view yields them.
  if (!manager_.states) {
    if (client_.state) reply.set_state(ToReplyVmhState(client_.state()));
  } else {
    for (const auto& [uuid, state] : manager_.states()) {
      auto* entry = reply.add_states();
      entry->set_uuid(uuid);
      entry->set_state(ToReplyVmhState(state));
    }
  }
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetVmhMasterCcpUuid(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                      rpc::Responder<VmhMasterCcpUuidResponseMsg> responder) {
  VmhMasterCcpUuidResponseMsg reply;
  // Asked of the connector in both constructor forms; with no connector the uuid stays unset.
  if (connector_) reply.set_uuid(connector_->GetVersionMastershipClientMasterCCPUuid());
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetHostCertificateFile(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                         rpc::Responder<HostCertificateFileResponseMsg> responder) {
  HostCertificateFileResponseMsg reply;
  // Passes on the configured name; the file is not opened here, so a missing one goes unnoticed.
  reply.set_file(config_->host_certificate_file());
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetTransportNodeUuid(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                       rpc::Responder<TransportNodeUuidResponseMsg> responder) {
  TransportNodeUuidResponseMsg reply;
  // Asked of the configuration manager on each query; this class keeps no copy.
  reply.set_uuid(config_->GetTransportNodeUuid());
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetHostPrivateKeyFile(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                        rpc::Responder<HostPrivateKeyFileResponseMsg> responder) {
  HostPrivateKeyFileResponseMsg reply;
  // Only the name of the key file goes into the reply; the key is not read here.
  reply.set_file(config_->host_private_key_file());
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetCcpConnectTimeout(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                       rpc::Responder<CcpConnectTimeoutResponseMsg> responder) {
  CcpConnectTimeoutResponseMsg reply;
  // Passed on as configured, with no change of unit or range check.
  reply.set_timeout(config_->ccp_connection_timers().connect_timeout);
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetDefaultCcpUuid(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                    rpc::Responder<DefaultCcpUuidResponseMsg> responder) {
  DefaultCcpUuidResponseMsg reply;
  reply.set_uuid(config_->default_ccp_uuid());
  responder.Complete(reply);
  return kOk;
}

rpc::Status ProxyConfigCliServer::GetAllCcpUuid(const rpc::ServerContext&, const ProxyConfigQueryMsg&,
                                                rpc::Responder<AllCcpUuidResponseMsg> responder) {
  AllCcpUuidResponseMsg reply;
  // Keeps the order of the configured list, without the sorting done for connection states. Each
  // uuid also writes one INFO line, which does not name it; an empty list gives an empty reply and
  // no log lines.
  for (const std::string& uuid : config_->GetCcpUuidList()) {
    reply.add_uuids(uuid);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("all_ccp_uuid_iterator");
  }
  responder.Complete(reply);
  return kOk;
}

}  // namespace zyn::ZynProxy
