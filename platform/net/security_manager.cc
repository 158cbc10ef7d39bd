/*
 * Keeps the named client contexts and the two defaults behind one mutex, so they can be swapped
 * while other threads look them up. Getters return a counted pointer copied under the lock, so a
 * caller's context stays alive after being replaced here.
 */
#include "platform/net/security_manager.h"

namespace zyn::net {

void NetSecurityManager::reset_client_context(const std::string& name, SecurityContextPtr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null context removes the name, so the map never stores a null entry.
  if (context) {
    client_contexts_[name] = std::move(context);
  } else {
    client_contexts_.erase(name);
  }
}

SecurityContextPtr NetSecurityManager::client_context(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = client_contexts_.find(name);
  // An unknown name gives null; falling back to the default is left to the caller.
  return it == client_contexts_.end() ? nullptr : it->second;
}

void NetSecurityManager::default_client_context(SecurityContextPtr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_client_ = std::move(context);
}

SecurityContextPtr NetSecurityManager::default_client_context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_client_;
}

void NetSecurityManager::default_server_context(SecurityContextPtr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_server_ = std::move(context);
}

SecurityContextPtr NetSecurityManager::default_server_context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_server_;
}

}  // namespace zyn::net
