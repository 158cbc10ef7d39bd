// zyn::rpc::RpcCliService: the RPC introspection service
// quorix.zyn.rpc.RpcCliService. It shows what one transport holds, answering
// each of its three unary calls with a snapshot built from one enumeration
// of the transport:
//   GetServices     the services registered locally, in the registry's order;
//   GetStreams      every stream of every connection;
//   GetConnections  every connection, with what its peer announced, its
//                   network endpoints and the peer's certificate.
// Requests are not read and no call fails; a transport with no local service
// answers an empty list and logs "errorCode:RPC500".
//
// The service object (service()) is registered through a ServerBuilder, or a
// service registry, of any provider; the RpcCliService must outlive that
// registration and the transport must outlive the RpcCliService. Handlers run
// on the loop of the provider that serves the call and hold no lock of their
// own; the enumerations take the transport's and the connections' locks.
//
// The response builders are the callbacks handed to the enumerations, one
// call per item; each appends to the response it is bound to by reference.
// They are public so that the mapping can be checked without a transport.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/x509_certificate.h"
#include "quorix/zyn/rpc/rpc_cli.pb.h"

namespace zyn::rpc {

class ConnectionInfo;
class RpcStreamInfo;
class ServiceBase;
class Transport;

class RpcCliService {
 public:
  explicit RpcCliService(Transport& transport);
  ~RpcCliService();

  RpcCliService(const RpcCliService&) = delete;
  RpcCliService& operator=(const RpcCliService&) = delete;

  // The generated service object, for ServerBuilder::RegisterService.
  ServiceBase* service();

  // Appends each service name to `services`.
  class ServicesRspBuilder {
   public:
    explicit ServicesRspBuilder(::quorix::zyn::rpc::RpcServicesRspMsg& response) : response_(response) {}
    void operator()(const std::string& name) const;

   private:
    ::quorix::zyn::rpc::RpcServicesRspMsg& response_;
  };

  // Appends one RpcStreamInfoMsg per stream: the id as lower-case uuid
  // text, the priority value as it is, `dst`, `src` and `target_conn_id`
  // only when present, side and state shifted by one (0 for values outside
  // the enumerations).
  class StreamsRspBuilder {
   public:
    explicit StreamsRspBuilder(::quorix::zyn::rpc::RpcStreamsRspMsg& response) : response_(response) {}
    void operator()(const RpcStreamInfo& info) const;

   private:
    ::quorix::zyn::rpc::RpcStreamsRspMsg& response_;
  };

  // Appends one RpcConnectionInfoMsg per connection: the id, the announced
  // endpoint ids and services in order, and `net` with the network
  // connection's number, each endpoint whose text is not empty and the
  // peer's authentication (FillPeerAuthentication). The connection's
  // priority is not carried.
  class ConnectionsRspBuilder {
   public:
    explicit ConnectionsRspBuilder(::quorix::zyn::rpc::RpcConnectionsRspMsg& response) : response_(response) {}
    void operator()(const ConnectionInfo& info) const;

   private:
    ::quorix::zyn::rpc::RpcConnectionsRspMsg& response_;
  };

  // Sets `net`'s peer_authentication when a certificate or a digest is
  // given: the certificate's PEM text and the digest's 32 raw bytes, each
  // only when present.
  static void FillPeerAuthentication(const zyn::net::X509CertificatePtr& certificate,
                                     const std::optional<zyn::net::Sha256Digest>& digest,
                                     ::quorix::zyn::net::NetConnectionInfoMsg* net);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace zyn::rpc
