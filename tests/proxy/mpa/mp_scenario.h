// zyn::mpa::testing scenario helpers: the management plane's answer to
// discovery as the test hubs' --scenario files hold it (a ConfigurationMsg
// in text form), built from one entry per hub fronting one MP.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.pb.h"

namespace zyn::mpa::testing {

struct ScenarioHub {
  ScenarioHub(std::string uuid_, uint16_t port_, std::string mp_, bool master_, std::string certificate_ = {},
              uint32_t ipv4_ = 0x7f000001)
      : uuid(std::move(uuid_)),
        port(port_),
        mp(std::move(mp_)),
        master(master_),
        certificate(std::move(certificate_)),
        ipv4(ipv4_) {}
  std::string uuid;
  uint16_t port;
  std::string mp;  // the MP the hub fronts
  bool master;
  std::string certificate;  // the hub's certificate text; empty: none (TCP)
  uint32_t ipv4;
};

// Adds `hub` (one IPv4 address, one MP entity) to `configuration`.
inline void AddScenarioHub(quorix::zyn::messaging::ConfigurationMsg& configuration, const ScenarioHub& hub) {
  namespace msg = quorix::zyn::messaging;
  msg::ApplProxyCfgMsg* entry = configuration.add_appl_proxy_cfg();
  *entry->mutable_uuid() = UuidTextToMsgOrNil(hub.uuid);
  entry->mutable_ipv4()->add_addresses()->set_address(hub.ipv4);
  entry->set_port(hub.port);
  if (!hub.certificate.empty()) entry->set_certificate(hub.certificate);
  msg::EntityInfoMsg* entity = entry->add_entities();
  entity->set_entity_type(msg::EntityInfoMsg::MP);
  *entity->mutable_entity_uuid() = UuidTextToMsgOrNil(hub.mp);
  entity->set_is_master(hub.master);
}

// A configuration of `hubs` with `hash` and the heartbeat interval (0: no
// supervision; negative: left unset).
inline quorix::zyn::messaging::ConfigurationMsg ScenarioConfiguration(const std::vector<ScenarioHub>& hubs,
                                                                      const std::string& hash,
                                                                      int64_t heartbeat_ms = 1000) {
  quorix::zyn::messaging::ConfigurationMsg configuration;
  for (const ScenarioHub& hub : hubs) AddScenarioHub(configuration, hub);
  configuration.set_configuration_hash(hash);
  if (heartbeat_ms >= 0) configuration.set_heartbeat_interval_ms(heartbeat_ms);
  return configuration;
}

// Writes `configuration` in text form to `path`, as --scenario reads it.
inline void WriteScenario(const std::string& path, const quorix::zyn::messaging::ConfigurationMsg& configuration) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(configuration, &text);
  std::ofstream(path) << text;
}

}  // namespace zyn::mpa::testing
