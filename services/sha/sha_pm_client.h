// zyn::sha::ShaPmClient: a process's client of the node's health agent over
// our RPC (quorix.zyn.sha.ShaPm at a local endpoint, default
// "tcp://127.0.0.1:4993"). It registers the process with the handlers'
// subscriptions on a server stream that carries the agent's notifications,
// hands each notification to the handler it names and sends back the
// acknowledgements the handler returns, and keeps a process heartbeat.
// While the agent is unreachable it tries again after a second, then after
// twice the last delay up to 30 s, so that an absent agent costs one failed
// attempt (and its warnings) every 30 s; a stub had starts afresh at a
// second.
//
// The client runs one loop thread of its own ("sha"): handler functions are
// called there, one notification batch at a time. The public operations may
// be called from any thread but that one; Stop (and the destructor) return
// once the loop has ended, so no handler runs after them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorix/zyn/sha/sha_pm.pb.h"

namespace zyn::sha {

inline constexpr const char* kDefaultAgentEndpoint = "tcp://127.0.0.1:4993";

// Milliseconds since the Unix epoch.
uint64_t GetTimestamp();

enum NotificationType : int {
  COLLECT_METRIC = 1,
};

// One notification, as the agent sent it or as a handler subscribes to it.
class Notification {
 public:
  Notification(int type, std::string text) : type_(type), text_(std::move(text)) {}
  virtual ~Notification() = default;
  int type() const { return type_; }
  // The agent's text of the notification; empty in a subscription.
  const std::string& text() const { return text_; }

 private:
  int type_;
  std::string text_;
};

// Asks for (or subscribes to) the metric of `key`, every `interval` seconds.
class CollectMetricNotification : public Notification {
 public:
  CollectMetricNotification(std::string key, uint32_t interval, std::string text = std::string())
      : Notification(COLLECT_METRIC, std::move(text)), key_(std::move(key)), interval_(interval) {}
  const std::string& key() const { return key_; }
  uint32_t interval() const { return interval_; }

 private:
  std::string key_;
  uint32_t interval_;
};

class NotificationAck {
 public:
  virtual ~NotificationAck() = default;
};

// The answer to a collect-metric notification.
class CollectMetricNotificationAck : public NotificationAck {
 public:
  CollectMetricNotificationAck(std::string text, std::string key,
                               std::shared_ptr<quorix::zyn::sha::HealthMetricMsg> metric)
      : text_(std::move(text)), key_(std::move(key)), metric_(std::move(metric)) {}
  const std::string& text() const { return text_; }
  const std::string& key() const { return key_; }
  const std::shared_ptr<quorix::zyn::sha::HealthMetricMsg>& metric() const { return metric_; }

 private:
  std::string text_;
  std::string key_;
  std::shared_ptr<quorix::zyn::sha::HealthMetricMsg> metric_;
};

using NotificationList = std::vector<std::shared_ptr<Notification>>;
using NotificationAckList = std::vector<std::shared_ptr<NotificationAck>>;

// A named handler with the notifications it subscribes to.
class NotificationHandler {
 public:
  using Function = std::function<NotificationAckList(const NotificationList&)>;
  NotificationHandler(Function function, NotificationList subscriptions, std::string name)
      : function_(std::move(function)), subscriptions_(std::move(subscriptions)), name_(std::move(name)) {}
  const Function& function() const { return function_; }
  const NotificationList& subscriptions() const { return subscriptions_; }
  const std::string& name() const { return name_; }

 private:
  Function function_;
  NotificationList subscriptions_;
  std::string name_;
};

class ShaPmClient {
 public:
  explicit ShaPmClient(std::string client_name, std::string agent_endpoint = kDefaultAgentEndpoint);
  ~ShaPmClient();

  ShaPmClient(const ShaPmClient&) = delete;
  ShaPmClient& operator=(const ShaPmClient&) = delete;

  void SetProcessName(const std::string& name);
  // Starts the loop and the registration.
  void Start();
  // A heartbeat every `interval_s` seconds; the agent judges the process
  // down after `timeout_s` seconds without one.
  void StartProcessHeartbeat(uint32_t interval_s, uint32_t timeout_s);
  void StopProcessHeartbeat();
  // Adds (or removes) a handler and registers again with the new set.
  void RegisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler);
  void UnregisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler);
  // Ends the registration and the loop.
  void Stop();

 private:
  class impl;
  std::shared_ptr<impl> impl_;
  bool stopped_ = false;
};

}  // namespace zyn::sha
