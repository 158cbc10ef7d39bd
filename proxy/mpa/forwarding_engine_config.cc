/*
 * Turns a configuration message into a new hub cluster, makes it current and tells the connector
 * which hub connections to add or drop. A message comes in through discovery, which processes it
 * directly, or through one of the two update callbacks, which only number it, queue it and leave a
 * reply to be called later; both paths draw their numbers from one atomic counter. Processing
 * first builds the cluster aside, leaving out entries it cannot use. It then commits in order:
 * file, intent certificates, current cluster, master info, connector list, heartbeat interval and
 * hash. Last, the old member list is compared with the new one, so it has to be taken before the
 * cluster is replaced.
 */
#include "proxy/mpa/forwarding_engine.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/agent.h"
#include "proxy/mpa/appl_proxy_info_service.h"
#include "proxy/mpa/log.h"
#include "proxy/mpa/messaging_client_service.h"

namespace zyn::mpa {

namespace {

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

bool IsIpText(const std::string& text) {
  boost::system::error_code error;
  // The overload with an error code reports bad text, the empty string included, without throwing,
  // so one malformed address costs a log line and not the whole update.
  boost::asio::ip::make_address(text, error);
  return !error;
}

// The appliance-info file's reader trims its values, so a certificate read
// back from the file lacks the line feed the management plane sent after it:
// the surrounding blanks never make two certificates differ.
bool SameCertificate(const std::string& a, const std::string& b) {
  auto trimmed = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text of blanks only ends here as the empty string; going on would pass npos to substr, which
    // throws. An absent certificate and a blank one therefore compare equal.
    if (first == std::string::npos) return std::string();
    // The length counts both ends: for two blanks, "AB" and a line feed, first is 2 and the last
    // non-blank is 3, so 3 - 2 + 1 = 2 characters are kept.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  return trimmed(a) == trimmed(b);
}

// The answer to an update that was not taken: the management plane keeps
// its configuration hash unconfirmed and sends the update again.
rpc::Status NotTaken() {
  return rpc::Status(rpc::StatusCode::UNAVAILABLE,
                     "configuration update not applied: it could not be queued or its file could not be written");
}

}  // namespace

bool ForwardingEngine::ProcessConfigFromDiscovery(const quorix::zyn::messaging::ConfigurationMsg& configuration) {
  // The increment comes first, so the first configuration gets version 1. The counter is shared
  // with the update callbacks on the main loop; being atomic, it gives no two configurations the
  // same number.
  return ProcessConfig(configuration, ++config_version_);
}

// Only the major numbers decide. With an own version of 4.2, a received 3.9 gives 3.9, while a
// received 4.1 or 5.0 leaves 4.2. When lowered, the other version parts and the suffix come from
// the received message as well, so that the result is no mix of two releases; the build number
// stays the agent's own.
bool ForwardingEngine::EffectiveProductVersion(const quorix::zyn::ProductVersionMsg& received,
                                               quorix::zyn::ProductVersionMsg& out) {
  const ProductVersion own = CompiledProductVersion();
  out.Clear();
  out.set_major(static_cast<uint32_t>(own.major));
  out.set_minor(static_cast<uint32_t>(own.minor));
  out.set_maintenance(static_cast<uint32_t>(own.maintenance));
  out.set_patch(static_cast<uint32_t>(own.patch));
  out.set_suffix(std::to_string(AgentBuildNumber()));
  out.set_build_number(build_number_);
  if (out.major() > received.major()) {
    out.set_major(received.major());
    out.set_minor(received.minor());
    out.set_maintenance(received.maintenance());
    out.set_patch(received.patch());
    out.set_suffix(received.suffix());
  }
  return true;
}

// Works in two halves. Up to the Serialize call only local objects are filled, so an early return
// leaves the cluster, the certificates and the hash as they were; after it the update is taken and
// each step publishes a part of it. A new check that can refuse the update belongs in the first
// half. An unusable hub entry is skipped on its own and does not fail the rest.
bool ForwardingEngine::ProcessConfig(const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence) {
  namespace msg = quorix::zyn::messaging;
  ZYN_MPA_LOG(zyn::INFO).put("Processing Configuration Update. Config version: %lu",
                             static_cast<unsigned long>(sequence));
  auto cluster = boost::make_shared<AphAddressCluster>();
  // The master MPs the entries name, recorded once the update is taken.
  struct MasterMp {
    std::string uuid, fqdn, ip;
  };
  std::vector<MasterMp> masters;
  for (const msg::ApplProxyCfgMsg& hub : configuration.appl_proxy_cfg()) {
    if (!hub.has_ipv4()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Missing APH's host address information in ApplProxyCfgMsg");
      continue;
    }
    // Looks only at what the message carries, not whether it is usable. An entry with nothing but
    // malformed addresses passes here and is caught by the host check further down.
    if (hub.ipv4().addresses_size() == 0 && hub.ipv6().addresses_size() == 0 && !hub.ipv4().has_fqdn() &&
        !hub.ipv6().has_fqdn()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Missing APH's host ip and fqdn information in ApplProxyCfgMsg");
      continue;
    }
    std::string ipv4, ipv6;
    // The first address that has a value is used and later ones are ignored. If none has one, ipv4
    // stays empty, which the host check below relies on.
    for (const auto& address : hub.ipv4().addresses()) {
      if (address.has_address()) {
        ipv4 = Ipv4Text(address.address());
        break;
      }
    }
    for (const auto& address : hub.ipv6().addresses()) {
      // Unlike the IPv4 list, these addresses arrive as text, so each is parsed until one is
      // accepted; the ones before it are logged and passed over.
      if (IsIpText(address.address())) {
        ipv6 = address.address();
        break;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Received invalid ipv6 address %s", address.address().c_str());
    }
    const std::string fqdnv4 = Lower(hub.ipv4().fqdn());
    const std::string fqdnv6 = Lower(hub.ipv6().fqdn());
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: ipv4 = %s, fqdnv4 = %s, ipv6 = %s, fqdnv6 = %s", ipv4.c_str(),
                               fqdnv4.c_str(), ipv6.c_str(), fqdnv6.c_str());
    if (!hub.has_port()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1041")
          .put("ProcessConfig: Missing port for the APH with ipv4 = %s ipv6 = %s in its ApplProxyCfgMsg", ipv4.c_str(),
               ipv6.c_str());
      continue;
    }
    const bool v6_managed = aph_config_manager_->IsIPv6Enabled();
    ZYN_MPA_LOG(zyn::INFO).put("isIPv6Enabled = %d", v6_managed ? 1 : 0);
    std::string fqdn, ip;
    bool is_v6 = false;
    // IPv6 is chosen when this node has it enabled and the hub offers an IPv6 name or address;
    // otherwise the IPv4 pair is used. The brackets keep the colons of the address apart from the
    // port, as in "[2001:db8::1]". A hub with just an IPv6 name gets "[]" as ip and still passes
    // the next check, because its fqdn is set.
    if (v6_managed && (!fqdnv6.empty() || !ipv6.empty())) {
      fqdn = fqdnv6;
      ip = "[" + ipv6 + "]";
      is_v6 = true;
    } else {
      fqdn = fqdnv4;
      ip = ipv4;
    }
    // Example: with IPv6 disabled, a hub that offers only 2001:db8::1 reaches this point with both
    // fqdn and ip empty and is skipped.
    if (fqdn.empty() && (ip.empty() || ip == "[]")) {
      // Nothing to connect to on this node's address family.
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: No usable host for the APH with ipv4 = %s, ipv6 = %s; skipping it", ipv4.c_str(),
               ipv6.c_str());
      continue;
    }
    // The presence of the certificate field alone selects TLS, both for the URL built here and for
    // the member added to the cluster.
    const bool tls = hub.has_certificate();
    const std::string text = AphConfigManager::BuildAphUrl(tls, ip, fqdn, std::to_string(hub.port()));
    std::string why;
    const std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(text, &why);
    if (!endpoint) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Invalid endpoint %s for the APH with ipv4 = %s, ipv6 = %s (%s); skipping it",
               text.c_str(), ipv4.c_str(), ipv6.c_str(), why.c_str());
      continue;
    }
    if (!hub.has_uuid()) {
      // An all-zero uuid would name one TLS context and endpoint id for
      // every such hub: the entry is left out.
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1042")
          .put("ProcessConfig: Missing uuid for the APH with ipv4 = %s, ipv6 = %s", ipv4.c_str(), ipv6.c_str());
      continue;
    }
    const std::string uuid = MsgToUuidText(hub.uuid());
    // What the file's reader would refuse is left out here, as the reader
    // leaves it out: the file written must read back.
    if (const auto refusal = AphConfigManager::CheckHub(*cluster, ipv4, ipv6, uuid, hub.port())) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag(refusal->tag)
          .put("ProcessConfig: APH %s with ipv4 = %s, ipv6 = %s left out: %s", uuid.c_str(), ipv4.c_str(), ipv6.c_str(),
               refusal->text.c_str());
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: APH Info: ip = %s, fqdn = %s, address = %s, port = %u, uuid = %s, isEndpointV6= %s.",
        ip.c_str(), fqdn.c_str(), endpoint->host().c_str(), static_cast<unsigned>(endpoint->port()), uuid.c_str(),
        is_v6 ? "true" : "false");
    // Keyed by entity type, so a hub holds one entity of each type and a later one of the same
    // type replaces the earlier.
    AphEntityMap entities;
    for (const msg::EntityInfoMsg& entity : hub.entities()) {
      if (!entity.has_entity_type()) {
        ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1037").put("ProcessConfig: Missing entity type in ApplProxyCfgMsg.");
        continue;
      }
      EntityType key;
      // A continue inside this switch goes on to the next entity of the hub, while a break leaves
      // the switch with key set.
      switch (entity.entity_type()) {
        case msg::EntityInfoMsg::UNKNOWN:
          ZYN_MPA_LOG(zyn::ERROR)
              .tag("errorCode:MPA1038")
              .put("ProcessConfig: Unknown entity type in ApplProxyCfgMsg.");
          continue;
        case msg::EntityInfoMsg::MP:
          key = EntityType::MP;
          break;
        case msg::EntityInfoMsg::CCP:
          key = EntityType::CCP;
          break;
        default:
          ZYN_MPA_LOG(zyn::ERROR)
              .tag("errorCode:MPA1039")
              .put(
                  "ProcessConfig: If new entity types were added to EntityInfoMsg, update this switch statement "
                  "accordingly.");
          // An entity of an unlisted type is kept and not dropped. All such types share key 0, so
          // two of them in one hub count as duplicates.
          key = static_cast<EntityType>(0);
          break;
      }
      if (entities.count(key) != 0) {
        ZYN_MPA_LOG(zyn::ERROR)
            .tag("errorCode:MPA1040")
            .put("ProcessConfig: Found duplicate entity. Overwriting old entity information with that of the new one.");
      }
      const std::string entity_uuid = entity.has_entity_uuid() ? MsgToUuidText(entity.entity_uuid()) : std::string();
      // A missing flag counts as not master; the entity then stores 2, a master stores 1.
      const bool master = entity.has_is_master() && entity.is_master();
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Entity Info: entity_type = %s, entity_uuid = %s, is_master = %s",
                                 EntityTypeToString(key), entity_uuid.c_str(), master ? "true" : "false");
      entities[key] = AphEntity{entity_uuid, master ? 1u : 2u};
      // Only a management-plane entity can be the master MP.
      if (master && key == EntityType::MP) masters.push_back(MasterMp{entity_uuid, fqdn, ip});
    }
    const std::string certificate = hub.certificate();
    cluster->AddMember(*endpoint, ipv4, ipv6, fqdnv4, fqdnv6, entities, uuid, tls, certificate, is_v6);
    ZYN_MPA_LOG(zyn::INFO).put("APH Info added to cluster");
  }
  const size_t count = cluster->GetMemberCount();
  ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Received info for %lu APH nodes", static_cast<unsigned long>(count));
  // Counts the hubs that were accepted, not the entries received. A message whose entries were all
  // skipped stops here, before an empty cluster could overwrite the file and replace the current
  // hubs.
  if (count == 0) {
    ZYN_MPA_LOG(zyn::WARNING).put("ProcessConfig: %lu APH nodes, bailing out.", static_cast<unsigned long>(count));
    return false;
  }
  // Stays an empty message when the configuration names no product version, and is passed on to
  // the information service in that form.
  quorix::zyn::ProductVersionMsg effective;
  if (configuration.has_product_version()) {
    const auto& v = configuration.product_version();
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: received product version : major %u : minor %u : maintenance %u : patch %u : suffix %s : "
        "buildnumder %u",
        v.major(), v.minor(), v.maintenance(), v.patch(), v.suffix().c_str(), v.build_number());
    EffectiveProductVersion(v, effective);
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: effective product version : major %u : minor %u : maintenance %u : patch %u : suffix %s : "
        "buildnumder %u",
        effective.major(), effective.minor(), effective.maintenance(), effective.patch(), effective.suffix().c_str(),
        effective.build_number());
  }
  // Without a cache the map stays empty but still goes to Serialize. If a uuid occurs twice, the
  // later certificate wins.
  IntentCertCache::CertMap certificates;
  if (intent_cert_cache_) {
    for (const auto& intent : configuration.intent_certs().intent_certs()) {
      const std::string uuid = MsgToUuidText(intent.uuid());
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Adding intent cert for APH: %s, Cert: %s", uuid.c_str(),
                                 intent.certificate().c_str());
      certificates[uuid] = intent.certificate();
    }
  }
  // Taken before ReplaceCluster, after which the manager would hand out the new cluster and the
  // comparison would find no difference. Before the first configuration there may be no cluster;
  // the old list is then empty.
  auto old_cluster = aph_config_manager_->GetCluster();
  const AphInfoList old_list = old_cluster ? old_cluster->GetAphList() : AphInfoList();
  // The file first: an update it cannot hold is not taken at all, so that
  // memory, file and the recorded hash keep agreeing and the management
  // plane, told so, sends it again.
  if (!aph_config_manager_->Serialize(cluster, certificates)) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1032").put("Failed to serialize mpa configuration to the file");
    config_written_ = false;
    return false;
  }
  const bool written = true;
  // The map is moved from, so this has to stay its last use. It also has to come before
  // ReconcileConnections, which asks the cache for each connected hub's certificate.
  if (intent_cert_cache_) intent_cert_cache_->SetIntentCerts(std::move(certificates));
  // The new members take the old ones' connection states as they become
  // current, so that a reader never sees a connected hub as down, even one
  // whose connection came up while the file was written.
  aph_config_manager_->ReplaceCluster(cluster);
  for (const MasterMp& master : masters) {
    if (messaging_service_) messaging_service_->ClearMpConnectionAlarm();
    node_info_.SetMpInfo(master.uuid, master.fqdn, master.ip);
  }
  // The list is read again from the cluster after ReplaceCluster, so it carries the connection
  // states taken over there.
  if (connection_) connection_->UpdateAphList(cluster->GetAphList());
  if (configuration.has_heartbeat_interval_ms()) {
    // Taken in 32 bits: a negative interval is 0 (supervision stays off), a
    // larger one the largest.
    const int64_t wanted = configuration.heartbeat_interval_ms();
    // The bounds are tested in 64 bits before the cast: 30000 stays as it is, -5 becomes 0 and
    // 5000000000 becomes 4294967295. A bare cast would wrap the last one to 705032704.
    const uint32_t interval = wanted <= 0 ? 0u
                              : wanted > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                                  ? std::numeric_limits<uint32_t>::max()
                                  : static_cast<uint32_t>(wanted);
    heartbeat_interval_ms_ = interval;
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Setting heartbeat interval to %u milli-seconds", interval);
  } else {
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: heartbeat interval untouched at %u milli-seconds",
                               heartbeat_interval_ms_.load());
  }
  // Without a hash the update is still applied in full and the previous hash stays recorded, but
  // the method returns false.
  bool hashed = configuration.has_configuration_hash();
  if (hashed) {
    {
      std::lock_guard<std::mutex> lock(config_hash_.mutex);
      config_hash_.hash = configuration.configuration_hash();
    }
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Found configuration hash '%s'",
                               configuration.configuration_hash().c_str());
  } else {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA1020")
        .put("ProcessConfig: No configuration hash in configuration message.");
  }
  // Has to follow ReplaceCluster: the comparison goes by the new members' connection states, and
  // before the takeover a connected hub would look as if it still had to be added.
  ReconcileConnections(old_list, cluster, sequence);
  ZYN_MPA_LOG(zyn::INFO).put("Updating Downstream clients.");
  if (appl_proxy_info_service_) appl_proxy_info_service_->UpdateConfiguration(configuration, effective);
  return written && hashed;
}

// Sorts hubs by two passes: the first goes through the new members to find what to add, the second
// through the old ones to find what to drop. A hub whose connection has to be set up anew can be
// on both lists.
std::pair<AphInfoList, AphInfoList> ForwardingEngine::ReconcileConnections(
    const AphInfoList& old_list, const boost::shared_ptr<AphAddressCluster>& cluster, uint64_t version) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ReconcileConnections called");
  // Holds pointers into old_list, which must stay unchanged while the map is in use. On a repeated
  // uuid, emplace keeps the first member.
  std::unordered_map<std::string, const AphInfo*> old_by_uuid;
  for (const AphInfo& member : old_list) old_by_uuid.emplace(member.uuid, &member);
  const AphInfoList new_list = cluster->GetAphList();
  AphInfoList add, remove;
  std::set<std::string> added;
  for (const AphInfo& member : new_list) {
    // A hub that is not connected is added without further comparison. The tests after this block
    // apply to connected hubs only.
    if (member.connection_state != AphConnectionState::CONNECTED) {
      add.push_back(member);
      added.insert(member.uuid);
      ZYN_MPA_LOG(zyn::INFO).put(
          "ForwardingEngine::ReconcileConnections adding %s uuid %s --  existing connection state is %s",
          member.endpoint.uri().c_str(), member.uuid.c_str(), AphConnectionStateToString(member.connection_state));
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put(
        "ForwardingEngine::ReconcileConnections not adding %s -- existing connection state is %s",
        member.endpoint.uri().c_str(), AphConnectionStateToString(member.connection_state));
    auto same = old_by_uuid.find(member.uuid);
    if (same != old_by_uuid.end()) {
      const AphInfo& old = *same->second;
      // The live connection was made with the old endpoint and certificate, so a change of
      // certificate, or of endpoint for an IPv6 member, puts the old entry on the drop list and
      // the new one on the add list. Certificates that differ only by a trailing line feed leave
      // the connection alone.
      if ((member.is_endpoint_v6 && member.endpoint.uri() != old.endpoint.uri()) ||
          !SameCertificate(member.certificate, old.certificate)) {
        add.push_back(member);
        added.insert(member.uuid);
        remove.push_back(old);
      }
    }
    // Finds a hub that kept its address but changed identity. If the old list has uuid A at an
    // endpoint and the new one has B there, B is added here, and A is dropped by the last loop
    // because no new member matches both its endpoint and its uuid.
    for (const AphInfo& old : old_list) {
      if (old.endpoint.uri() == member.endpoint.uri() && old.uuid != member.uuid) {
        add.push_back(member);
        added.insert(member.uuid);
        ZYN_MPA_LOG(zyn::INFO).put(
            "ForwardingEngine::ReconcileConnections adding %s with new uuidas uuid has changed from %s to %s",
            member.endpoint.uri().c_str(), old.uuid.c_str(), member.uuid.c_str());
      }
    }
    // A connected hub with an intent certificate is handed to the connector even if nothing about
    // it changed. The set of added uuids keeps it from being listed again when a test above has
    // already added it.
    if (intent_cert_cache_ && intent_cert_cache_->GetIntentCert(member.uuid) && added.count(member.uuid) == 0) {
      ZYN_MPA_LOG(zyn::INFO).put("Intent cert present for APH %s. Adding to add list.", member.uuid.c_str());
      add.push_back(member);
    }
  }
  for (const AphInfo& old : old_list) {
    // An old entry is kept only if one new member matches both endpoint and uuid; a match on just
    // one of them means the old connection no longer fits the configuration.
    const bool kept = std::any_of(new_list.begin(), new_list.end(), [&](const AphInfo& member) {
      return member.endpoint.uri() == old.endpoint.uri() && member.uuid == old.uuid;
    });
    if (kept) continue;
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ReconcileConnections deleting %s -- existing connection state is %s",
                               old.endpoint.uri().c_str(), AphConnectionStateToString(old.connection_state));
    remove.push_back(old);
  }
  // The connector is called even when both lists are empty, so it also gets the version of an
  // update that changed no hub. Without a connector the lists are still returned.
  if (connection_) connection_->APHInfoReload(add, remove, version);
  return {add, remove};
}

// Returns a copy made under the lock, because ProcessConfig may assign a new hash on the agent
// thread while another thread reads it.
std::string ForwardingEngine::config_hash() {
  std::lock_guard<std::mutex> lock(config_hash_.mutex);
  return config_hash_.hash;
}

void ForwardingEngine::OnConfigurationUpdated(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                              const rpc::Responder<quorix::zyn::VoidMsg>& responder) {
  // The number is taken before queueing, so versions follow the order of arrival. An update that
  // is then refused or replaced in the queue has still used up its number.
  const uint64_t version = ++config_version_;
  // The responder is captured by value because this call returns before the agent thread has
  // processed the update; a reference could dangle by then. The queued context calls the reply
  // once, with false from its destructor if the update was dropped, so the caller gets an answer
  // either way.
  QueueConfigUpdate(configuration, version, [responder](bool taken) {
    if (taken) {
      responder.Complete(quorix::zyn::VoidMsg());
      ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
    } else {
      responder.Done(NotTaken());
    }
  });
}

// Follows the same path as OnConfigurationUpdated, with the same counter and queue; only the type
// of the empty success message differs. A change to the reply rules has to be made in both.
void ForwardingEngine::OnUnifiedConfigurationUpdated(
    const quorix::zyn::messaging::ConfigurationMsg& configuration,
    const rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg>& responder) {
  const uint64_t version = ++config_version_;
  QueueConfigUpdate(configuration, version, [responder](bool taken) {
    if (taken) {
      responder.Complete(quorix::zyn::messaging::GenericUnifiedMsg());
      ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
    } else {
      responder.Done(NotTaken());
    }
  });
}

}  // namespace zyn::mpa
