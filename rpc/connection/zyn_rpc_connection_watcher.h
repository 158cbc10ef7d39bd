// zyn::rpc::ZynRpcConnectionWatcher: the process-wide observer of RPC
// connections whose peer presented a certificate. A connection tells it,
// from tasks posted on the connection's user dispatcher, once its settings
// have been accepted (OnConnectionEstablished) and whenever it is closed
// (OnConnectionClosed). The revocation manager implements it and closes the
// connections it refuses itself.
//
// The watcher in force is installed with SetRpcConnectionWatcher; a posted
// task takes a strong reference when it runs, so a watcher removed or
// destroyed meanwhile is not called. SetRpcConnectionWatcher and
// GetRpcConnectionWatcher may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/x509_certificate.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class RpcConnection;

class ZynRpcConnectionWatcher {
 public:
  // The connection `connection` (id `connection_id`, described by `name`, to
  // or on `endpoint`) was negotiated; its peer presented `chain`, leaf first.
  // True keeps the connection; false means the watcher writes the reason
  // into `reason` and closes the connection itself. Runs on the connection's
  // user dispatcher.
  virtual bool OnConnectionEstablished(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                                       uint32_t connection_id, const std::string& name,
                                       const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) = 0;

  // `connection` was closed. Runs on the connection's user dispatcher.
  virtual void OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) = 0;

  virtual ~ZynRpcConnectionWatcher() = default;
};

// Installs `watcher` as the process-wide watcher (null removes it).
void SetRpcConnectionWatcher(std::shared_ptr<ZynRpcConnectionWatcher> watcher);

// The process-wide watcher, null when none is installed.
std::shared_ptr<ZynRpcConnectionWatcher> GetRpcConnectionWatcher();

}  // namespace zyn::rpc
