// zyn::ZynProxy::ZYNProxyObsrvMetrics: the proxy's health as the node's
// health agent collects it. Start registers the process through the
// health-agent client (zyn::sha::ShaPmClient) with a heartbeat and one
// collect-metric subscription; each collection request is answered with a
// health metric of three sub-metrics (the uptime, the controller connection
// and the hubs' connections) and an overall status with its explanation.
// Nothing is computed between requests.
//
// Threading: construct, set, Start, Stop and destroy on one thread (the
// main thread). HandleNotifications and the collectors run on the client's
// thread; they read the connector and the hub list through those objects'
// own locks, and the metric page only there (Stop unregisters the handler
// and stops the client before it drops the page).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "proxy/mpa/ua_connection.h"
#include "proxy/subsystem_views.h"
#include "services/sha/sha_pm_client.h"

namespace zyn::ZynProxy {

// The values remembered between collections.
struct zyn_UWMetricZynProxyMetricPage {
  uint64_t start_timestamp = 0;
  bool ccp_connected = false;
  int32_t aph_status = 1;
};

class ZYNProxyObsrvMetrics {
 public:
  using Collector = std::function<void(const std::string&, const std::shared_ptr<quorix::zyn::sha::HealthMetricMsg>&)>;

  explicit ZYNProxyObsrvMetrics(std::string agent_endpoint = zyn::sha::kDefaultAgentEndpoint);
  ~ZYNProxyObsrvMetrics();

  ZYNProxyObsrvMetrics(const ZYNProxyObsrvMetrics&) = delete;
  ZYNProxyObsrvMetrics& operator=(const ZYNProxyObsrvMetrics&) = delete;

  // The hub cluster's list (empty: no hub configuration manager).
  void SetHubListReader(HubListReader hubs) { hubs_ = std::move(hubs); }
  void SetCcpConnection(boost::shared_ptr<mpa::ControllerConnector> connection) {
    ccp_connection_ = std::move(connection);
  }

  void Start();
  // Safe before Start and when called twice.
  void Stop();

  // The client's handler: one acknowledgement per collect request.
  zyn::sha::NotificationAckList HandleNotifications(const zyn::sha::NotificationList& notifications);

  // The hub-connection summary (1 none, 2 all connected, 3 none connected,
  // 4 some) and its text; and the status it is reported as.
  int GetAphConnectionStatus(std::string& text);
  static quorix::zyn::sha::HealthStatus ToHealthStatus(int summary);

 private:
  void CollectUptime(const std::string& name, const std::shared_ptr<quorix::zyn::sha::HealthMetricMsg>& metric);
  void CollectControllerConnectionStatus(const std::string& name,
                                         const std::shared_ptr<quorix::zyn::sha::HealthMetricMsg>& metric);
  void CollectManagerConnectionStatus(const std::string& name,
                                      const std::shared_ptr<quorix::zyn::sha::HealthMetricMsg>& metric);

  const std::string agent_endpoint_;
  std::map<std::string, Collector> collectors_;
  HubListReader hubs_;
  boost::shared_ptr<mpa::ControllerConnector> ccp_connection_;
  std::shared_ptr<zyn_UWMetricZynProxyMetricPage> metric_page_;
  std::unique_ptr<zyn::sha::ShaPmClient> sha_client_;
  const std::string subscription_key_;
  zyn::sha::NotificationList notifications_;
  std::shared_ptr<zyn::sha::NotificationHandler> notification_handler_;
};

}  // namespace zyn::ZynProxy
