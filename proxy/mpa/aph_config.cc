/*
 * Loads the list of hubs from the appliance-info XML file, holds it as the current cluster and
 * writes it back. CheckAphConfigFile calls ReadAphConfigFile, where Deserialize builds a whole new
 * cluster before SetCluster publishes it, so a file that fails leaves the current cluster in
 * place. Serialize is the reverse path and writes the element names that Deserialize looks up.
 * Callers fetch the cluster as a shared pointer under mutex_ and use it after that lock is
 * released. state_mutex_ is taken before mutex_ and orders connection changes against
 * ReplaceCluster. The forwarders near the end dereference the current cluster, so one must be set
 * before they are called.
 */
#include "proxy/mpa/aph_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "platform/root/bounded_file.h"
#include "proxy/mpa/exceptions.h"
#include "proxy/mpa/log.h"
#include "proxy/mpa/util/atomic_file.h"

namespace zyn::mpa {

namespace {

namespace pt = boost::property_tree;

constexpr const char* kPemHeader = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemFooter = "-----END CERTIFICATE-----";
// Body characters per line that FormatCertificate writes, the customary PEM line length.
constexpr size_t kPemLine = 64;

// Gives the words that Flag accepts, so a flag written by Serialize reads back with the same
// value.
const char* Bool(bool value) { return value ? "true" : "false"; }

// A child's text with the whitespace around it removed; empty when missing.
// The file is parsed without the XML reader's whitespace collapsing, which
// would also join the lines of a PEM certificate.
std::string Text(const pt::ptree& node, const char* key) {
  std::string text = node.get<std::string>(key, "");
  boost::algorithm::trim(text);
  return text;
}

// "true"/"false" (or "1"/"0"); `fallback` when missing or anything else.
bool Flag(const pt::ptree& node, const char* key, bool fallback) {
  const std::string text = Text(node, key);
  // The comparison is case-sensitive: "True" matches neither line and yields the fallback.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return fallback;
}

// The 36-character uuid text, 8-4-4-4-12 hexadecimal digits. A hub's uuid
// becomes the host of a "zyn://" endpoint, so nothing else is taken.
bool IsUuidText(const std::string& text) {
  // The length is checked first, so the fixed dash positions below lie inside the text: 32 digits
  // and 4 dashes make 36.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// inet_pton takes only the full four-part decimal form, so "10.1" is refused although older
// address parsers accept it. It returns 1 on success and 0 for unusable text, hence the comparison
// with 1.
bool IsDottedIpv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A port of 1 to 65535 in decimal, with an optional "+". Anything else, 0
// and negative ports included, is a conversion error that ends the read.
uint16_t ParsePort(const std::string& text) {
  size_t at = !text.empty() && text[0] == '+' ? 1 : 0;
  uint32_t value = 0;
  // False for an empty text and for a lone "+", where no character is left to read; both then end
  // in the throw below.
  bool digits = at < text.size();
  for (; at < text.size() && digits; ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
      digits = false;
    } else {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      // Checked after every digit, so value cannot overflow: it is at most 65535 before a step and
      // 655359 after it. For "70000" the value runs 7, 70, 700, 7000, 70000, and the last one
      // stops the loop.
      if (value > 65535) digits = false;
    }
  }
  if (!digits || value == 0) throw std::invalid_argument("bad APH port '" + text + "': not a number in 1-65535");
  return static_cast<uint16_t>(value);
}

// Element names that are no hub or entity of the file.
bool IsMarkup(const std::string& key) { return key == "<xmlattr>" || key == "<xmlcomment>"; }

}  // namespace

AphConfigManager::AphConfigManager(boost::shared_ptr<IntentCertCache> cache, const std::string& path,
                                   Ipv6EnabledQuery ipv6_enabled)
    : path_(path), intent_cert_cache_(std::move(cache)), ipv6_enabled_(std::move(ipv6_enabled)) {
  // Made once at start-up, before anything writes the file: what a crash
  // left of an unfinished write goes.
  if (!path_.empty()) util::RemoveStaleTemporaries(path_);
}

bool AphConfigManager::CheckAphConfigFile() {
  // Once a file has been accepted, later calls return here and do not touch the disk again.
  if (HasValidAphConfig()) return true;
  ZYN_MPA_LOG(DEBUG).put("AphConfigManager: check for aph configuration in file -- %s", path_.c_str());
  try {
    if (!std::filesystem::exists(path_)) return false;
    if (!ReadAphConfigFile()) return false;
    const auto cluster = GetCluster();
    if (!cluster || cluster->GetMemberCount() == 0) return false;
    {
      // The lock covers only the flag. ReadAphConfigFile and GetCluster above take mutex_
      // themselves, and a std::mutex must not be locked twice by one thread, so widening this
      // scope over them would break the call.
      std::lock_guard<std::mutex> lock(mutex_);
      has_valid_aph_config_ = true;
    }
    ZYN_MPA_LOG(INFO).put("AphConfigManager: Valid APH configuration found in %s. ", path_.c_str());
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    ZYN_MPA_LOG(ERROR).tag("errorCode:MPA1054").put("MPA: filesystem_error: %s", e.what());
  } catch (...) {
    ZYN_MPA_LOG(ERROR).tag("errorCode:MPA1054").put("MPA: unknown exception");
  }
  return false;
}

bool AphConfigManager::HasValidAphConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_valid_aph_config_;
}

bool AphConfigManager::ReadAphConfigFile() {
  try {
    // The cluster is published only after Deserialize has returned, so an exception at any point
    // of the parse skips SetCluster.
    auto cluster = Deserialize();
    SetCluster(std::move(cluster));
    return true;
  } catch (const ConfigException& e) {
    ZYN_MPA_LOG(DEBUG).put("AphConfigManager: config exception: %s", e.what());
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(DEBUG).put("AphConfigManager: std exception: %s", e.what());
  } catch (...) {
    ZYN_MPA_LOG(ERROR)
        .tag("errorCode:MPA1053")
        .put("AphConfigManager: an unknown exception was encountered while reading aph config file.");
  }
  return false;
}

// Builds the cluster in file order. A hub with a bad IPv4 address, a missing or malformed uuid or
// an unusable endpoint is skipped, while a bad port or a duplicate address throws and drops the
// whole read. The intent certificates go into the cache last, after every check that can reject
// the file. The cluster is returned without being made current.
boost::shared_ptr<AphAddressCluster> AphConfigManager::Deserialize() {
  auto cluster = boost::shared_ptr<AphAddressCluster>(new AphAddressCluster());
  ZYN_MPA_LOG(DEBUG).put("Deserializing APH addresses information");
  if (path_.empty() || !std::filesystem::exists(path_)) {
    ZYN_MPA_LOG(DEBUG).put("Deserializing APH config file %s failed", path_.c_str());
    throw ConfigException("Failed to read appliance info file: file not found");
  }
  pt::ptree tree;
  std::istringstream in(ReadBoundedFile(path_));
  try {
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
  } catch (const pt::xml_parser_error& e) {
    // The parser was given a stream and does not know the file's name, so the path is put in front
    // of its message and line number.
    throw std::runtime_error(path_ + ": " + e.message() + " at line " + std::to_string(e.line()));
  }
  ZYN_MPA_LOG(INFO).put("Parsing APH data");

  // A missing list is only logged here; the member count check after the loop turns it into an
  // exception.
  const auto proxies = tree.get_child_optional("appliance-info.appliance-proxies");
  if (!proxies) {
    ZYN_MPA_LOG(WARNING).put("No aph found in appliance-info.xml");
  } else {
    for (const auto& [key, hub] : *proxies) {
      // Any element name other than the markup entries is taken as a hub; the name itself is used
      // only in messages.
      if (IsMarkup(key)) continue;
      ZYN_MPA_LOG(INFO).put("Processing node: key = %s", key.c_str());
      const std::string uuid = Text(hub, "uuid");
      const std::string ip = Text(hub, "ip");
      const std::string ipv6 = Text(hub, "ipv6");
      const std::string fqdn = boost::algorithm::to_lower_copy(Text(hub, "fqdn"));
      const std::string fqdnv6 = boost::algorithm::to_lower_copy(Text(hub, "fqdnv6"));
      const std::string port = Text(hub, "port");
      std::string certificate = Text(hub, "certificate");
      const bool ssl_enabled = Flag(hub, "ssl-enabled", false);
      // Text has already trimmed the certificate, so a one-line PEM arrives here without a
      // trailing newline.
      if (!certificate.empty()) certificate = FormatCertificate(certificate);
      ZYN_MPA_LOG(INFO).put("Aph Info: %s, %s, %s, %s, %s, %s, ssl_enabled = %s", uuid.c_str(), ip.c_str(),
                            ipv6.c_str(), fqdn.c_str(), fqdnv6.c_str(), port.c_str(), Bool(ssl_enabled));

      if (!ip.empty() && !IsDottedIpv4(ip)) {
        ZYN_MPA_LOG(ERROR)
            .tag("errorCode:MPA1052")
            .put("AphConfigManager: Bad APH ip address: %s, discarding it", ip.c_str());
        continue;
      }
      const std::string url_v4 = BuildAphUrl(ssl_enabled, ip, fqdn, port);
      const std::string url_v6 = BuildAphUrl(ssl_enabled, "[" + ipv6 + "]", fqdnv6, port);
      const bool ipv6_enabled = IsIPv6Enabled();
      ZYN_MPA_LOG(INFO).put("AphConfigManager: isIPv6Enabled = %d", ipv6_enabled ? 1 : 0);
      const std::string& url = ipv6_enabled && (!ipv6.empty() || !fqdnv6.empty()) ? url_v6 : url_v4;
      if (uuid.empty()) {
        ZYN_MPA_LOG(ERROR)
            .tag("errorCode:MPA1048")
            .put("AphConfigManager: APH %s, %s has no uuid. Skipping it.", url.c_str(), url_v6.c_str());
        continue;
      }
      if (!IsUuidText(uuid)) {
        ZYN_MPA_LOG(ERROR)
            .tag("errorCode:MPA1048")
            .put("AphConfigManager: APH %s, %s has a malformed uuid '%s'. Skipping it.", url.c_str(), url_v6.c_str(),
                 uuid.c_str());
        continue;
      }

      AphEntityMap entities;
      if (const auto list = hub.get_child_optional("entities")) {
        for (const auto& [entity_key, entity] : *list) {
          if (IsMarkup(entity_key)) continue;
          ZYN_MPA_LOG(INFO).put("Processing entities: key = %s", entity_key.c_str());
          const std::string type_text = Text(entity, "type");
          const std::string entity_uuid = Text(entity, "uuid");
          const bool master = Flag(entity, "master", false);
          const std::string upper = boost::algorithm::to_upper_copy(type_text);
          // Left unset on purpose of the branches below: each one either assigns it or skips the
          // entity, so it is not read uninitialised.
          EntityType type;
          if (upper == "MP") {
            type = EntityType::MP;
          } else if (upper == "CCP") {
            type = EntityType::CCP;
          } else if (upper == "UNKNOWN") {
            // What the writer writes for an entity of no known type.
            type = static_cast<EntityType>(0);
          } else {
            ZYN_MPA_LOG(ERROR)
                .tag("errorCode:MPA1034")
                .put(
                    "AphConfigManager: Unable to decipher EntityType for string representation '%s'. Uuid found to "
                    "be '%s'. Skipping this entity.",
                    type_text.c_str(), entity_uuid.c_str());
            continue;
          }
          // The map holds one entity per type, so the last one in the file wins; an earlier one is
          // only logged.
          const auto existing = entities.find(type);
          if (existing != entities.end()) {
            ZYN_MPA_LOG(INFO).put(
                "AphConfigManager: EntityType '%s' already has Uuid set to '%s'. Overwriting it with uuid '%s'",
                EntityTypeToString(type), existing->second.uuid.c_str(), entity_uuid.c_str());
          }
          entities[type] = AphEntity{entity_uuid, master ? 1u : 2u};
          ZYN_MPA_LOG(INFO).put("Added: EntityType=%s, uuid=%s, master=%s", EntityTypeToString(type),
                                entity_uuid.c_str(), Bool(master));
        }
      }

      uint16_t port_number = 0;
      // The port is parsed after the address and uuid checks, so a hub skipped by those cannot
      // fail the read through its port. The rethrown text names file and element, for example
      // "...appliance-proxies.appliance-proxy.port: bad APH port '0': not a number in 1-65535".
      try {
        port_number = ParsePort(port);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(path_ + ": appliance-info.appliance-proxies." + key + ".port: " + e.what());
      }
      // The endpoint with the port as read ("+443" is 443). A hub that gives
      // no usable host on this node (an IPv6-only hub on an IPv4 node, a
      // name with characters no host name has) is left out like a bad
      // address rather than ending the whole read.
      const std::string port_text = std::to_string(port_number);
      // Compares addresses, not contents, to learn which of the two texts was chosen above.
      const bool use_v6 = &url == &url_v6;
      std::string parse_error;
      const auto endpoint =
          zyn::net::Endpoint::Parse(use_v6 ? BuildAphUrl(ssl_enabled, "[" + ipv6 + "]", fqdnv6, port_text)
                                           : BuildAphUrl(ssl_enabled, ip, fqdn, port_text),
                                    &parse_error);
      if (!endpoint) {
        ZYN_MPA_LOG(ERROR)
            .tag("errorCode:MPA1052")
            .put("AphConfigManager: Bad APH endpoint %s (%s), discarding it", url.c_str(), parse_error.c_str());
        continue;
      }
      // Must come before AddMember, which appends without looking for duplicates. Only hubs
      // accepted earlier in this file are compared, because the cluster is new.
      if (cluster->IsAphInCluster(ip, ipv6, port_number)) {
        ZYN_MPA_LOG(ERROR)
            .tag("errorCode:MPA0107")
            .put("AphConfigManager: Duplicate APH ip address: UUID=%s, IP=%s, IPv6=%s, port=%s", uuid.c_str(),
                 ip.c_str(), ipv6.c_str(), port.c_str());
        throw ConfigException("Found duplicate aph_address " + ip + ":" + port);
      }
      cluster->AddMember(*endpoint, ip, ipv6, fqdn, fqdnv6, entities, uuid, ssl_enabled, certificate, false);
    }
  }
  // Covers a missing hub list, an empty one and one whose hubs were all skipped, so a cluster
  // returned from here has at least one member.
  if (cluster->GetMemberCount() == 0) throw ConfigException("At least 1 APH needed in configuration");

  if (const auto certs = tree.get_child_optional("appliance-info.intent-certs")) {
    IntentCertCache::CertMap map;
    for (const auto& [key, cert] : *certs) {
      if (IsMarkup(key)) continue;
      ZYN_MPA_LOG(INFO).put("Processing node: key = %s", key.c_str());
      const std::string uuid = Text(cert, "uuid");
      const std::string certificate = Text(cert, "certificate");
      if (!uuid.empty() && !certificate.empty()) map[uuid] = certificate;
    }
    // A file with no complete certificate entry leaves the cache as it was instead of emptying it.
    // Otherwise the new map, in which a later entry for the same uuid replaced the earlier one, is
    // handed over whole.
    if (!map.empty() && intent_cert_cache_) {
      ZYN_MPA_LOG(INFO).put("Setting intent cert map in the intent cert cache");
      intent_cert_cache_->SetIntentCerts(std::move(map));
    }
  }
  ZYN_MPA_LOG(INFO).put("Completed deserializing APH cluster from config file %s", path_.c_str());
  return cluster;
}

bool AphConfigManager::Serialize() {
  // The cluster and the certificates are fetched one after the other, each under its own lock, and
  // neither lock is held while the file is written.
  return Serialize(GetCluster(),
                   intent_cert_cache_ ? intent_cert_cache_->GetIntentCerts() : IntentCertCache::CertMap());
}

std::optional<AphConfigManager::HubRefusal> AphConfigManager::CheckHub(const AphAddressCluster& cluster,
                                                                       const std::string& ip, const std::string& ipv6,
                                                                       const std::string& uuid, uint64_t port) {
  if (!ip.empty() && !IsDottedIpv4(ip)) return HubRefusal{"errorCode:MPA1052", "bad APH ip address " + ip};
  if (uuid.empty()) return HubRefusal{"errorCode:MPA1048", "APH has no uuid"};
  // The range is checked on the 64-bit value before it is narrowed for the duplicate search.
  // Without this, 65979 would become 443 in the cast and be compared as that port.
  if (port == 0 || port > 65535) {
    return HubRefusal{"errorCode:MPA1041", "bad APH port " + std::to_string(port) + ": not a number in 1-65535"};
  }
  if (cluster.IsAphInCluster(ip, ipv6, static_cast<uint16_t>(port))) {
    // An IPv6-only hub is named by its bracketed address, so the port stays distinguishable from
    // the address groups.
    return HubRefusal{"errorCode:MPA0107",
                      "duplicate APH address " + (ip.empty() ? "[" + ipv6 + "]" : ip) + ":" + std::to_string(port)};
  }
  return std::nullopt;
}

bool AphConfigManager::Serialize(const boost::shared_ptr<AphAddressCluster>& cluster,
                                 const IntentCertCache::CertMap& intent_certs) {
  ZYN_MPA_LOG(INFO).put("Serializing APH information");
  // Works on a copy of the members, so the cluster may change state while the tree is being built.
  // Connection states are not written; they exist only in memory.
  const AphInfoList members = cluster ? cluster->GetAphList() : AphInfoList();
  try {
    // Thrown inside the try block so that a null cluster takes the same logged path as a failed
    // write and returns false.
    if (!cluster) throw std::runtime_error("no APH cluster to write");
    pt::ptree proxies;
    for (const AphInfo& member : members) {
      pt::ptree hub;
      const unsigned port = member.endpoint.port();
      hub.put("uuid", member.uuid);
      hub.put("ip", member.ip);
      hub.put("ipv6", member.ipv6);
      hub.put("fqdn", member.fqdn);
      hub.put("fqdnv6", member.fqdnv6);
      hub.put("port", port);
      hub.put("ssl-enabled", Bool(member.ssl_enabled));
      hub.put("certificate", member.certificate);
      ZYN_MPA_LOG(INFO).put("Adding member aph %s - %s:%u or %s:%u", member.endpoint.uri().c_str(),
                            member.endpoint.host().c_str(), port, member.ipv6.c_str(), port);
      pt::ptree entities;
      for (const auto& [type, entity] : member.entities) {
        pt::ptree node;
        // A type with no known name is written as "UNKNOWN", which Deserialize maps back to 0, so
        // such an entity survives a round trip.
        node.put("type", EntityTypeToString(type));
        node.put("uuid", entity.uuid);
        // Only mastership 1 is written as true. Both 0 and 2 become false, and the reader turns
        // false into 2, so a 0 does not come back as 0.
        node.put("master", Bool(entity.mastership == 1));
        ZYN_MPA_LOG(INFO).put("Entity added: %s, %s, master = %s", EntityTypeToString(type), entity.uuid.c_str(),
                              Bool(entity.mastership == 1));
        entities.add_child("entity", node);
      }
      hub.add_child("entities", entities);
      // add_child appends even when the name is already there, which lets many equally named
      // elements stand side by side; put_child would replace the previous hub.
      proxies.add_child("appliance-proxy", hub);
    }
    pt::ptree tree;
    tree.add_child("appliance-info.appliance-proxies", proxies);
    pt::ptree certs;
    for (const auto& [uuid, certificate] : intent_certs) {
      pt::ptree node;
      node.put("uuid", uuid);
      node.put("certificate", certificate);
      certs.add_child("intent-cert", node);
    }
    // The element is left out when there are no certificates, and a later read then leaves the
    // cache alone.
    if (!certs.empty()) tree.add_child("appliance-info.intent-certs", certs);
    ZYN_MPA_LOG(INFO).put("Writing APH info to file '%s'", path_.c_str());
    std::ostringstream text;
    pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    // The XML is complete in memory before the file is touched, so an error while building it
    // leaves the old file unchanged.
    util::WriteFileAtomically(path_, text.str());
    ZYN_MPA_LOG(INFO).put("Successfully updated %s", path_.c_str());
    return true;
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(ERROR)
        .tag("errorCode:MPA1035")
        .put("Failed to write appliance info to file '%s'. %s", path_.c_str(), e.what());
    return false;
  }
}

// Leaves a text with a newline before its last character untouched, as it already has lines. A
// single line, with or without one trailing newline, is rebuilt from its body: 130 characters
// become lines of 64, 64 and 2 between the header and footer lines, each ending in a newline.
std::string AphConfigManager::FormatCertificate(const std::string& pem) {
  ZYN_MPA_LOG(INFO).put("AphConfigManager: certificate formatting");
  const size_t line_feed = pem.find('\n');
  if (line_feed != std::string::npos && line_feed + 1 != pem.size()) return pem;
  const std::string header = kPemHeader;
  const std::string footer = kPemFooter;
  const std::string text = line_feed == std::string::npos ? pem : pem.substr(0, pem.size() - 1);
  // A text that is not one certificate is left for the certificate parser
  // to refuse.
  if (text.size() < header.size() + footer.size() || text.compare(0, header.size(), header) != 0 ||
      text.compare(text.size() - footer.size(), footer.size(), footer) != 0) {
    return pem;
  }
  ZYN_MPA_LOG(INFO).put(
      "AphConfigManager: retrieved certificate is not well formatted with new line characters. Inserting new line "
      "characters.");
  // Base64 holds no blanks: blanks in the body are the remains of lines
  // joined by a whitespace-collapsing writer or reader.
  std::string body;
  for (size_t i = header.size(); i < text.size() - footer.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
  }
  std::string formatted = header + "\n";
  for (size_t at = 0; at < body.size(); at += kPemLine) formatted += body.substr(at, kPemLine) + "\n";
  formatted += footer + "\n";
  ZYN_MPA_LOG(INFO).put("AphConfigManager: formatted string\n%s", formatted.c_str());
  return formatted;
}

std::string AphConfigManager::BuildAphUrl(bool ssl_enabled, const std::string& address, const std::string& name,
                                          const std::string& port) {
  return std::string(ssl_enabled ? "ssl" : "tcp") + "://" + (name.empty() ? address : name) + ":" + port;
}

// The returned pointer shares ownership, so a caller's cluster stays alive after SetCluster has
// put another in its place.
boost::shared_ptr<AphAddressCluster> AphConfigManager::GetCluster() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cluster_;
}

void AphConfigManager::SetCluster(boost::shared_ptr<AphAddressCluster> cluster) {
  std::lock_guard<std::mutex> lock(mutex_);
  cluster_ = std::move(cluster);
}

// Holds state_mutex_ rather than mutex_ over the whole step, because GetCluster and SetCluster
// lock mutex_ themselves. The new cluster must not be null when there is a current one with
// members, since their states are copied into it.
void AphConfigManager::ReplaceCluster(boost::shared_ptr<AphAddressCluster> cluster) {
  std::lock_guard<std::mutex> states(state_mutex_);
  if (const auto old = GetCluster()) {
    for (const AphInfo& member : old->GetAphList()) cluster->SetConnectionState(member);
  }
  SetCluster(std::move(cluster));
}

std::string AphConfigManager::GetMasterMp() const {
  const auto cluster = GetCluster();
  // Unlike the forwarders below, this accepts having no cluster yet and answers with an empty
  // uuid.
  if (!cluster) {
    ZYN_MPA_LOG(INFO).put("GetMasterMp: cluster is null");
    return {};
  }
  return cluster->GetMasterMp();
}

// The query is tested first because calling an empty std::function throws; without one the answer
// is false.
bool AphConfigManager::IsIPv6Enabled() const { return ipv6_enabled_ && ipv6_enabled_(); }

void AphConfigManager::SetHttpProxyEndpoints(const HttpProxyEndpoints& proxies) {
  std::lock_guard<std::mutex> lock(mutex_);
  http_proxy_endpoints_ = proxies.second;
  http_proxy_index_ = 0;
}

std::optional<zyn::net::Endpoint> AphConfigManager::GetNextHttpProxyEndpoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returning here for an empty list also keeps the modulo below from dividing by zero.
  if (http_proxy_endpoints_.empty()) return std::nullopt;
  // The index moves before it is used. After SetHttpProxyEndpoints with three proxies, successive
  // calls use indexes 1, 2, 0 and then 1 again; with a single proxy it stays at 0.
  http_proxy_index_ = static_cast<uint32_t>((http_proxy_index_ + 1) % http_proxy_endpoints_.size());
  return http_proxy_endpoints_[http_proxy_index_];
}

Membership AphConfigManager::ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  // With this lock a change lands either in the old cluster before ReplaceCluster copies the
  // states or in the new one after the swap. Fetching the cluster before locking could apply it to
  // a cluster already replaced. ConnectionDown and ConnectionFailed depend on the same order.
  std::lock_guard<std::mutex> states(state_mutex_);
  return GetCluster()->ConnectionUp(uuid, endpoint);
}

Membership AphConfigManager::ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> states(state_mutex_);
  return GetCluster()->ConnectionDown(uuid, endpoint);
}

Membership AphConfigManager::ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> states(state_mutex_);
  return GetCluster()->ConnectionFailed(uuid, endpoint);
}

bool AphConfigManager::MasterConnected(zyn::net::Endpoint& endpoint, std::string& uuid) {
  // The temporary shared pointer keeps the cluster alive until the call returns, even if another
  // thread replaces it meanwhile.
  return GetCluster()->MasterConnected(endpoint, uuid);
}

bool AphConfigManager::AllFailedToConnect() { return GetCluster()->AllFailedToConnect(); }

void AphConfigManager::ClearBlacklist() { GetCluster()->ClearBlacklist(); }

int32_t AphConfigManager::GetMasterIndex() { return GetCluster()->GetMasterIndex(); }

void AphConfigManager::ClearFailedToConnect() { GetCluster()->ClearFailedToConnect(); }

}  // namespace zyn::mpa
