// Appliance-info files for tests: hubs and intent certificates written as
// the file's XML, each field as given (so that faulty values can be
// written too).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zyn::mpa::testing {

// Builds the text of an appliance-info file from plain structs, so that a test can shape its input
// field by field. A test fills AphFile with hubs, their entities and intent certificates, and
// Xml() writes them out in the order they were added. Every field is a string and goes in
// unescaped, so a port that is no number, or broken markup, reaches the parser as given.
struct Entity {
  std::string type;
  std::string uuid;
  std::string master;
};

struct Hub {
  std::string uuid, ip, ipv6, fqdn, fqdnv6, port, ssl_enabled, certificate;
  std::vector<Entity> entities;
};

struct AphFile {
  std::vector<Hub> hubs;
  std::vector<std::pair<std::string, std::string>> intent_certs;  // uuid, certificate

  std::string Xml() const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<appliance-info>\n <appliance-proxies>\n";
    // An empty value still writes its element, so a field can be blank but not absent.
    auto element = [&](const char* name, const std::string& value) {
      xml += std::string("   <") + name + ">" + value + "</" + name + ">\n";
    };
    for (const Hub& hub : hubs) {
      xml += "  <appliance-proxy>\n";
      element("uuid", hub.uuid);
      element("ip", hub.ip);
      element("ipv6", hub.ipv6);
      element("fqdn", hub.fqdn);
      element("fqdnv6", hub.fqdnv6);
      element("port", hub.port);
      element("ssl-enabled", hub.ssl_enabled);
      element("certificate", hub.certificate);
      xml += "   <entities>\n";
      for (const Entity& entity : hub.entities) {
        xml += "    <entity><type>" + entity.type + "</type><uuid>" + entity.uuid + "</uuid><master>" + entity.master +
               "</master></entity>\n";
      }
      xml += "   </entities>\n  </appliance-proxy>\n";
    }
    xml += " </appliance-proxies>\n";
    // Without intent certificates the whole section is left out, whereas a hub without entities
    // still gets an empty entities element.
    if (!intent_certs.empty()) {
      xml += " <intent-certs>\n";
      for (const auto& [uuid, certificate] : intent_certs) {
        xml += "  <intent-cert><uuid>" + uuid + "</uuid><certificate>" + certificate + "</certificate></intent-cert>\n";
      }
      xml += " </intent-certs>\n";
    }
    return xml + "</appliance-info>\n";
  }
};

}  // namespace zyn::mpa::testing
