// zyn::ZynProxy::testing::FixedControllerConfig: the configuration the
// control-plane objects read, set by the test instead of a controller-info
// file: the controller list (round robin in the order given), the
// transport-node uuid, maintenance mode, the node's key and certificate
// files, and the proxy file's defaults for the rest. Replay posts the
// reload callbacks to a loop as a reload of the configuration does; the
// session writes it is asked for are counted.
//
// Threads: any thread may call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/x509_certificate.h"
#include "proxy/ccp/controller_config.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy::testing {

// A controller `uuid` at `endpoint` ("tcp://" or "ssl://"); a TLS one
// presents the certificates of `pem`.
inline CcpConfig ControllerAt(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                              const std::string& pem = "") {
  CcpConfig controller;
  controller.uuid = UuidFromText(uuid);
  controller.endpoint = endpoint;
  controller.server = endpoint.host();
  controller.ssl_enabled = !pem.empty();
  if (!pem.empty()) controller.certificates = zyn::net::X509Certificate::FromPemDataNew(pem);
  controller.listed = true;
  return controller;
}

class FixedControllerConfig : public ControllerConfig {
 public:
  FixedControllerConfig() {
    timers_.connect_timeout = 10;
    timers_.vmh_start_ack_timeout = 60;
    timers_.vmh_stop_ack_timeout = 10;
    timers_.vmh_preparestub_ack_timeout = 30;
    timers_.min_connect_backoff = 1;
    timers_.max_connect_backoff = 30;
  }

  // Replaces the controllers and the transport-node uuid.
  void Set(std::vector<CcpConfig> controllers, const std::string& tn_uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    controllers_ = std::move(controllers);
    tn_uuid_ = tn_uuid;
    index_ = 0;
  }
  void SetMaintenanceMode(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    maintenance_ = enabled;
  }
  // Set before the objects are built.
  void SetHostFiles(const std::string& key, const std::string& certificate) {
    host_key_ = key;
    host_certificate_ = certificate;
  }
  void SetListeningMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
  }
  // As after a reload: the listener's callback (listening mode) and the
  // connector's, posted to `provider`'s loop in that order.
  void Replay(AsioZynProvider& provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_ && listener_reload_) provider.dispatcher().Post(listener_reload_);
    if (connector_reload_) provider.dispatcher().Post(connector_reload_);
  }
  // The session writes asked for outside maintenance mode.
  int session_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_writes_;
  }

  void RegisterConfigChangeCallback(Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connector_reload_ = std::move(callback);
  }
  void RegisterListenerReloadCallback(Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_reload_ = std::move(callback);
  }
  std::string GetTransportNodeUuid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tn_uuid_;
  }
  std::string GetNextCcpUuid(const std::string& current) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t size = controllers_.size();
    if (size == 0) return std::string();
    for (size_t tries = 0; tries < size; ++tries) {
      index_ = (index_ + 1) % size;
      const std::string uuid = UuidToText(controllers_[index_].uuid);
      if (current.empty() || uuid != current) return uuid;
    }
    return current;
  }
  std::vector<CcpConfig> GetControllerList() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_;
  }
  std::vector<std::string> GetCcpUuidList() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> uuids;
    for (const auto& controller : controllers_) uuids.push_back(UuidToText(controller.uuid));
    return uuids;
  }
  bool IsMaintenanceModeEnabled() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return maintenance_;
  }
  bool IsKnownCcpUuid(const std::string& uuid, std::string& endpoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& controller : controllers_) {
      if (UuidToText(controller.uuid) != uuid) continue;
      endpoint = controller.endpoint.uri();
      return true;
    }
    return false;
  }
  bool fqdn_enabled() override { return false; }
  bool GetCcpEndpoint(const std::string& uuid, const std::string&) override {
    std::string endpoint;
    return IsKnownCcpUuid(uuid, endpoint);
  }
  std::optional<zyn::net::Endpoint> GetNextHttpProxyEndpoint() override { return std::nullopt; }
  bool ResetClientSecurityContext() override { return true; }
  void UpdateCcpSessionState(const quorix::zyn::UuidMsg&, uint32_t, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!maintenance_) ++session_writes_;
  }
  zyn::RetryPolicy GetCcpRetryPolicy() const override { return zyn::RetryPolicy(1000, 5000, 2.0, 3); }
  const rpc::RpcConnectionOptions& ccp_rpc_options() const override { return rpc_options_; }
  const CcpConnectionTimers& ccp_connection_timers() const override { return timers_; }
  bool ccp_connection_alarm_enabled() const override { return true; }
  const std::string& version_compatibility_file() const override { return version_file_; }
  const std::string& host_private_key_file() const override { return host_key_; }
  const std::string& host_certificate_file() const override { return host_certificate_; }

 private:
  std::mutex mutex_;
  std::vector<CcpConfig> controllers_;
  size_t index_ = 0;
  std::string tn_uuid_;
  bool maintenance_ = false;
  bool listening_ = false;
  Callback connector_reload_;
  Callback listener_reload_;
  int session_writes_ = 0;
  rpc::RpcConnectionOptions rpc_options_;
  CcpConnectionTimers timers_;
  std::string version_file_;
  std::string host_key_;
  std::string host_certificate_;
};

}  // namespace zyn::ZynProxy::testing
