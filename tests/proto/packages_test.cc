// The packages of the management plane, the handshake, the daemons and the
// threat detector: the unified envelope carried in its generic message, the
// open enumerations that keep values outside the known ones, and the
// service names that peers look up.
#include <string>

#include <gtest/gtest.h>

#include "quorix/zyn/daemon/daemon.zyn.h"
#include "quorix/zyn/handshake/handshake.zyn.h"
#include "quorix/zyn/messaging/messaging.zyn.h"
#include "quorix/zyn/sha/threat_state.zyn.h"

namespace {

namespace messaging = quorix::zyn::messaging;

TEST(PackagesTest, UnifiedEnvelopeCarriesTheMessageAndItsObjectType) {
  messaging::FrameworkMpUnifiedMsg reply;
  // name() is the message's short name without its package, so the prefix supplies the rest and
  // the result is the full text expected below.
  reply.set_object_type("com.quorix.zyn.messaging." + messaging::HeartbeatResponseMsg::descriptor()->name());
  reply.mutable_heartbeat_response()->set_heartbeat_id(7);
  reply.mutable_heartbeat_response()->set_session_id("s1");
  messaging::GenericUnifiedMsg generic;
  // The envelope travels as serialized bytes inside another message, so reading it takes two
  // parses: first the generic message, then its payload.
  generic.set_payload(reply.SerializeAsString());

  messaging::GenericUnifiedMsg received;
  ASSERT_TRUE(received.ParseFromString(generic.SerializeAsString()));
  messaging::FrameworkMpUnifiedMsg read;
  ASSERT_TRUE(read.ParseFromString(received.payload()));
  EXPECT_EQ(read.object_type(), "com.quorix.zyn.messaging.HeartbeatResponseMsg");
  EXPECT_EQ(read.heartbeat_response().heartbeat_id(), 7u);
  EXPECT_EQ(read.heartbeat_response().session_id(), "s1");
  // Only the response that was set is present; reading an unset one would just give default
  // values, so presence is what tells the replies apart.
  EXPECT_FALSE(read.has_ping_response());

  // An empty reply differs from one with an empty payload.
  messaging::GenericUnifiedMsg empty;
  EXPECT_FALSE(empty.has_payload());
}

TEST(PackagesTest, EnumerationsKeepPresenceAndUnknownValues) {
  messaging::EntityInfoMsg entity;
  EXPECT_FALSE(entity.has_entity_type());
  // An open enumeration keeps a number it has no name for in the field itself. A closed one would
  // move it to the unknown fields when parsing, and has_entity_type() would be false on the
  // receiving side.
  entity.set_entity_type(static_cast<messaging::EntityInfoMsg::EntityType>(9));
  messaging::EntityInfoMsg read;
  ASSERT_TRUE(read.ParseFromString(entity.SerializeAsString()));
  EXPECT_TRUE(read.has_entity_type());
  EXPECT_EQ(static_cast<int>(read.entity_type()), 9);

  quorix::zyn::sha::TnThreatStateMsg state;
  state.set_state(static_cast<quorix::zyn::sha::TnThreatStateMsg::TnState>(77));
  // The same holds for an enumeration inside a repeated submessage: the 5 must come back from the
  // first element.
  state.add_threats()->set_threat_type(static_cast<quorix::zyn::sha::TnThreatMsg::TnThreatType>(5));
  quorix::zyn::sha::TnThreatStateMsg state_read;
  ASSERT_TRUE(state_read.ParseFromString(state.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(state_read.state()), 77);
  EXPECT_EQ(static_cast<int>(state_read.threats(0).threat_type()), 5);

  quorix::zyn::handshake::DataSyncResponseMsg response;
  response.set_response_type(quorix::zyn::handshake::DataSyncResponseMsg::NEW_MASTER);
  // Enumeration values travel as their numbers, so these three are pinned to 3. Renumbering one
  // would still compile but change what peers read.
  EXPECT_EQ(static_cast<int>(response.response_type()), 3);
  EXPECT_EQ(static_cast<int>(quorix::zyn::handshake::DataSyncRequestMsg::STOP), 3);
  EXPECT_EQ(static_cast<int>(messaging::ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT), 3);
}

TEST(PackagesTest, ServiceNames) {
  // The comparisons are by characters, not by pointer. Peers look services up by these texts, so
  // renaming a package or service breaks the lookup even if the messages stay the same.
  EXPECT_STREQ(messaging::MessagingClientService::kFullName, "quorix.zyn.messaging.MessagingClientService");
  EXPECT_STREQ(messaging::DiscoveryService::kFullName, "quorix.zyn.messaging.DiscoveryService");
  EXPECT_STREQ(quorix::zyn::handshake::VersionMastershipHandshake::kFullName,
               "quorix.zyn.handshake.VersionMastershipHandshake");
  // The second version is a service of its own with a separate name, so both can be addressed side
  // by side.
  EXPECT_STREQ(quorix::zyn::handshake::VersionMastershipHandshakeV2::kFullName,
               "quorix.zyn.handshake.VersionMastershipHandshakeV2");
  EXPECT_STREQ(quorix::zyn::daemon::AgentStatusMonitor::kFullName, "quorix.zyn.daemon.AgentStatusMonitor");
  EXPECT_STREQ(quorix::zyn::sha::ThreatStateService::kFullName, "quorix.zyn.sha.ThreatStateService");
}

}  // namespace
