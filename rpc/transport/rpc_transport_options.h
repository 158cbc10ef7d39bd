// zyn::rpc::RpcTransportOptions: the provider-wide switches the transport
// hands to every RPC connection it creates. A plain value.
#pragma once

namespace zyn::rpc {

struct RpcTransportOptions {
  // Forwarded streams carry the "source-connection-thumbprint" header with
  // the certificate thumbprint of the connection they came from.
  bool insert_src_cert_thumbprint = false;
};

}  // namespace zyn::rpc
