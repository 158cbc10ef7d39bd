// The configuration query service in another process, asked through the
// generated stubs: the controller-cluster branch (one state, none without a
// handshake client) and the other nodes' branch (per-controller lists), the
// configuration answers, and the introspection service beside it.
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "proxy/proxy_config_cli_server.h"
#include "quorix/zyn/cli/proxy_config_cli.zyn.h"
#include "tests/proxy/config_query.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::ZynProxy {
namespace {

namespace cli = quorix::zyn::cli;
using testing::Controller;

// Asks METHOD of the stub for a RESPONSE.
#define ASK(RESPONSE, METHOD)                                                                    \
  testing::AskQuery<cli::RESPONSE>(*stub_, [](cli::ProxyConfigCliService::Stub& stub, auto* o) { \
    return stub.METHOD(cli::ProxyConfigQueryMsg(), o);                                           \
  })

// Runs the query service in a child process and asks it over a unix socket. The constructor
// prepares the files the child is given, a test then calls Serve with the child's mode, and ASK
// uses the stub that Serve leaves in stub_.
class ProxyConfigCliTest : public testing::ControllerInfoFixture {
 protected:
  ProxyConfigCliTest() {
    WriteControllerInfo(Controller("11111111-1111-4111-8111-111111111111", "<server>10.0.0.1</server>"));
    // The fixture's proxy file, served on a unix socket of the temp dir.
    std::string text = testing::ReadFile(proxy_config_path());
    const std::string marker = "</configManager>";
    // The element goes just before the closing tag, so it becomes the last child of configManager.
    // Without that tag find gives npos and insert throws std::out_of_range, failing the test at
    // setup.
    text.insert(text.find(marker), "<rpcCliListeningEndpoint>" + uri() + "</rpcCliListeningEndpoint>");
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before Serve starts a child that reads it.
    std::ofstream(proxy_config_path()) << text;
  }
  std::string uri() const { return "unix://" + dir().File("query.sock"); }

  // Starts the peer and a stub on a channel to it.
  void Serve(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZYN_PROXY_CONFIG_CLI_PEER_PATH, proxy_config_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = std::make_unique<rpc::peer::PeerProcess>(argv);
    // Connecting must wait for this line, since the child may not be listening on the socket
    // before it.
    ASSERT_TRUE(peer_->WaitFor("serving"));
    std::string error;
    auto connection = node_.Connect(zyn::net::Endpoint(uri()), &error);
    ASSERT_TRUE(connection) << error;
    auto channel = node_.OpenChannel(connection, "quorix.zyn.cli.ProxyConfigCliService", &error);
    ASSERT_TRUE(channel) << error;
    stub_ = std::make_unique<cli::ProxyConfigCliService::Stub>("test", uri(), context_, channel);
  }

  // Members are destroyed in reverse order: the stub goes first, then the child process, and last
  // the context and the node that the stub was built on.
  rpc::peer::PeerNode node_{rpc::peer::PeerNode::Options{}};
  rpc::ClientContext context_;
  std::unique_ptr<rpc::peer::PeerProcess> peer_;
  std::unique_ptr<cli::ProxyConfigCliService::Stub> stub_;
};

TEST_F(ProxyConfigCliTest, ClusterNodeAnswersTheOneClientState) {
  // Each pair is the state given to the child and the number expected in the reply. The two
  // numberings differ, so 10 comes back as 5 and 4 as 6, while 42 comes back as 0.
  for (const auto& [state, reply] : std::vector<std::pair<int, int>>{{10, 5}, {0, 1}, {4, 6}, {42, 0}}) {
    SCOPED_TRACE(state);
    Serve({"cluster", std::to_string(state)});
    auto vmh = ASK(VmhStateResponseMsg, GetVmhState);
    ASSERT_TRUE(vmh);
    EXPECT_EQ(vmh->state(), reply);
    // A cluster node fills the single state field and leaves the per-controller list empty.
    EXPECT_EQ(vmh->states_size(), 0);
    auto connection = ASK(VmhConnectionStateResponseMsg, GetVmhConnectionState);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->state(), cli::VmhConnectionStateResponseMsg::CONNECTION_STATE_FAILED);
    // Every round uses the same socket path. Serve constructs the new child before its assignment
    // destroys the old one, so without these resets two children would overlap on that path. The
    // stub goes before the process it talks to.
    stub_.reset();
    peer_.reset();
  }
}

TEST_F(ProxyConfigCliTest, ClusterNodeWithoutClientAnswersEmpty) {
  Serve({"cluster"});
  auto vmh = ASK(VmhStateResponseMsg, GetVmhState);
  ASSERT_TRUE(vmh);
  // Presence is checked rather than the value, because an unset field also reads as a default and
  // could pass for a real state.
  EXPECT_FALSE(vmh->has_state());
  auto connection = ASK(VmhConnectionStateResponseMsg, GetVmhConnectionState);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->has_state());
  EXPECT_EQ(connection->states_size(), 0);
}

TEST_F(ProxyConfigCliTest, OtherNodesListControllersAndConfiguration) {
  Serve({"other"});
  auto vmh = ASK(VmhStateResponseMsg, GetVmhState);
  ASSERT_TRUE(vmh);
  // The size is asserted, not just expected, since the indexed reads below need both entries to
  // exist.
  ASSERT_EQ(vmh->states_size(), 2);
  EXPECT_EQ(vmh->states(0).uuid(), "ccp-active");
  EXPECT_EQ(vmh->states(0).state(), cli::VmhStateResponseMsg::VMH_STATE_ACTIVE);
  EXPECT_EQ(vmh->states(1).uuid(), "ccp-passive");
  EXPECT_EQ(vmh->states(1).state(), cli::VmhStateResponseMsg::VMH_STATE_DATA_SYNC_PREPARE_STUB);

  auto connection = ASK(VmhConnectionStateResponseMsg, GetVmhConnectionState);
  ASSERT_TRUE(connection);
  // This list has its own length, three entries against two above; the last one shows a state
  // without a mapping being answered as 0.
  ASSERT_EQ(connection->states_size(), 3);
  EXPECT_EQ(connection->states(0).state(), 3);  // CONNECTED
  EXPECT_EQ(connection->states(1).state(), 4);  // FAILED
  EXPECT_EQ(connection->states(2).state(), 0);  // outside the table

  auto master = ASK(VmhMasterCcpUuidResponseMsg, GetVmhMasterCcpUuid);
  ASSERT_TRUE(master);
  EXPECT_EQ(master->uuid(), "ccp-master");
  auto cert = ASK(HostCertificateFileResponseMsg, GetHostCertificateFile);
  ASSERT_TRUE(cert);
  // The expected paths and the node uuid come from the fixture, so these answers show that the
  // child read the files prepared here.
  EXPECT_EQ(cert->file(), cert_path());
  auto key = ASK(HostPrivateKeyFileResponseMsg, GetHostPrivateKeyFile);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->file(), key_path());
  auto tn = ASK(TransportNodeUuidResponseMsg, GetTransportNodeUuid);
  ASSERT_TRUE(tn);
  EXPECT_EQ(tn->uuid(), testing::kTnUuid);
  auto timeout = ASK(CcpConnectTimeoutResponseMsg, GetCcpConnectTimeout);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->timeout(), 10);
  auto all = ASK(AllCcpUuidResponseMsg, GetAllCcpUuid);
  ASSERT_TRUE(all);
  // The one controller written by the constructor is the whole list, and therefore also the
  // default asked for next. The ccp-active and ccp-passive names above are not from that file.
  ASSERT_EQ(all->uuids_size(), 1);
  EXPECT_EQ(all->uuids(0), "11111111-1111-4111-8111-111111111111");
  auto first = ASK(DefaultCcpUuidResponseMsg, GetDefaultCcpUuid);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uuid(), "11111111-1111-4111-8111-111111111111");

  std::string error;
  // A second connection to the same socket checks that the introspection service is offered beside
  // the query service. Only the opening of the channel is tested; no request is sent on it.
  auto connection2 = node_.Connect(zyn::net::Endpoint(uri()), &error);
  ASSERT_TRUE(connection2) << error;
  EXPECT_TRUE(node_.OpenChannel(connection2, "quorix.zyn.rpc.RpcCliService", &error)) << error;
}

}  // namespace
}  // namespace zyn::ZynProxy
