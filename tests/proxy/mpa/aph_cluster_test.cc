// The hub cluster's queries and connection states, the texts of the agent's
// enumerations, the node identity, and the connector interface's defaults.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/log.h"
#include "proxy/mpa/node_info.h"
#include "proxy/mpa/ua_connection.h"
#include "tests/rpc/log_watch.h"
#include "tests/support/temp_dir.h"

namespace zyn::mpa {
namespace {

using zyn::net::Endpoint;

// Entity map with a single MP entry. The tests below count its uuid as the master for mastership 1
// only; 2 and also 0 give a non-master.
AphEntityMap Mp(const std::string& uuid, uint32_t mastership) {
  return {{EntityType::MP, AphEntity{uuid, mastership}}};
}

void Add(AphAddressCluster& cluster, const std::string& endpoint, const std::string& uuid, AphEntityMap entities,
         const std::string& ip = "", const std::string& ipv6 = "") {
  cluster.AddMember(Endpoint(endpoint), ip, ipv6, "", "", entities, uuid, false, "", false);
}

TEST(AphClusterTest, IsAphInClusterComparesAddressesAndPort) {
  AphAddressCluster cluster;
  Add(cluster, "ssl://[fd00::1]:443", "h1", {});
  Add(cluster, "ssl://10.0.0.1:8443", "h2", {});
  Add(cluster, "ssl://aph.example.com:443", "h3", {});
  const struct {
    std::string ip, ipv6;
    uint16_t port;
    bool in;
  } cases[] = {
      {"", "fd00::1", 443, true},
      {"", "fd00::1", 8443, false},
      {"10.0.0.1", "", 8443, true},
      {"10.0.0.1", "", 443, false},
      {"10.0.0.2", "fd00::1", 443, true},
      {"aph.example.com", "", 443, true},  // the host text, whatever it is
      {"", "", 443, false},
      {"10.0.0.1", "fd00::9", 8443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster.IsAphInCluster(c.ip, c.ipv6, c.port), c.in) << c.ip << " " << c.ipv6 << " " << c.port;
  }
  // The lookup goes by the member's own uuid, not by an MP entity: these members have no entities
  // at all.
  EXPECT_TRUE(cluster.IsMpInCluster("h2"));
  EXPECT_FALSE(cluster.IsMpInCluster("h4"));
}

// Only the MP entity decides. A CCP with mastership 1 still gives NOT_FOUND, as does a hub without
// entities, so neither can be taken for the master's hub.
TEST(AphClusterTest, MembershipComesFromTheMpEntity) {
  const struct {
    AphEntityMap entities;
    Membership membership;
  } cases[] = {
      {Mp("m", 1), Membership::FOUND_MASTER},
      {Mp("m", 2), Membership::FOUND_NON_MASTER},
      {Mp("m", 0), Membership::FOUND_NON_MASTER},
      {{{EntityType::CCP, AphEntity{"c", 1}}}, Membership::NOT_FOUND},
      {{}, Membership::NOT_FOUND},
  };
  for (const auto& c : cases) {
    // CalculateMembership is static and looks at one hub, so no cluster has to be built around it.
    AphInfo hub(Endpoint("tcp://10.0.0.1:443"), "10.0.0.1", "", "", "", c.entities, "h", false, "", false);
    EXPECT_EQ(AphAddressCluster::CalculateMembership(hub), c.membership) << MembershipToString(c.membership);
  }
}

// The events look a member up by uuid and leave the endpoint argument out of the choice. Two
// members share the uuid h2 to show which of them moves.
TEST(AphClusterTest, ConnectionEventsMoveTheFirstMemberWithTheUuid) {
  AphAddressCluster cluster;
  Add(cluster, "tcp://10.0.0.1:443", "h1", Mp("m1", 2));
  Add(cluster, "tcp://10.0.0.2:443", "h2", Mp("m2", 1));
  Add(cluster, "tcp://10.0.0.3:443", "h2", {});
  // The endpoint is h1's, yet an unknown uuid gives NOT_FOUND, and no member is moved by it.
  EXPECT_EQ(cluster.ConnectionUp("nobody", Endpoint("tcp://10.0.0.1:443")), Membership::NOT_FOUND);
  // The endpoint names the third member, but the second is the first one with uuid h2. It is the
  // one that becomes CONNECTED, and its MP with mastership 1 makes the answer FOUND_MASTER.
  EXPECT_EQ(cluster.ConnectionUp("h2", Endpoint("tcp://10.0.0.3:443")), Membership::FOUND_MASTER);
  // An empty endpoint is accepted, and a failed connection still reports the membership of the
  // hub.
  EXPECT_EQ(cluster.ConnectionFailed("h1", Endpoint()), Membership::FOUND_NON_MASTER);
  auto list = cluster.GetAphList();
  EXPECT_EQ(list[0].connection_state, AphConnectionState::FAILED_TO_CONNECT);
  EXPECT_EQ(list[1].connection_state, AphConnectionState::CONNECTED);
  EXPECT_EQ(list[2].connection_state, AphConnectionState::NOT_CONNECTED);

  Endpoint endpoint;
  std::string uuid;
  // MasterConnected answers true only while the hub of the master MP is CONNECTED, and then fills
  // both output arguments, the uuid being the hub's (h2) and not the MP's (m2).
  EXPECT_TRUE(cluster.MasterConnected(endpoint, uuid));
  EXPECT_EQ(endpoint.uri(), "tcp://10.0.0.2:443");
  EXPECT_EQ(uuid, "h2");
  EXPECT_EQ(cluster.ConnectionDown("h2", Endpoint()), Membership::FOUND_MASTER);
  // A recognisable value, to show that a false answer leaves the caller's endpoint as it was.
  endpoint = Endpoint("tcp://untouched:1");
  EXPECT_FALSE(cluster.MasterConnected(endpoint, uuid)) << "the master's hub is not connected";
  EXPECT_EQ(endpoint.uri(), "tcp://untouched:1");
  // Index and uuid of the master come from the entities, so they stay known after the connection
  // has gone down.
  EXPECT_EQ(cluster.GetMasterIndex(), 1);
  EXPECT_EQ(cluster.GetMasterMp(), "m2");

  // At this point h1 has failed, while both h2 members are NOT_CONNECTED; one member that has not
  // failed is enough for false.
  EXPECT_FALSE(cluster.AllFailedToConnect());
  // The event reaches only the second member. The third has the same uuid and can't be reached by
  // an event, so its state is set through a changed copy of its AphInfo handed to
  // SetConnectionState.
  cluster.ConnectionFailed("h2", Endpoint());
  AphInfo third = cluster.GetAphList()[2];
  third.connection_state = AphConnectionState::FAILED_TO_CONNECT;
  cluster.SetConnectionState(third);
  EXPECT_TRUE(cluster.AllFailedToConnect());
  cluster.ClearFailedToConnect();
  for (const AphInfo& hub : cluster.GetAphList()) EXPECT_EQ(hub.connection_state, AphConnectionState::NOT_CONNECTED);
  // An empty cluster counts as all failed, since no member contradicts it; callers that mean "hubs
  // were tried" have to check for members themselves.
  EXPECT_TRUE(AphAddressCluster().AllFailedToConnect());
  EXPECT_EQ(AphAddressCluster().GetMasterIndex(), -1);
  EXPECT_EQ(AphAddressCluster().GetMasterMp(), "");
}

// A manager without a cluster answers with an empty master uuid. Once set, the cluster is shared
// and not copied: the event sent through the manager shows up in the test's own pointer.
TEST(AphClusterTest, ManagerForwardsToItsClusterAndAnswersWithoutOne) {
  AphConfigManager manager(nullptr, "");
  EXPECT_EQ(manager.GetMasterMp(), "");
  auto cluster = boost::make_shared<AphAddressCluster>();
  Add(*cluster, "tcp://10.0.0.2:443", "h2", Mp("m2", 1));
  manager.SetCluster(cluster);
  EXPECT_EQ(manager.GetMasterMp(), "m2");
  EXPECT_EQ(manager.ConnectionUp("h2", Endpoint()), Membership::FOUND_MASTER);
  EXPECT_EQ(cluster->GetAphList()[0].connection_state, AphConnectionState::CONNECTED);
}

// A new hub list takes the connection states its hubs have when it becomes
// current: a hub whose connection came up or failed while the list was
// being built (and written) keeps that state, a hub new to the list starts
// not connected, and later changes reach the new list. Then the same with
// the connection coming up on another thread during the swap: it is never
// lost, whichever runs first.
TEST(AphClusterTest, ANewListTakesTheStatesTheHubsHaveWhenItBecomesCurrent) {
  AphConfigManager manager(nullptr, "");
  const auto list = [](std::initializer_list<const char*> hubs) {
    auto cluster = boost::make_shared<AphAddressCluster>();
    int n = 0;
    for (const char* hub : hubs) Add(*cluster, "tcp://10.0.0." + std::to_string(++n) + ":443", hub, Mp("m", 2));
    return cluster;
  };
  manager.ReplaceCluster(list({"h1", "h2"}));
  manager.ConnectionUp("h1", Endpoint());
  // Built before the two events below, which therefore reach the current list only. The expected
  // states can appear in this one only if ReplaceCluster carries them over at the swap.
  const auto next = list({"h1", "h2", "h3"});
  manager.ConnectionUp("h2", Endpoint());
  manager.ConnectionFailed("h1", Endpoint());
  manager.ReplaceCluster(next);
  auto states = next->GetAphList();
  EXPECT_EQ(states[0].connection_state, AphConnectionState::FAILED_TO_CONNECT);
  EXPECT_EQ(states[1].connection_state, AphConnectionState::CONNECTED);
  EXPECT_EQ(states[2].connection_state, AphConnectionState::NOT_CONNECTED);
  // After the swap the manager's events must land in the new list, or its states would stay frozen
  // at what was carried over.
  manager.ConnectionDown("h2", Endpoint());
  EXPECT_EQ(next->GetAphList()[1].connection_state, AphConnectionState::NOT_CONNECTED);

  for (int round = 0; round < 2000; ++round) {
    manager.ReplaceCluster(list({"h1"}));
    std::thread up([&] { manager.ConnectionUp("h1", Endpoint()); });
    manager.ReplaceCluster(list({"h1"}));
    // Joined before the assertion, so the event has been applied when the state is read; besides,
    // a failing ASSERT leaves the test, and destroying a thread that is still joinable would end
    // the process.
    up.join();
    ASSERT_EQ(manager.GetCluster()->GetAphList()[0].connection_state, AphConnectionState::CONNECTED) << round;
  }
}

TEST(AgentTextsTest, KnownValuesAndFallbacks) {
  EXPECT_STREQ(EntityTypeToString(EntityType::MP), "MP");
  EXPECT_STREQ(EntityTypeToString(EntityType::CCP), "CCP");
  // Type 0 has no name of its own, yet it does occur as a key for entities of an unknown type, so
  // its text must be stable.
  EXPECT_STREQ(EntityTypeToString(static_cast<EntityType>(0)), "UNKNOWN");
  EXPECT_STREQ(AphConnectionStateToString(AphConnectionState::FAILED_TO_CONNECT), "FAILED_TO_CONNECT");
  EXPECT_STREQ(AphConnectionStateToString(static_cast<AphConnectionState>(3)), "UNKNOWN_CONNECTION_STATE");
  EXPECT_STREQ(MembershipToString(Membership::FOUND_NON_MASTER), "FOUND_NON_MASTER");
  EXPECT_STREQ(MembershipToString(static_cast<Membership>(3)), "MEMBERSHIP_UNKNOWN");
  const char* states[] = {"DISCONNECTED", "CONNECTING", "FAILED", "CONNECTED", "INVALID", "INVALID"};
  // Index 4 is the first value past the known states. The last round swaps index 5 for 0xffffffff,
  // so a lookup by plain index would run far out of range instead of giving INVALID.
  for (uint32_t i = 0; i < 6; ++i) {
    const auto state = static_cast<EndpointConnectionState>(i == 5 ? 0xffffffffu : i);
    EXPECT_STREQ(EndpointConnectionStateToString(state), states[i]);
  }
}

// The third argument is used only when the second, the address, is empty. The second call shows
// that a real address wins over the name and that the earlier values are replaced.
TEST(NodeInfoTest, MpAddressFallsBackToTheAlternative) {
  MpaNodeInfo info;
  EXPECT_EQ(info.GetTnUuid(), "");
  info.SetTnUuid("tn");
  info.SetMpInfo("mp", "", "mp.example.com");
  EXPECT_EQ(info.GetTnUuid(), "tn");
  EXPECT_EQ(info.GetMpUuid(), "mp");
  EXPECT_EQ(info.GetMpIp(), "mp.example.com");
  info.SetMpInfo("mp2", "10.0.0.7", "mp.example.com");
  EXPECT_EQ(info.GetMpIp(), "10.0.0.7");
}

TEST(NodeInfoTest, ManagerNodeFromTheIssueFileReadOnce) {
  ::zyn::testing::TempDir root("zyn-nodeinfo");
  // The issue file is looked up below ZYN_ROOT, which keeps the test off the host's own /etc.
  setenv("ZYN_ROOT", root.path().c_str(), 1);
  std::filesystem::create_directories(root.File("etc"));
  const struct {
    const char* issue;  // nullptr: no file
    bool manager;
  } cases[] = {
      {"version: 4.1.0.0.123\nnode-type: zyn-manager\n", true},
      {"node-type: zyn-kvm\nnode-type: global-manager\nnode-type: zyn-kvm\n", true},
      {"zyn-manager\nnode-type: zyn-edge\n", false},
      {nullptr, false},
  };
  // One node-type line naming a manager is enough, whatever the lines around it say:
  // global-manager between two zyn-kvm lines gives true. The bare text zyn-manager without the key
  // doesn't count.
  for (const auto& c : cases) {
    std::filesystem::remove(root.File("etc/zyn_issue"));
    if (c.issue) root.Write("etc/zyn_issue", c.issue);
    // A new object for each case, because the first answer is kept inside it and would hide the
    // next file.
    MpaNodeInfo info;
    EXPECT_EQ(info.IsManagerNode(), c.manager) << (c.issue ? c.issue : "no file");
    // With the file gone, a second read would answer false, so a repeated true can only come from
    // the stored answer.
    std::filesystem::remove(root.File("etc/zyn_issue"));
    EXPECT_EQ(info.IsManagerNode(), c.manager) << "cached";
  }
  unsetenv("ZYN_ROOT");
}

// Both roles' pure operations only; the defaults and the registration are
// the interfaces' own.
class BareConnector : public HubConnector, public ControllerConnector {
 public:
  void APHInfoReload(const std::vector<AphInfo>&, const std::vector<AphInfo>&, uint64_t) override {}
  std::string GetHubUuidOfConnection(uint32_t) override { return {}; }
  void Connect(const std::string&) override {}
  void Disconnect(const std::string&) override {}
  void ControllerInfoReload() override {}
  bool IsConnectedToCcp(const std::string&) override { return false; }
  void GetCcpInfo(std::string&, Endpoint&) override {}
  EndpointConnectionState GetVersionMastershipClientConnectionState() override { return DISCONNECTED; }
  std::string GetVersionMastershipClientMasterCCPUuid() override { return {}; }
  using ConnectionEvents::NotifyDown;
  using ConnectionEvents::NotifyFailed;
  using ConnectionEvents::NotifyUp;
  using ConnectionEvents::set_tn_uuid_callback;
};

TEST(ConnectorInterfaceTest, DefaultsChangeNothingAndRecordsClear) {
  auto connector = boost::make_shared<BareConnector>();
  connector->Start();
  connector->UpdateAphList({AphInfo()});
  connector->Listen(Endpoint("tcp://127.0.0.1:1"));
  // Filled beforehand, so a default that cleared the map or added to it would be noticed.
  CcpConnectionStates states{{"c1", CONNECTED}};
  connector->GetCcpConnectionStates(states);
  EXPECT_EQ(states, (CcpConnectionStates{{"c1", CONNECTED}}));
  // The callback fails the test if the default registration, or the calls after it, ever run it.
  connector->RegisterResendCcpSessionCallback([](bool) { FAIL(); });
  connector->RegenerateSecurityContexts();
  connector->Stop();
  const auto cache = boost::make_shared<IntentCertCache>();
  connector->SetIntentCertCache(cache);
  EXPECT_EQ(connector->intent_cert_cache(), cache);

  // The level is shared by the whole process. It is lowered to DEBUG so that the line written by
  // Clear gets through, and put back below for the tests that follow.
  const int saved = library_log_level.exchange(DEBUG);
  {
    rpc::testing::LogWatch log;
    ConnectionRecord record{Endpoint("ssl://10.0.0.1:443"), "h1", true, CONNECTED, 7};
    record.Clear();
    EXPECT_TRUE(record.endpoint.empty());
    EXPECT_EQ(record.uuid, "");
    EXPECT_FALSE(record.has_security_context);
    EXPECT_EQ(record.state, DISCONNECTED);
    EXPECT_EQ(record.connection_id, 0u);
    EXPECT_TRUE(log.WaitFor("Clearing connection state"));
    EXPECT_TRUE(log.WaitFor("mpa-proxy-lib"));
  }
  library_log_level = saved;
}

// Every module's callbacks are called in registration order with the
// event's values, from a snapshot: a callback may register another one,
// which is called from the next event on.
TEST(ConnectorInterfaceTest, RegisteredCallbacksAreCalledInOrderFromASnapshot) {
  auto connector = boost::make_shared<BareConnector>();
  const Endpoint endpoint("ssl://10.0.0.1:443");
  // The notification reports whether a callback was there to take it, so it is false before the
  // first registration.
  EXPECT_FALSE(connector->NotifyUp("h1", endpoint, 1));
  std::vector<std::string> calls;
  connector->RegisterConnectionUpCallback(
      [&](const std::string& uuid, const Endpoint& at, uint32_t id) {
        calls.push_back("ccp " + uuid + " " + at.uri() + " " + std::to_string(id));
        // True only in the first call, as the vector keeps growing; otherwise each event would
        // register one more callback.
        if (calls.size() == 1) {
          connector->RegisterConnectionUpCallback(
              [&](const std::string& late, const Endpoint&, uint32_t) { calls.push_back("late " + late); },
              ConnectionModule::MPA);
        }
      },
      ConnectionModule::CCP);
  connector->RegisterConnectionUpCallback(
      [&](const std::string& uuid, const Endpoint&, uint32_t) { calls.push_back("mpa " + uuid); },
      ConnectionModule::MPA);
  connector->RegisterConnectionDownCallback(
      [&](const std::string& uuid, const Endpoint&, uint32_t id, rpc::CloseReason) {
        calls.push_back("down " + uuid + " " + std::to_string(id));
      },
      ConnectionModule::MPA);
  EXPECT_TRUE(connector->NotifyUp("h1", endpoint, 7));
  EXPECT_TRUE(connector->NotifyDown("h1", endpoint, 7, rpc::CloseReason::CLOSED_BY_USER));
  // No callback for failures is registered, so the answer is false and nothing is added to the
  // calls, although the other two kinds have theirs.
  EXPECT_FALSE(connector->NotifyFailed("h1", endpoint, 7, rpc::ConnectionKeeper::FailureReason{}));
  EXPECT_TRUE(connector->NotifyUp("h2", endpoint, 8));
  // At the first event the snapshot holds ccp and mpa, so the callback added during it is absent
  // there. At h2 it comes last, having been registered after mpa.
  EXPECT_EQ(calls, (std::vector<std::string>{"ccp h1 ssl://10.0.0.1:443 7", "mpa h1", "down h1 7",
                                             "ccp h2 ssl://10.0.0.1:443 8", "mpa h2", "late h2"}));

  std::string node;
  // Unlike the connection callbacks this one has a single slot: the second registration replaces
  // the first.
  connector->RegisterSetTnUuidCallback([&](const std::string& uuid) { node = "first " + uuid; });
  connector->RegisterSetTnUuidCallback([&](const std::string& uuid) { node = "second " + uuid; });
  connector->set_tn_uuid_callback()("tn");
  EXPECT_EQ(node, "second tn");
}

}  // namespace
}  // namespace zyn::mpa
