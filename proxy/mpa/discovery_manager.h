// zyn::mpa::DiscoveryManager: asks one hub which management-plane node is
// master. Discover sends a discovery request (the agent's product version
// and the MPs to avoid) in the unified envelope to the hub's discovery
// service over a stub made synchronously, and blocks until the call has
// finished or 30 s have passed on the steady clock (one deadline, taken
// once). The answer carries the management plane's configuration.
//
// The call's callbacks arrive on the main provider's loop in a
// DiscoveryObserver stamped with the manager's counter: an answer whose
// stamp no longer matches (Discover has given up) is dropped, one that
// arrives after the manager is gone is only logged.
//
// One manager per hub of a discovery pass, held by a boost shared pointer
// (the observer holds it weakly). Discover runs on the agent thread only,
// never on the main loop; its waits are interruption points.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "proxy/mpa/aph_config.h"
#include "quorix/zyn/messaging/messaging.zyn.h"
#include "rpc/wire/call_observer.h"

namespace zyn::rpc {
class ZynRpcProvider;
}

namespace zyn::mpa {

class DiscoveryManager : public boost::enable_shared_from_this<DiscoveryManager> {
 public:
  using ResponseMsg = quorix::zyn::messaging::DiscoveryResponseMsg;

  class DiscoveryObserver : public rpc::CallObserver<quorix::zyn::messaging::GenericUnifiedMsg> {
   public:
    DiscoveryObserver(boost::weak_ptr<DiscoveryManager> manager, std::string endpoint, std::string aph_uuid,
                      uint64_t counter);
    void Next(const quorix::zyn::messaging::GenericUnifiedMsg& message) override;
    // Deletes the observer.
    void CallStatus(const rpc::Status& status) override;

   private:
    boost::weak_ptr<DiscoveryManager> manager_;
    std::string endpoint_;
    std::string aph_uuid_;
    uint64_t counter_;
  };

  DiscoveryManager(rpc::ZynRpcProvider& rpc_provider, const std::string& client_id, uint32_t build_number,
                   uint32_t wait_s = 30);

  // True with `out` filled when the hub answered with SUCCESS in time.
  bool Discover(const AphInfo& hub, const std::vector<AphInfo>& excluded, ResponseMsg* out);
  bool CreateDiscoveryRequest(const std::vector<AphInfo>& excluded,
                              quorix::zyn::messaging::DiscoveryRequestMsg* request);
  void NewDiscoveryCounter();
  uint64_t GetDiscoveryCounter() const { return discover_counter_.load(); }
  void SetResponse(const ResponseMsg& response);
  void SetCallStatus(const rpc::Status& status);
  // The endpoint a hub is asked at.
  std::string DiscoveryEndpoint(const AphInfo& hub) const;

 private:
  std::string current_aph_uuid_;
  rpc::ZynRpcProvider& rpc_provider_;
  const std::string client_id_;
  ResponseMsg response_;
  bool done_ = false;
  boost::mutex lock_;
  boost::condition_variable cv_;
  const uint32_t build_number_;
  const uint32_t wait_s_;
  std::atomic<uint64_t> discover_counter_{0};
  rpc::Status status_;
};

}  // namespace zyn::mpa
