// zyn::rpc::RpcServiceRegistry: the table of the services one RPC provider
// serves. The server builder registers service objects in it; connections
// announce its names to peers, look a stream's service up with
// GetServiceInfo and a call's method with GetMethod, and tell its two stream
// observers of the streams they open and close.
//
// The registry owns neither the service objects nor their method
// descriptors: both must stay alive while registered. A full service name is
// served by one object at a time and a full method name by one descriptor; a
// registration that would take over a name already served is refused whole.
//
// Owned by the provider through a shared pointer (channels share it, the
// channel factory holds it weakly). Thread-safe: every operation takes the
// registry's one mutex for its map or observer access only and calls nothing
// under it but the logger.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/service_registry.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class RpcServiceMethod;
class ServiceBase;

// The options a service is registered with.
struct RpcServiceOptions {
  // Library-internal options; nothing printable yet.
  struct Internal {
    // Always "{}".
    std::string to_string() const;
  };

  // Options of the server channel of every stream opened to the service.
  RpcChannelOptions channel;
  // Not owned; null unless a library component sets it.
  const Internal* internal = nullptr;

  // "{channel:<channel options>}", with " internal:{}" before the closing
  // brace when `internal` is set.
  std::string to_string() const;
};

class RpcServiceRegistry : public ServiceRegistry {
 public:
  // One registered service.
  struct RpcServiceEntry {
    // Null in the answer for a name that is not registered.
    ServiceBase* service = nullptr;
    RpcServiceOptions options;
  };

  // `provider_id` names the registry "RpcServiceRegistry[<id>]" in its logs.
  explicit RpcServiceRegistry(uint32_t provider_id);
  ~RpcServiceRegistry() override;

  RpcServiceRegistry(const RpcServiceRegistry&) = delete;
  RpcServiceRegistry& operator=(const RpcServiceRegistry&) = delete;

  // --- ServiceRegistry ---
  std::vector<std::string> GetServiceNames() const override;
  OnStreamOpen GetOnStreamOpen() const override;
  OnStreamClose GetOnStreamClose() const override;
  void SetOnStreamOpen(const OnStreamOpen& observer) override;
  void SetOnStreamClose(const OnStreamClose& observer) override;

  // Adds `service` under its full name with `options`, and each of its
  // method descriptors under the method's full name. Returns SUCCESS, or,
  // with nothing registered: INVALID_ARGUMENT for a null service, a service
  // without a full name, channel options that do not validate, a null or
  // nameless method descriptor, or one method name listed twice; ALREADY_EXISTS when the service name or one of its
  // method names is already registered (by this or another object).
  Status RegisterService(ServiceBase* service, const RpcServiceOptions& options);

  // Removes `service` and those of its method names that map to its own
  // descriptors. Returns SUCCESS, INVALID_ARGUMENT for a null service, or
  // NOT_FOUND when this object is not the one registered under its name
  // (then nothing changes).
  Status UnregisterService(ServiceBase* service);

  // A copy of the entry of `full_service_name`; for an unknown name an entry
  // with a null service and default options. Callers test `service`.
  RpcServiceEntry GetServiceInfo(const std::string& full_service_name) const;

  // The descriptor of `full_method_name` ("<service>/<method>"), or null.
  // The pointer stays valid while its service is registered.
  const RpcServiceMethod* GetMethod(const std::string& full_method_name) const;

  // Logs at INFO "Services registered: " and every name followed by ", ".
  void LogServices() const;

  // "RpcServiceRegistry[<provider id>]".
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RpcServiceEntry> services_;
  std::unordered_map<std::string, const RpcServiceMethod*> methods_;
  OnStreamOpen on_stream_open_;
  OnStreamClose on_stream_close_;
};

}  // namespace zyn::rpc
