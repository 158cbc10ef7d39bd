/*
 * Answers introspection calls by walking one transport and copying what it reports into protobuf
 * messages. Each handler fills an empty response on its own stack, by passing a builder bound to
 * it into the matching enumeration, and completes the responder once that enumeration returns. The
 * builders keep only a reference, so they must not be used after the handler's response is gone.
 * Helpers in the unnamed namespace translate the enumerations and leave out endpoints without
 * text.
 */
#include "rpc/transport/rpc_cli_service.h"

#include <boost/uuid/uuid_io.hpp>

#include "quorix/zyn/rpc/rpc_cli.zyn.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/transport/transport.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {
namespace {

namespace pb = ::quorix::zyn::rpc;
namespace pbnet = ::quorix::zyn::net;

// The switch has no default label, so a value outside the enumeration drops out of it and is
// reported as SIDE_OTHER, and compilers that check switches can point out a newly added side.
pb::RpcStreamInfoMsg::Side SideMsg(RpcStreamSide side) {
  switch (side) {
    case RPC_STREAM_SIDE_CLIENT:
      return pb::RpcStreamInfoMsg::SIDE_CLIENT;
    case RPC_STREAM_SIDE_FORWARDER:
      return pb::RpcStreamInfoMsg::SIDE_FORWARDER;
    case RPC_STREAM_SIDE_SERVICE:
      return pb::RpcStreamInfoMsg::SIDE_SERVICE;
  }
  return pb::RpcStreamInfoMsg::SIDE_OTHER;
}

pb::RpcStreamInfoMsg::State StateMsg(RpcStreamState state) {
  switch (state) {
    case RPC_STREAM_STATE_OPENING:
      return pb::RpcStreamInfoMsg::STATE_OPENING;
    case RPC_STREAM_STATE_OPEN:
      return pb::RpcStreamInfoMsg::STATE_OPEN;
    case RPC_STREAM_STATE_CLOSED:
      return pb::RpcStreamInfoMsg::STATE_CLOSED;
  }
  // Reached only by a value that is none of the three states; the stream is still listed, with
  // STATE_OTHER.
  return pb::RpcStreamInfoMsg::STATE_OTHER;
}

// Sets the endpoint message that `mutable_endpoint` creates, unless the
// endpoint has no text (an accepted connection may have no connection
// endpoint).
void SetEndpoint(const zyn::net::Endpoint& endpoint,
                 pbnet::EndpointMsg* (pbnet::NetConnectionInfoMsg::*mutable_endpoint)(),
                 pbnet::NetConnectionInfoMsg* net) {
  // Test before calling the accessor: a protobuf mutable_ call makes the submessage present, so an
  // empty endpoint would otherwise appear as an EndpointMsg with a blank uri.
  if (endpoint.empty()) return;
  (net->*mutable_endpoint)()->set_uri(endpoint.uri());
}

}  // namespace

// The generated service's handlers over one transport.
class RpcCliService::impl final : public pb::RpcCliService::Service {
 public:
  explicit impl(Transport& transport) : transport_(transport) {}

  Status GetConnections(const ServerContext&, const pb::RpcConnectionsReqMsg&,
                        Responder<pb::RpcConnectionsRspMsg> responder) override {
    pb::RpcConnectionsRspMsg response;
    // The temporary builder writes straight into `response`, so the enumeration must have made its
    // last call to it before Complete is given the message.
    transport_.EnumerateConnections(ConnectionsRspBuilder(response));
    responder.Complete(response);
    return Status(StatusCode::SUCCESS);
  }

  Status GetStreams(const ServerContext&, const pb::RpcStreamsReqMsg&,
                    Responder<pb::RpcStreamsRspMsg> responder) override {
    pb::RpcStreamsRspMsg response;
    transport_.EnumerateStreams(StreamsRspBuilder(response));
    responder.Complete(response);
    return Status(StatusCode::SUCCESS);
  }

  Status GetServices(const ServerContext&, const pb::RpcServicesReqMsg&,
                     Responder<pb::RpcServicesRspMsg> responder) override {
    pb::RpcServicesRspMsg response;
    // A count of zero is only logged. The call still completes with SUCCESS, so a client has to
    // look at the list itself, not the status, to notice that nothing is registered.
    if (transport_.EnumerateServices(ServicesRspBuilder(response)) == 0) {
      ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC500").put("ZynRpcCli: no rpc service running");
    }
    responder.Complete(response);
    return Status(StatusCode::SUCCESS);
  }

 private:
  Transport& transport_;
};

RpcCliService::RpcCliService(Transport& transport) : impl_(std::make_unique<impl>(transport)) {}

// Defaulted here, where impl is a complete type, because unique_ptr needs the full definition to
// delete it.
RpcCliService::~RpcCliService() = default;

// Ownership stays with impl_: the caller must not delete the pointer, and it dangles once this
// object is destroyed.
ServiceBase* RpcCliService::service() { return impl_.get(); }

void RpcCliService::ServicesRspBuilder::operator()(const std::string& name) const { response_.add_services(name); }

void RpcCliService::StreamsRspBuilder::operator()(const RpcStreamInfo& info) const {
  pb::RpcStreamInfoMsg* stream = response_.add_streams();
  stream->set_id(boost::uuids::to_string(info.id));
  stream->set_priority(static_cast<uint32_t>(info.priority));
  stream->set_service(info.service);
  if (info.dst) stream->set_dst(*info.dst);
  if (info.src) stream->set_src(*info.src);
  stream->set_side(SideMsg(info.side));
  stream->set_state(StateMsg(info.state));
  stream->set_conn_id(info.conn_id);
  if (info.target_conn_id) stream->set_target_conn_id(*info.target_conn_id);
}

void RpcCliService::ConnectionsRspBuilder::operator()(const ConnectionInfo& info) const {
  pb::RpcConnectionInfoMsg* connection = response_.add_connections();
  connection->set_id(info.id);
  for (const std::string& id : info.remote_endpoint_ids) connection->add_remote_endpoint_ids(id);
  for (const std::string& service : info.remote_services) connection->add_remote_services(service);
  // Called unconditionally, so `net` is present for every connection, even when all its endpoints
  // are empty and the peer gave no certificate.
  pbnet::NetConnectionInfoMsg* net = connection->mutable_net();
  net->set_id(info.net_info.id);
  SetEndpoint(info.net_info.endpoint, &pbnet::NetConnectionInfoMsg::mutable_endpoint, net);
  SetEndpoint(info.net_info.local_endpoint, &pbnet::NetConnectionInfoMsg::mutable_local_endpoint, net);
  SetEndpoint(info.net_info.remote_endpoint, &pbnet::NetConnectionInfoMsg::mutable_remote_endpoint, net);
  const zyn::net::PeerAuthentication& peer = info.net_info.peer_authentication;
  FillPeerAuthentication(peer.certificate(), peer.certificate_sha256_digest(), net);
}

void RpcCliService::FillPeerAuthentication(const zyn::net::X509CertificatePtr& certificate,
                                           const std::optional<zyn::net::Sha256Digest>& digest,
                                           pbnet::NetConnectionInfoMsg* net) {
  // Leave before the mutable_ chain below, which would create both peer_authentication and its
  // certificate message. Either input alone is enough to create them.
  if (!certificate && !digest) return;
  pbnet::X509Msg* x509 = net->mutable_peer_authentication()->mutable_certificate();
  if (certificate) x509->set_pem(certificate->ToPemData());
  // The length is passed explicitly because the digest is raw bytes: one starting 0x41 0x00 would
  // be cut to a single character if read as a C string.
  if (digest) x509->set_sha256_digest(std::string(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

}  // namespace zyn::rpc
