/*
 * Keeps the callbacks that components register for connection events and delivers each event to
 * them; the rest is mostly do-nothing defaults for connectors to override. A registration must
 * first pass AcceptsModule and is then appended under callbacks_mutex_. A Notify method copies its
 * list through the matching getter, which holds that mutex only for the copy, and runs the
 * callbacks on the calling thread. The node-uuid handler is a single slot, which derived
 * connectors fetch and call themselves.
 */
#include "proxy/mpa/ua_connection.h"

#include "proxy/mpa/log.h"

namespace zyn::mpa {

const char* EndpointConnectionStateToString(EndpointConnectionState state) {
  switch (state) {
    case DISCONNECTED:
      return "DISCONNECTED";
    case CONNECTING:
      return "CONNECTING";
    case FAILED:
      return "FAILED";
    case CONNECTED:
      return "CONNECTED";
  }
  // The switch has no default label, so a compiler can warn about an enumerator left without a
  // name. A value outside the enumeration, such as 7 cast to the type, ends here.
  return "INVALID";
}

// Assigns a newly built record, so a field added to the struct is reset without a change here. The
// endpoint and uuid go too: a caller that still needs them must copy them first.
void ConnectionRecord::Clear() {
  ZYN_MPA_LOG(DEBUG).put("Clearing connection state");
  *this = ConnectionRecord();
}

ConnectionEvents::~ConnectionEvents() = default;

bool ConnectionEvents::AcceptsModule(ConnectionModule /*module*/, const char* /*what*/) { return true; }

void ConnectionEvents::RegisterConnectionUpCallback(const ConnectionUpCallback& callback,
                                                    const ConnectionModule& module) {
  // Asked before the mutex is taken, so an override may use the snapshot getters without locking
  // it twice.
  if (!AcceptsModule(module, "RegisterConnectionUpCallback")) return;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  // Duplicates are kept: a callback registered twice runs twice per event.
  up_callbacks_.emplace_back(module, callback);
}

void ConnectionEvents::RegisterConnectionDownCallback(const ConnectionDownCallback& callback,
                                                      const ConnectionModule& module) {
  if (!AcceptsModule(module, "RegisterConnectionDownCallback")) return;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  down_callbacks_.emplace_back(module, callback);
}

void ConnectionEvents::RegisterConnectionFailedCallback(const ConnectionFailedCallback& callback,
                                                        const ConnectionModule& module) {
  if (!AcceptsModule(module, "RegisterConnectionFailedCallback")) return;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  failed_callbacks_.emplace_back(module, callback);
}

void ConnectionEvents::RegisterSetTnUuidCallback(const SetTnUuidCallback& callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  set_tn_uuid_callback_ = callback;
}

ConnectionEvents::CallbackList<ConnectionUpCallback> ConnectionEvents::up_callbacks() const {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  return up_callbacks_;
}

ConnectionEvents::CallbackList<ConnectionDownCallback> ConnectionEvents::down_callbacks() const {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  return down_callbacks_;
}

ConnectionEvents::CallbackList<ConnectionFailedCallback> ConnectionEvents::failed_callbacks() const {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  return failed_callbacks_;
}

SetTnUuidCallback ConnectionEvents::set_tn_uuid_callback() const {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  return set_tn_uuid_callback_;
}

// A callback may register another without deadlock, as the mutex is free by then; the new one is
// first called for the next event. An empty callback is skipped but still counts as registered, so
// a list holding only that one gives true.
bool ConnectionEvents::NotifyUp(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                uint32_t connection_id) const {
  const auto callbacks = up_callbacks();
  for (const auto& entry : callbacks) {
    if (entry.second) entry.second(uuid, endpoint, connection_id);
  }
  return !callbacks.empty();
}

bool ConnectionEvents::NotifyDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                                  zyn::rpc::CloseReason reason) const {
  const auto callbacks = down_callbacks();
  // An exception thrown by a callback ends the loop, and the later entries miss the event.
  for (const auto& entry : callbacks) {
    if (entry.second) entry.second(uuid, endpoint, connection_id, reason);
  }
  return !callbacks.empty();
}

bool ConnectionEvents::NotifyFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                                    zyn::rpc::ConnectionKeeper::FailureReason reason) const {
  const auto callbacks = failed_callbacks();
  for (const auto& entry : callbacks) {
    if (entry.second) entry.second(uuid, endpoint, connection_id, reason);
  }
  return !callbacks.empty();
}

void UAconnection::Start() {}

void UAconnection::Stop() {}

void UAconnection::RegenerateSecurityContexts() {}

void HubConnector::UpdateAphList(const std::vector<AphInfo>& /*members*/) {}

void ControllerConnector::Listen(const zyn::net::Endpoint& /*endpoint*/) {}

void ControllerConnector::GetCcpConnectionStates(CcpConnectionStates& /*states*/) {}

void ControllerConnector::RegisterResendCcpSessionCallback(const ResendCcpSessionCallback& /*callback*/) {}

}  // namespace zyn::mpa
