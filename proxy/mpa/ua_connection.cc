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
  return "INVALID";
}

void ConnectionRecord::Clear() {
  ZYN_MPA_LOG(DEBUG).put("Clearing connection state");
  *this = ConnectionRecord();
}

UAconnection::~UAconnection() = default;

void UAconnection::UpdateAphList(const std::vector<AphInfo>& /*members*/) {}

std::string UAconnection::GetHubUuidOfConnection(uint32_t /*connection_id*/) {
  ZYN_MPA_LOG(DEBUG).put("GetHubUuidOfConnection is not implemented by this connector");
  return {};
}

void UAconnection::GetCcpConnectionStates(CcpConnectionStates& /*states*/) {}

void UAconnection::RegisterResendCcpSessionCallback(const ResendCcpSessionCallback& /*callback*/) {}

void UAconnection::RegenerateSecurityContexts() {}

}  // namespace zyn::mpa
