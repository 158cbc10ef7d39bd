/*
 * Answers a collect request by running a table of named collectors, each of which appends one
 * sub-metric to a fresh message, and then derives the overall status from what they left behind.
 * The two connection collectors pass their result on through the shared metric page, so they have
 * to run before the overall status is worked out. Start fills the page and the table before it
 * registers the handler that uses them. The page also holds the previous result, which lets a
 * change be logged once rather than on each request.
 */
#include "proxy/zyn_proxy_obsrv_metrics.h"

#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "proxy/log.h"
#include "proxy/mpa/aph_config.h"

namespace zyn::ZynProxy {

using quorix::zyn::sha::HealthMetricMsg;
using quorix::zyn::sha::HealthStatus;

namespace {

constexpr const char* kProcessName = "zyn-proxy";
// Joined with the collector's table key to form the full sub-metric name, for example
// "zyn-proxy.zyn-proxy.uptime".
constexpr const char* kSubMetricPrefix = "zyn-proxy.zyn-proxy.";

std::string StatusName(HealthStatus status) { return quorix::zyn::sha::HealthStatus_Name(status); }

}  // namespace

// Only stores the endpoint and the key; no client exists until Start. The key serves both for the
// subscription and as the fallback key in HandleNotifications.
ZYNProxyObsrvMetrics::ZYNProxyObsrvMetrics(std::string agent_endpoint)
    : agent_endpoint_(std::move(agent_endpoint)), subscription_key_("kvo-health-monitor.zyn-proxy.zyn-proxy.all") {}

ZYNProxyObsrvMetrics::~ZYNProxyObsrvMetrics() = default;

void ZYNProxyObsrvMetrics::Start() {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("ZYNHealthMetrics: Start");
  // Destroys a client left from an earlier Start before its replacement is constructed, so the two
  // never exist side by side.
  sha_client_.reset();
  sha_client_ = std::make_unique<zyn::sha::ShaPmClient>(kProcessName, agent_endpoint_);
  sha_client_->SetProcessName(kProcessName);
  metric_page_ = std::make_shared<zyn_UWMetricZynProxyMetricPage>();
  metric_page_->start_timestamp = zyn::sha::GetTimestamp();
  // The collectors and the handler capture this, so the object must outlive their use by the
  // client. The map is ordered by key, so sub-metrics are added as controller, manager, uptime,
  // whatever the order of insertion here.
  collectors_.clear();
  collectors_["uptime"] = [this](const std::string& name, const std::shared_ptr<HealthMetricMsg>& metric) {
    CollectUptime(name, metric);
  };
  collectors_["controller_connection_status"] = [this](const std::string& name,
                                                       const std::shared_ptr<HealthMetricMsg>& metric) {
    CollectControllerConnectionStatus(name, metric);
  };
  collectors_["manager_connection_status"] = [this](const std::string& name,
                                                    const std::shared_ptr<HealthMetricMsg>& metric) {
    CollectManagerConnectionStatus(name, metric);
  };
  sha_client_->Start();
  sha_client_->StartProcessHeartbeat(5, 30);
  notifications_.push_back(std::make_shared<zyn::sha::CollectMetricNotification>(subscription_key_, 5));
  notification_handler_ = std::make_shared<zyn::sha::NotificationHandler>(
      [this](const zyn::sha::NotificationList& notifications) { return HandleNotifications(notifications); },
      notifications_, "metric-zyn-proxy-handler");
  // Comes last because a request may arrive once the handler is registered, and by then the page
  // and the collectors must be in place.
  sha_client_->RegisterNotificationHandler(notification_handler_);
}

void ZYNProxyObsrvMetrics::Stop() {
  if (sha_client_) {
    if (notification_handler_) {
      sha_client_->UnregisterNotificationHandler(notification_handler_);
      notification_handler_.reset();
    }
    sha_client_->StopProcessHeartbeat();
    sha_client_->Stop();
    sha_client_.reset();
  }
  metric_page_.reset();
}

zyn::sha::NotificationAckList ZYNProxyObsrvMetrics::HandleNotifications(
    const zyn::sha::NotificationList& notifications) {
  zyn::sha::NotificationAckList acks;
  for (const auto& notification : notifications) {
    // A notification of another type is logged and gets no acknowledgement, so the returned list
    // can be shorter than the input.
    if (notification->type() != zyn::sha::COLLECT_METRIC) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("ZYNHealthMetrics: Unsupported notification type %d", notification->type());
      continue;
    }
    auto metric = std::make_shared<HealthMetricMsg>();
    // Must precede the reads of the page below: the collectors refresh ccp_connected and
    // aph_status, and reading first would report the previous request's state.
    for (const auto& [name, collect] : collectors_) collect(name, metric);
    const auto* collect = dynamic_cast<const zyn::sha::CollectMetricNotification*>(notification.get());
    const std::string key = collect ? collect->key() : subscription_key_;
    metric->set_key(key);
    metric->set_code(23);
    const bool ccp = metric_page_ && metric_page_->ccp_connected;
    // Only summary 3 counts as down. With some hubs connected (4) or none known (1), the overall
    // status can still be UP, although the hub sub-metric then says DEGRADED or NOT_AVAILABLE.
    const bool aph_down = metric_page_ && metric_page_->aph_status == 3;
    std::vector<std::pair<const char*, const char*>> details;
    if (aph_down) details.emplace_back("APH", "DISCONNECTED");
    if (!ccp) details.emplace_back("CCP", "DISCONNECTED");
    // Both links good gives UP, both lost gives DOWN, and one lost gives DEGRADED. For example,
    // ccp_connected false with aph_status 1 yields DEGRADED and the single detail CCP. A null page
    // reads the same way.
    if (ccp && !aph_down) {
      metric->set_status(quorix::zyn::sha::HEALTH_STATUS_UP);
    } else if (!ccp && aph_down) {
      metric->set_status(quorix::zyn::sha::HEALTH_STATUS_DOWN);
    } else {
      metric->set_status(quorix::zyn::sha::HEALTH_STATUS_DEGRADED);
    }
    if (!details.empty()) {
      auto* localizable = metric->mutable_details();
      localizable->set_text("connection_down");
      localizable->set_number(3);
      for (const auto& [k, v] : details) {
        auto* pair = localizable->add_args();
        pair->set_key(k);
        pair->set_value(v);
      }
    }
    metric->set_timestamp(zyn::sha::GetTimestamp());
    acks.push_back(std::make_shared<zyn::sha::CollectMetricNotificationAck>(notification->text(), key, metric));
  }
  return acks;
}

void ZYNProxyObsrvMetrics::CollectUptime(const std::string& name, const std::shared_ptr<HealthMetricMsg>& metric) {
  auto* sub = metric->add_sub_metrics();
  sub->set_name(kSubMetricPrefix + name);
  sub->clear_metric_value();
  // Without a page the start counts as 0, so the value reported is the whole current timestamp.
  const uint64_t start = metric_page_ ? metric_page_->start_timestamp : 0;
  sub->mutable_counter()->set_value(zyn::sha::GetTimestamp() - start);
}

void ZYNProxyObsrvMetrics::CollectControllerConnectionStatus(const std::string& name,
                                                             const std::shared_ptr<HealthMetricMsg>& metric) {
  auto* sub = metric->add_sub_metrics();
  sub->set_name(kSubMetricPrefix + name);
  const bool cached = metric_page_ && metric_page_->ccp_connected;
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
      .put("ZYNHealthMetrics: Cached CCP Connection status: %s", cached ? "CONNECTED" : "DISCONNECTED");
  // The status comes from asking the connector now, not from the cached flag; having no connector
  // counts as disconnected.
  const bool connected = ccp_connection_ && ccp_connection_->IsConnectedToCcp(std::string());
  const HealthStatus status = connected ? quorix::zyn::sha::HEALTH_STATUS_UP : quorix::zyn::sha::HEALTH_STATUS_DOWN;
  sub->set_status(status);
  // The page is written only on a change. It starts as false, so a first collection that finds no
  // connection logs no change.
  if (metric_page_ && connected != metric_page_->ccp_connected) {
    metric_page_->ccp_connected = connected;
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("ZYNHealthMetrics: CCP Connection status has changed %s", StatusName(status).c_str());
  }
}

void ZYNProxyObsrvMetrics::CollectManagerConnectionStatus(const std::string& name,
                                                          const std::shared_ptr<HealthMetricMsg>& metric) {
  auto* sub = metric->add_sub_metrics();
  sub->set_name(kSubMetricPrefix + name);
  const int cached = metric_page_ ? metric_page_->aph_status : 1;
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
      .put("ZYNHealthMetrics: Cached APH Connection status: %s", StatusName(ToHealthStatus(cached)).c_str());
  std::string text;
  const int summary = GetAphConnectionStatus(text);
  sub->set_status(ToHealthStatus(summary));
  // Compares the summaries, not the texts: if one hub drops while another connects and the summary
  // stays 4, no change is logged. The text goes to the log only, not into the metric.
  if (metric_page_ && summary != metric_page_->aph_status) {
    metric_page_->aph_status = summary;
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("ZYNHealthMetrics: APH Connection status has changed %s", text.c_str());
  }
}

// Having no reader, a reader without a configuration and an empty list all give summary 1, but the
// texts differ; the empty list serializes as "[]".
int ZYNProxyObsrvMetrics::GetAphConnectionStatus(std::string& text) {
  int summary = 1;
  if (!hubs_) {
    text = "APH Configuration Not Available";
  } else if (std::optional<std::vector<mpa::AphInfo>> hubs = hubs_(); !hubs) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("ZYNHealthMetrics: APH cluster configuration not available");
    text = "[\"APH cluster configuration not available\"]";
  } else {
    boost::json::array list;
    size_t connected = 0;
    for (const mpa::AphInfo& hub : *hubs) {
      boost::json::object entry;
      entry["UUID"] = hub.uuid;
      entry["STATUS"] = mpa::AphConnectionStateToString(hub.connection_state);
      list.push_back(std::move(entry));
      if (hub.connection_state == mpa::AphConnectionState::CONNECTED) ++connected;
    }
    text = boost::json::serialize(list);
    // Tested before the comparison with the size, because an empty list has 0 connected of 0 and
    // would otherwise count as all connected. With three hubs, 3 connected gives 2, none gives 3,
    // and 1 or 2 give 4.
    if (hubs->empty()) {
      summary = 1;
    } else if (connected == hubs->size()) {
      summary = 2;
    } else if (connected == 0) {
      summary = 3;
    } else {
      summary = 4;
    }
  }
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
      .put("ZYNHealthMetrics: APH Connection Status: %s, status string: %s",
           StatusName(ToHealthStatus(summary)).c_str(), text.c_str());
  return summary;
}

HealthStatus ZYNProxyObsrvMetrics::ToHealthStatus(int summary) {
  switch (summary) {
    case 1:
      return quorix::zyn::sha::HEALTH_STATUS_NOT_AVAILABLE;
    case 2:
      return quorix::zyn::sha::HEALTH_STATUS_UP;
    case 3:
      return quorix::zyn::sha::HEALTH_STATUS_DOWN;
    case 4:
      return quorix::zyn::sha::HEALTH_STATUS_DEGRADED;
  }
  // Reached for a value outside 1 to 4, which GetAphConnectionStatus does not return.
  return quorix::zyn::sha::HEALTH_STATUS_UNKNOWN;
}

}  // namespace zyn::ZynProxy
