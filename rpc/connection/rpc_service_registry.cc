/*
 * Keeps two hash maps under one mutex: service name to service object with its options, and full
 * method name to method descriptor. RegisterService checks the whole service first and fills both
 * maps in one hold of the lock; UnregisterService empties its share of both the same way, so no
 * lookup runs while the maps disagree. The lookups copy their answer out and release the lock on
 * return. The two stream observers share the mutex but have no tie to the maps.
 */
#include "rpc/connection/rpc_service_registry.h"

#include <unordered_set>
#include <utility>

#include "platform/runtime/string_format.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr size_t kInitialBuckets = 16;

}  // namespace

std::string RpcServiceOptions::Internal::to_string() const { return "{}"; }

std::string RpcServiceOptions::to_string() const {
  std::string text = "{channel:" + channel.to_string();
  if (internal != nullptr) text += " internal:" + internal->to_string();
  text += "}";
  return text;
}

RpcServiceRegistry::RpcServiceRegistry(uint32_t provider_id)
    : name_(zyn::string_format("RpcServiceRegistry[%u]", provider_id)) {
  // With a maximum load factor of 1 and at least 16 buckets, each map takes 16 entries before an
  // insert can force a rehash.
  services_.max_load_factor(1.0f);
  services_.rehash(kInitialBuckets);
  methods_.max_load_factor(1.0f);
  methods_.rehash(kInitialBuckets);
}

RpcServiceRegistry::~RpcServiceRegistry() = default;

// The answer is a snapshot in hash map order: it is not sorted, and a service may come or go as
// soon as the lock is released.
std::vector<std::string> RpcServiceRegistry::GetServiceNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

// Returns a copy, so the caller can run the observer without holding the mutex. An observer
// replaced in the meantime may therefore still be called through a copy fetched earlier.
ServiceRegistry::OnStreamOpen RpcServiceRegistry::GetOnStreamOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_stream_open_;
}

ServiceRegistry::OnStreamClose RpcServiceRegistry::GetOnStreamClose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_stream_close_;
}

// The copy of `observer` is also made before the lock is taken, which leaves a mere swap to do
// under the mutex.
void RpcServiceRegistry::SetOnStreamOpen(const OnStreamOpen& observer) {
  // The replaced observer is destroyed after the lock is released: its
  // captures may do anything in their destructors.
  OnStreamOpen old = observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(old, on_stream_open_);
  }
}

void RpcServiceRegistry::SetOnStreamClose(const OnStreamClose& observer) {
  OnStreamClose old = observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(old, on_stream_close_);
  }
}

// Works in two stages: the checks that need just the descriptor and the options run without the
// lock, then the name clashes are looked up and the inserts made under it.
Status RpcServiceRegistry::RegisterService(ServiceBase* service, const RpcServiceOptions& options) {
  if (service == nullptr) {
    ZYN_RPC_LOG(LibraryLogLevel::ERROR).tag("errorCode:RPC502").put("%s Can't register a null service", name_.c_str());
    return Status(StatusCode::INVALID_ARGUMENT, "null service");
  }
  const ServiceDescriptor& descriptor = service->service();
  if (descriptor.full_name == nullptr || descriptor.full_name[0] == '\0') {
    ZYN_RPC_LOG(LibraryLogLevel::ERROR)
        .tag("errorCode:RPC502")
        .put("%s Can't register a service without a name", name_.c_str());
    return Status(StatusCode::INVALID_ARGUMENT, "service without a name");
  }
  const std::string service_name = descriptor.full_name;
  ZYN_RPC_LOG(LibraryLogLevel::INFO).put("%s Registering local service %s", name_.c_str(), service_name.c_str());

  // Every check is made before anything is inserted, so that a refused
  // registration leaves the registry as it was.
  if (const Status status = options.channel.Validate(); !status.ok()) {
    ZYN_RPC_LOG(LibraryLogLevel::ERROR)
        .tag("errorCode:RPC502")
        .put("%s Can't register local service %s: %s", name_.c_str(), service_name.c_str(), status.ToString().c_str());
    // The caller gets INVALID_ARGUMENT whichever code Validate returned; its message is kept
    // behind the service name.
    return Status(StatusCode::INVALID_ARGUMENT, "service " + service_name + ": " + status.message);
  }
  // Catches a name repeated within this one descriptor. The later lookup in `methods_` can't see
  // such a repeat, because nothing of this service is inserted yet, and emplace would silently
  // keep the first descriptor and ignore the second.
  std::unordered_set<std::string> method_names;
  for (const RpcServiceMethod* method : descriptor.methods) {
    // The order of the tests matters: each one guards the pointer that the next one dereferences.
    if (method == nullptr || method->full_name() == nullptr || method->full_name()[0] == '\0') {
      ZYN_RPC_LOG(LibraryLogLevel::ERROR)
          .tag("errorCode:RPC502")
          .put("%s Can't register local service %s: a method has no descriptor or no name", name_.c_str(),
               service_name.c_str());
      return Status(StatusCode::INVALID_ARGUMENT, "service " + service_name + " lists a method without a name");
    }
    if (!method_names.insert(method->full_name()).second) {
      ZYN_RPC_LOG(LibraryLogLevel::ERROR)
          .tag("errorCode:RPC502")
          .put("%s Can't register local service %s: method %s is listed twice", name_.c_str(), service_name.c_str(),
               method->full_name());
      return Status(StatusCode::INVALID_ARGUMENT,
                    "service " + service_name + " lists method " + method->full_name() + " twice");
    }
  }

  // The lookups and the inserts below must stay in one hold of the lock. If it were released in
  // between, two threads registering the same name could both find it free.
  std::lock_guard<std::mutex> lock(mutex_);
  if (services_.count(service_name) != 0) {
    ZYN_RPC_LOG(LibraryLogLevel::ERROR)
        .tag("errorCode:RPC502")
        .put("%s Can't register local service %s: already registered", name_.c_str(), service_name.c_str());
    return Status(StatusCode::ALREADY_EXISTS, "service " + service_name + " is already registered");
  }
  for (const std::string& method_name : method_names) {
    if (methods_.count(method_name) != 0) {
      ZYN_RPC_LOG(LibraryLogLevel::ERROR)
          .tag("errorCode:RPC502")
          .put("%s Can't register local service %s: method %s is already registered", name_.c_str(),
               service_name.c_str(), method_name.c_str());
      return Status(StatusCode::ALREADY_EXISTS, "method " + method_name + " is already registered");
    }
  }
  // The entry keeps its own copy of the options but just the pointer to the service.
  services_.emplace(service_name, RpcServiceEntry{service, options});
  // Both names were found free above, so no emplace is ignored here. A service S with methods S/A
  // and S/B adds one entry to `services_` and two to `methods_`.
  for (const RpcServiceMethod* method : descriptor.methods) methods_.emplace(method->full_name(), method);
  return Status(StatusCode::SUCCESS);
}

// Reads the descriptor again to learn which names to remove, so the object must still be alive and
// list the methods it was registered with. Pointers already handed out by GetMethod or
// GetServiceInfo are not recalled.
Status RpcServiceRegistry::UnregisterService(ServiceBase* service) {
  if (service == nullptr) return Status(StatusCode::INVALID_ARGUMENT, "null service");
  const ServiceDescriptor& descriptor = service->service();
  // A std::string must not be constructed from a null pointer.
  const std::string service_name = descriptor.full_name != nullptr ? descriptor.full_name : "";
  ZYN_RPC_LOG(LibraryLogLevel::INFO).put("%s Unregistering local service %s", name_.c_str(), service_name.c_str());

  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = services_.find(service_name);
  // Only the registered object may take its names away: an object refused
  // under the same name must not remove the one that serves it.
  if (entry == services_.end() || entry->second.service != service) {
    ZYN_RPC_LOG(LibraryLogLevel::WARNING)
        .put("%s Local service %s is not registered by this object", name_.c_str(), service_name.c_str());
    return Status(StatusCode::NOT_FOUND, "service " + service_name + " is not registered by this object");
  }
  for (const RpcServiceMethod* method : descriptor.methods) {
    if (method == nullptr || method->full_name() == nullptr) continue;
    auto found = methods_.find(method->full_name());
    // Comparing the descriptor as well as the name keeps an entry that belongs to another
    // descriptor of the same name.
    if (found != methods_.end() && found->second == method) methods_.erase(found);
  }
  // The iterator is still valid, since the loop above changed `methods_` alone and the lock was
  // held throughout.
  services_.erase(entry);
  return Status(StatusCode::SUCCESS);
}

// Because the entry is copied, its options stay usable after the service is unregistered; the
// service pointer in it confers no ownership.
RpcServiceRegistry::RpcServiceEntry RpcServiceRegistry::GetServiceInfo(const std::string& full_service_name) const {
  ZYN_RPC_LOG(LibraryLogLevel::TRACE).put("%s GetService(%s)", name_.c_str(), full_service_name.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = services_.find(full_service_name);
  if (found == services_.end()) return RpcServiceEntry{};
  return found->second;
}

const RpcServiceMethod* RpcServiceRegistry::GetMethod(const std::string& full_method_name) const {
  ZYN_RPC_LOG(LibraryLogLevel::TRACE).put("%s GetMethod(%s)", name_.c_str(), full_method_name.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = methods_.find(full_method_name);
  return found == methods_.end() ? nullptr : found->second;
}

// The names come in hash map order, so two processes with the same services may log them
// differently.
void RpcServiceRegistry::LogServices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string names;
  for (const auto& entry : services_) {
    names += entry.first;
    names += ", ";
  }
  ZYN_RPC_LOG(LibraryLogLevel::INFO).put("Services registered: %s", names.c_str());
}

}  // namespace zyn::rpc
