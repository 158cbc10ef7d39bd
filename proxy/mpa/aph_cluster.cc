/*
 * Holds a mutex-guarded list of cluster members with their connection states, and a separate map
 * of certificates by uuid under its own lock. AddMember appends members; connection events then
 * reach them by uuid through SetState, or by endpoint URI through SetConnectionState.
 * MasterConnected and AllFailedToConnect read the states written there, while the master lookups
 * test the mastership value of a member's MP entity, where 1 means master. Getters hand out
 * copies, so callers hold no reference into the guarded data.
 */
#include <utility>

#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

namespace {
const char* Bool(bool value) { return value ? "true" : "false"; }
}  // namespace

const char* EntityTypeToString(EntityType type) {
  switch (type) {
    case EntityType::MP:
      return "MP";
    case EntityType::CCP:
      return "CCP";
  }
  // Reached by a value outside the enumerators. With no default case, the compiler can warn when a
  // new enumerator has no name here.
  return "UNKNOWN";
}

const char* AphConnectionStateToString(AphConnectionState state) {
  switch (state) {
    case AphConnectionState::NOT_CONNECTED:
      return "NOT_CONNECTED";
    case AphConnectionState::CONNECTED:
      return "CONNECTED";
    case AphConnectionState::FAILED_TO_CONNECT:
      return "FAILED_TO_CONNECT";
  }
  return "UNKNOWN_CONNECTION_STATE";
}

const char* MembershipToString(Membership membership) {
  switch (membership) {
    case Membership::NOT_FOUND:
      return "NOT_FOUND";
    case Membership::FOUND_MASTER:
      return "FOUND_MASTER";
    case Membership::FOUND_NON_MASTER:
      return "FOUND_NON_MASTER";
  }
  return "MEMBERSHIP_UNKNOWN";
}

AphInfo::AphInfo(const zyn::net::Endpoint& endpoint_, const std::string& ip_, const std::string& ipv6_,
                 const std::string& fqdn_, const std::string& fqdnv6_, const AphEntityMap& entities_,
                 const std::string& uuid_, bool ssl_enabled_, const std::string& certificate_, bool is_endpoint_v6_)
    : endpoint(endpoint_),
      ip(ip_),
      ipv6(ipv6_),
      fqdn(fqdn_),
      fqdnv6(fqdnv6_),
      entities(entities_),
      uuid(uuid_),
      ssl_enabled(ssl_enabled_),
      certificate(certificate_),
      is_endpoint_v6(is_endpoint_v6_) {
  // Without SSL the certificate text is kept but not parsed, so certificates stays as
  // default-constructed.
  if (!ssl_enabled) return;
  ZYN_MPA_LOG(INFO).put("AphInfo: getting certificate for - %s", certificate.c_str());
  boost::system::error_code ec;
  certificates = zyn::net::X509Certificate::FromPemDataNew(certificate, ec);
  if (ec) {
    // An error code from the parse is logged and nothing more, so the record is still built and
    // can join the cluster.
    ZYN_MPA_LOG(INFO).put("AphInfo: invalid certificate %s for endpoint %s with uuid %s", certificate.c_str(),
                          endpoint.uri().c_str(), uuid.c_str());
  }
}

void AphAddressCluster::AddMember(const zyn::net::Endpoint& endpoint, const std::string& ip, const std::string& ipv6,
                                  const std::string& fqdn, const std::string& fqdnv6, const AphEntityMap& entities,
                                  const std::string& uuid, bool ssl_enabled, const std::string& certificate,
                                  bool is_endpoint_v6) {
  ZYN_MPA_LOG(INFO).put(
      "AphAddressCluster: AddMember: ip = %s, ipv6 = %s, fqdn = %s, fqdnv6 = %s, endpoint = %s, isEndpointV6 = %s.",
      ip.c_str(), ipv6.c_str(), fqdn.c_str(), fqdnv6.c_str(), endpoint.uri().c_str(), Bool(is_endpoint_v6));
  // The record (and its certificate parse) is built outside the lock.
  AphInfo record(endpoint, ip, ipv6, fqdn, fqdnv6, entities, uuid, ssl_enabled, certificate, is_endpoint_v6);
  std::lock_guard<std::mutex> lock(mutex_);
  // Members are appended without a check for duplicates; with two records of one uuid, SetState
  // updates the first.
  aph_list_.push_back(std::move(record));
}

// Callers can walk the copy without the lock, but later state changes do not show in it.
AphInfoList AphAddressCluster::GetAphList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aph_list_;
}

size_t AphAddressCluster::GetMemberCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aph_list_.size();
}

bool AphAddressCluster::IsAphInCluster(const std::string& ip, const std::string& ipv6, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string bracketed = "[" + ipv6 + "]";
  ZYN_MPA_LOG(INFO).put("Check if APH at %s:%u is part of cluster", ip.empty() ? bracketed.c_str() : ip.c_str(),
                        static_cast<unsigned>(port));
  for (const AphInfo& member : aph_list_) {
    // The endpoint keeps an IPv6 host without its brackets.
    const std::string& host = member.endpoint.host();
    // A colon marks an IPv6 host, since the endpoint keeps the port apart; brackets are added so
    // it can be compared with the bracketed argument.
    const std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (member.endpoint.port() != port) continue;
    if (!ipv6.empty() && host_text == bracketed) return true;
    // Without the test for empty, an empty ip would match a member whose endpoint has an empty
    // host. The comparison is of text, so the spelling must agree with the endpoint's.
    if (!ip.empty() && host_text == ip) return true;
  }
  return false;
}

bool AphAddressCluster::IsMpInCluster(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_MPA_LOG(INFO).put("Check if MP at %s is part of cluster", uuid.c_str());
  for (const AphInfo& member : aph_list_) {
    // Compares the uuid of the member record, not the one in its MP entity, which GetMasterMp
    // returns.
    if (member.uuid == uuid) return true;
  }
  return false;
}

Membership AphAddressCluster::CalculateMembership(const AphInfo& member) {
  const auto mp = member.entities.find(EntityType::MP);
  const char* where = member.endpoint.uri().c_str();
  if (mp == member.entities.end()) {
    ZYN_MPA_LOG(INFO).put("AphAddressCluster::CalculateMembership MP not found at %s", where);
    // SetState gives the same result for an unknown uuid, so its caller cannot tell that case from
    // a known member without an MP entity.
    return Membership::NOT_FOUND;
  }
  if (mp->second.mastership == 1) {
    ZYN_MPA_LOG(INFO).put("AphAddressCluster::CalculateMembership MP master at %s", where);
    return Membership::FOUND_MASTER;
  }
  ZYN_MPA_LOG(INFO).put("AphAddressCluster::CalculateMembership MP non-master at %s", where);
  return Membership::FOUND_NON_MASTER;
}

// Shared by the three connection events. The uuid selects the member, while the endpoint serves
// the log line for a miss.
Membership AphAddressCluster::SetState(const char* operation, const std::string& uuid,
                                       const zyn::net::Endpoint& endpoint, AphConnectionState state) {
  AphInfo updated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto member = aph_list_.begin();
    while (member != aph_list_.end() && member->uuid != uuid) ++member;
    if (member != aph_list_.end()) {
      member->connection_state = state;
      // Copied under the lock after the state is set, so CalculateMembership can run and log
      // without the mutex.
      updated = *member;
    } else {
      ZYN_MPA_LOG(INFO).put("AphAddressCluster::%s %s not in aph_list_", operation, endpoint.uri().c_str());
      return Membership::NOT_FOUND;
    }
  }
  return CalculateMembership(updated);
}

Membership AphAddressCluster::ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  return SetState("ConnectionUp", uuid, endpoint, AphConnectionState::CONNECTED);
}

// A dropped connection becomes NOT_CONNECTED and not FAILED_TO_CONNECT, so a member that was up
// and went down keeps AllFailedToConnect false.
Membership AphAddressCluster::ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  return SetState("ConnectionDown", uuid, endpoint, AphConnectionState::NOT_CONNECTED);
}

Membership AphAddressCluster::ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  return SetState("ConnectionFailed", uuid, endpoint, AphConnectionState::FAILED_TO_CONNECT);
}

// endpoint and uuid are written when the result is true; otherwise they keep the caller's values.
bool AphAddressCluster::MasterConnected(zyn::net::Endpoint& endpoint, std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AphInfo& member : aph_list_) {
    if (member.connection_state != AphConnectionState::CONNECTED) continue;
    const auto mp = member.entities.find(EntityType::MP);
    if (mp == member.entities.end()) continue;
    ZYN_MPA_LOG(DEBUG).put("MasterConnected: ep %s mastership %d", member.endpoint.uri().c_str(),
                           static_cast<int>(mp->second.mastership));
    if (mp->second.mastership == 1) {
      endpoint = member.endpoint;
      uuid = member.uuid;
      return true;
    }
  }
  return false;
}

int32_t AphAddressCluster::GetMasterIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < aph_list_.size(); ++i) {
    const auto mp = aph_list_[i].entities.find(EntityType::MP);
    // Connection state plays no part here, unlike in MasterConnected. The index follows the order
    // of GetAphList: if the third member is the first with mastership 1, the result is 2.
    if (mp != aph_list_[i].entities.end() && mp->second.mastership == 1) return static_cast<int32_t>(i);
  }
  return -1;
}

std::string AphAddressCluster::GetMasterMp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AphInfo& member : aph_list_) {
    const auto mp = member.entities.find(EntityType::MP);
    if (mp != member.entities.end() && mp->second.mastership == 1) return mp->second.uuid;
  }
  return {};
}

bool AphAddressCluster::AllFailedToConnect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AphInfo& member : aph_list_) {
    if (member.connection_state != AphConnectionState::FAILED_TO_CONNECT) return false;
  }
  // An empty list also ends here and gives true, so a caller that needs at least one failure must
  // check GetMemberCount too.
  return true;
}

// Finds the member by endpoint URI, not by uuid as SetState does, and takes over just the
// connection state. A record that matches nothing is ignored without a log line.
void AphAddressCluster::SetConnectionState(const AphInfo& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AphInfo& member : aph_list_) {
    if (member.endpoint.uri() == record.endpoint.uri()) {
      member.connection_state = record.connection_state;
      return;
    }
  }
}

void AphAddressCluster::ClearBlacklist() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AphInfo& member : aph_list_) {
    ZYN_MPA_LOG(INFO).put("AphAddressCluster: Clearing Blacklist flag for APH %s", member.endpoint.uri().c_str());
    member.blacklisted = false;
  }
}

void AphAddressCluster::ClearFailedToConnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AphInfo& member : aph_list_) {
    // Members that are CONNECTED or NOT_CONNECTED keep their state. Afterwards AllFailedToConnect
    // is false for a list with members, until failures are recorded again.
    if (member.connection_state != AphConnectionState::FAILED_TO_CONNECT) continue;
    ZYN_MPA_LOG(INFO).put("AphAddressCluster: Clearing FAILED_TO_CONNECT and setting it to NOT_CONNECTED for APH %s",
                          member.endpoint.uri().c_str());
    member.connection_state = AphConnectionState::NOT_CONNECTED;
  }
}

// Replaces the whole map, so uuids missing from the new one are gone. Taking the map by value lets
// a caller move it in without a copy.
void IntentCertCache::SetIntentCerts(CertMap certificates) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_ = std::move(certificates);
}

IntentCertCache::CertMap IntentCertCache::GetIntentCerts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certificates_;
}

std::optional<std::string> IntentCertCache::GetIntentCert(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = certificates_.find(uuid);
  // find is used because operator[] would insert a missing uuid and cannot be called on a const
  // map. nullopt thus means no entry, which differs from a stored empty text.
  if (found == certificates_.end()) return std::nullopt;
  return found->second;
}

void IntentCertCache::SetIntentCert(const std::string& uuid, const std::string& certificate) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_[uuid] = certificate;
}

void IntentCertCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_.clear();
}

}  // namespace zyn::mpa
