// The agent's hub records and hub configuration.
//
// AphInfo is one appliance proxy hub (APH): where to reach it, its uuid and
// certificate, the management-plane entities behind it and the state of the
// agent's connection to it; a value. AphAddressCluster is the set of hubs
// the agent knows, guarded by its own mutex; a new member list means a new
// cluster. AphConfigManager owns the current cluster, read from and written
// to the appliance-info file (XML), the intent certificates of the hubs
// (IntentCertCache), the HTTP proxies of the hub connections and the node
// identity; its members are guarded by its own mutex, the cache by the
// cache's. All three are shared between the main thread, the agent thread
// and the command-server thread and held by boost shared pointers; a caller
// that got a cluster keeps using it after it was replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "platform/net/x509_certificate.h"
#include "proxy/mpa/node_info.h"

namespace zyn::mpa {

// The kind of a management-plane entity behind a hub. 0 is no known kind.
enum class EntityType : uint32_t {
  MP = 1,
  CCP = 2,
};

// "MP", "CCP"; "UNKNOWN" for any other value.
const char* EntityTypeToString(EntityType type);

// One management-plane entity: its uuid and mastership (1 master, 2 not
// master, 0 only in a fresh entry).
struct AphEntity {
  std::string uuid;
  uint32_t mastership = 0;
};

using AphEntityMap = std::unordered_map<EntityType, AphEntity>;

enum class AphConnectionState : uint32_t {
  NOT_CONNECTED = 0,
  CONNECTED = 1,
  FAILED_TO_CONNECT = 2,
};

// "NOT_CONNECTED", "CONNECTED", "FAILED_TO_CONNECT";
// "UNKNOWN_CONNECTION_STATE" for any other value.
const char* AphConnectionStateToString(AphConnectionState state);

// Where a hub stands with respect to the MP behind it.
enum class Membership : uint32_t {
  NOT_FOUND = 0,
  FOUND_MASTER = 1,
  FOUND_NON_MASTER = 2,
};

// "NOT_FOUND", "FOUND_MASTER", "FOUND_NON_MASTER"; "MEMBERSHIP_UNKNOWN" for
// any other value.
const char* MembershipToString(Membership membership);

struct AphInfo {
  AphInfo() = default;
  // Copies the fields; with `ssl_enabled` parses the certificate (a failure
  // is logged and the record kept without certificates).
  AphInfo(const zyn::net::Endpoint& endpoint, const std::string& ip, const std::string& ipv6, const std::string& fqdn,
          const std::string& fqdnv6, const AphEntityMap& entities, const std::string& uuid, bool ssl_enabled,
          const std::string& certificate, bool is_endpoint_v6);

  // "ssl://" or "tcp://" with host and port.
  zyn::net::Endpoint endpoint;
  std::string ip;    // IPv4 address text, may be empty
  std::string ipv6;  // IPv6 address text without brackets, may be empty
  std::string fqdn;  // lower case, may be empty
  std::string fqdnv6;
  AphEntityMap entities;  // at most one entity per type
  std::string uuid;
  bool ssl_enabled = false;
  std::string certificate;  // PEM
  std::vector<zyn::net::X509CertificatePtr> certificates;
  bool is_endpoint_v6 = false;  // endpoint built from the IPv6 address or name
  AphConnectionState connection_state = AphConnectionState::NOT_CONNECTED;
  bool blacklisted = false;
};

using AphInfoList = std::vector<AphInfo>;

class AphAddressCluster {
 public:
  AphAddressCluster() = default;
  virtual ~AphAddressCluster() = default;
  AphAddressCluster(const AphAddressCluster&) = delete;
  AphAddressCluster& operator=(const AphAddressCluster&) = delete;

  // Appends a member; the callers check for duplicates.
  void AddMember(const zyn::net::Endpoint& endpoint, const std::string& ip, const std::string& ipv6,
                 const std::string& fqdn, const std::string& fqdnv6, const AphEntityMap& entities,
                 const std::string& uuid, bool ssl_enabled, const std::string& certificate, bool is_endpoint_v6);
  // A copy of the members, in insertion order.
  AphInfoList GetAphList() const;
  size_t GetMemberCount() const;
  // Whether a member's endpoint is at `ipv6` (compared bracketed) or `ip`
  // with `port`; names are not compared.
  bool IsAphInCluster(const std::string& ip, const std::string& ipv6, uint16_t port) const;
  // Whether some member's (hub) uuid is `uuid`.
  bool IsMpInCluster(const std::string& uuid) const;
  // From the member's MP entity; reads only `member`.
  static Membership CalculateMembership(const AphInfo& member);
  // The first member with `uuid` becomes CONNECTED / NOT_CONNECTED /
  // FAILED_TO_CONNECT; its membership, NOT_FOUND without such a member.
  Membership ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  Membership ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  Membership ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  // The first CONNECTED member whose MP entity is master gives its endpoint
  // and uuid; false (outputs untouched) when there is none.
  bool MasterConnected(zyn::net::Endpoint& endpoint, std::string& uuid) const;
  // Index of the first member whose MP entity is master, whatever its
  // connection state; -1 when none.
  int32_t GetMasterIndex() const;
  // The master MP's uuid from the first member that has one; empty if none.
  std::string GetMasterMp() const;
  // True when every member (also none) is FAILED_TO_CONNECT.
  bool AllFailedToConnect() const;
  // The first member whose endpoint text is the record's takes its state.
  void SetConnectionState(const AphInfo& record);
  void ClearBlacklist();
  // FAILED_TO_CONNECT members go back to NOT_CONNECTED.
  void ClearFailedToConnect();

 private:
  Membership SetState(const char* operation, const std::string& uuid, const zyn::net::Endpoint& endpoint,
                      AphConnectionState state);

  mutable std::mutex mutex_;
  AphInfoList aph_list_;
};

// Hub uuid to the hub's intent certificate (PEM); every access takes the
// cache's mutex.
class IntentCertCache {
 public:
  using CertMap = std::map<std::string, std::string>;

  void SetIntentCerts(CertMap certificates);
  CertMap GetIntentCerts() const;
  std::optional<std::string> GetIntentCert(const std::string& uuid) const;
  void SetIntentCert(const std::string& uuid, const std::string& certificate);
  void Clear();

 private:
  mutable std::mutex mutex_;
  CertMap certificates_;
};

// The HTTP proxies the hub connections go through, with the round-robin
// index of the last one used.
using HttpProxyEndpoints = std::pair<uint32_t, std::vector<zyn::net::Endpoint>>;

class AphConfigManager {
 public:
  // Whether the node is managed over IPv6 (only or as well as IPv4).
  using Ipv6EnabledQuery = std::function<bool()>;

  // Holds the hub list of `path`; reads nothing yet. Without `ipv6_enabled`
  // the node counts as managed over IPv4 only.
  AphConfigManager(boost::shared_ptr<IntentCertCache> cache, const std::string& path,
                   Ipv6EnabledQuery ipv6_enabled = {});
  virtual ~AphConfigManager() = default;
  AphConfigManager(const AphConfigManager&) = delete;
  AphConfigManager& operator=(const AphConfigManager&) = delete;

  // True once the file listed at least one hub; reads it until then. Never
  // throws.
  bool CheckAphConfigFile();
  bool HasValidAphConfig() const;
  // Reads the file into a new cluster; on any failure keeps the current one.
  bool ReadAphConfigFile();
  // A new cluster from the file; throws ConfigException (or the parser's
  // and the conversions' exceptions) on a file that gives none.
  boost::shared_ptr<AphAddressCluster> Deserialize();
  // Rewrites the file from the current cluster and the intent certificates,
  // atomically: a crash leaves the old file or the new one.
  bool Serialize();
  // Writes `cluster` and `intent_certs` to the file the same way, without
  // making either current: a configuration update is taken into memory only
  // once its file is written.
  bool Serialize(const boost::shared_ptr<AphAddressCluster>& cluster, const IntentCertCache::CertMap& intent_certs);

  // The rules the file's reader holds a hub to, for a hub about to join
  // `cluster` (the hubs accepted before it): nullopt when it may join, else
  // the reason it may not ("errorCode:..." tag, text). Configuration updates
  // apply them so that what is written can always be read back.
  struct HubRefusal {
    const char* tag;
    std::string text;
  };
  static std::optional<HubRefusal> CheckHub(const AphAddressCluster& cluster, const std::string& ip,
                                            const std::string& ipv6, const std::string& uuid, uint64_t port);

  // A one-line PEM certificate cut into lines of 64 characters; any other
  // text is returned as it is.
  static std::string FormatCertificate(const std::string& pem);
  // "ssl://" or "tcp://", `name` when not empty else `address`, ":" port.
  static std::string BuildAphUrl(bool ssl_enabled, const std::string& address, const std::string& name,
                                 const std::string& port);

  boost::shared_ptr<AphAddressCluster> GetCluster() const;
  void SetCluster(boost::shared_ptr<AphAddressCluster> cluster);
  // Makes `cluster` current, its members taking the current members'
  // connection states in the same step as the swap: a hub's connection
  // that comes up or goes down while a new list is being built and written
  // is not lost to the new list.
  void ReplaceCluster(boost::shared_ptr<AphAddressCluster> cluster);
  std::string GetMasterMp() const;
  bool IsIPv6Enabled() const;
  MpaNodeInfo& node_info() { return node_info_; }
  const std::string& path() const { return path_; }

  void SetHttpProxyEndpoints(const HttpProxyEndpoints& proxies);
  // The next HTTP proxy in round-robin order; none when there is none.
  std::optional<zyn::net::Endpoint> GetNextHttpProxyEndpoint();

  // Forwarders to the current cluster (which must exist); the state
  // changes are serialised with ReplaceCluster.
  Membership ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  Membership ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  Membership ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  bool MasterConnected(zyn::net::Endpoint& endpoint, std::string& uuid);
  bool AllFailedToConnect();
  void ClearBlacklist();
  int32_t GetMasterIndex();
  void ClearFailedToConnect();

 private:
  boost::shared_ptr<AphAddressCluster> cluster_;
  MpaNodeInfo node_info_;
  std::string path_;
  mutable std::mutex mutex_;
  // Held across a connection-state change and across ReplaceCluster's copy
  // and swap; taken before mutex_.
  std::mutex state_mutex_;
  bool has_valid_aph_config_ = false;
  uint32_t http_proxy_index_ = 0;
  std::vector<zyn::net::Endpoint> http_proxy_endpoints_;
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
  Ipv6EnabledQuery ipv6_enabled_;
};

}  // namespace zyn::mpa
