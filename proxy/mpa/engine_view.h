// zyn::mpa::EngineView: what the management plane's messaging service and
// heartbeat supervision need of the forwarding engine: which hub a call's
// connection belongs to and whether that hub is the master's or one of the
// cluster's, the master MP to blacklist, a reset, and configuration updates
// handed over for processing. The engine implements it; the services hold
// it weakly and call it on the main loop.
#pragma once

#include <cstdint>
#include <string>

#include "quorix/zyn/common.pb.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "rpc/connection/service_support.h"

namespace zyn::mpa {

class EngineView {
 public:
  virtual ~EngineView() = default;

  // The hub whose live connection has `connection_id`; empty when it is no
  // hub's.
  virtual std::string GetHubUuidOfConnection(uint32_t connection_id) = 0;
  virtual bool IsCurrentMaster(const std::string& uuid) = 0;
  // Whether `uuid` is a hub of the current cluster.
  virtual bool IsMpInCluster(const std::string& uuid) = 0;
  virtual std::string GetMasterMp() = 0;
  // Remembers the hub hosting `mp_uuid` as blacklisted; empty clears.
  virtual void BlacklistMp(const std::string& mp_uuid) = 0;
  // Queues a RESET: the engine recovers and discovers again.
  virtual void SignalReset() = 0;
  // A configuration update accepted from the master; `responder` is
  // answered once it was processed.
  virtual void OnConfigurationUpdated(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                      const rpc::Responder<quorix::zyn::VoidMsg>& responder) = 0;
  virtual void OnUnifiedConfigurationUpdated(
      const quorix::zyn::messaging::ConfigurationMsg& configuration,
      const rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg>& responder) = 0;
};

}  // namespace zyn::mpa
