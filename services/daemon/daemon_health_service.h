// zyn::DaemonHealthService: the daemon-health service of a daemon
// (quorix.zyn.daemon.DaemonHealth). Echo answers at once with the request's
// text, so a peer that gets its answer knows that the daemon's loop turns.
// It also holds the daemon's product version, which the daemon passes in.
//
// Stateless apart from the version, which is fixed at construction: one
// instance serves every connection of its provider, on that provider's loop.
// The owner registers it with a server builder and keeps it alive as long as
// the server serves it.
#pragma once

#include "quorix/zyn/common.pb.h"
#include "quorix/zyn/daemon/daemon.zyn.h"

namespace zyn {

class DaemonHealthService : public quorix::zyn::daemon::DaemonHealth::Service {
 public:
  using EchoMsg = quorix::zyn::daemon::EchoMsg;

  explicit DaemonHealthService(const quorix::zyn::ProductVersionMsg& version);

  const quorix::zyn::ProductVersionMsg& version() const { return version_; }

  rpc::Status Echo(const rpc::ServerContext& context, const EchoMsg& request,
                   rpc::Responder<EchoMsg> responder) override;

 private:
  const quorix::zyn::ProductVersionMsg version_;
};

}  // namespace zyn
