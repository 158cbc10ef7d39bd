// The revocation manager's service links over real RPC: the hub list from
// the hub-information subscription, and the trust-service stub made on the
// hubs in turn.
#include <gtest/gtest.h>

#include "tests/rpc/crl/crl_harness.h"

namespace zyn::rpc::testing {
namespace {

using Check = CrlMgr::CheckStatus;

class CrlLinksTest : public CrlFixture {};

TEST_F(CrlLinksTest, HubsAreTakenInTurn) {
  auto journal = std::make_shared<Journal>();
  TrustPeer y(kHubY, TrustPeer::DropStream(), HubTls());
  TrustPeer z(kHubZ, TrustPeer::Hold(), HubTls());
  TrustPeer w(kHubW, TrustPeer::Hold(), HubTls());
  trust_x_->SetDefaultReply(TrustPeer::Hold());
  for (TrustPeer* peer : {trust_x_.get(), &y, &z, &w}) peer->SetJournal(journal);
  StartNode();
  std::vector<std::shared_ptr<RpcConnection>> hubs;
  for (TrustPeer* peer : {trust_x_.get(), &y, &z, &w}) {
    hubs.push_back(node_->Connect(peer->endpoint()));
    ASSERT_TRUE(hubs.back());
  }
  // The master's hub is the last one: the first attempt still goes to the
  // first hub.
  hub_info_->SetHubs({{kHubX, false}, {kHubY, false}, {kHubZ, true}});
  auto connection = ConnectPeer(pki().Peer("rotating-peer"));
  ASSERT_TRUE(connection);

  ASSERT_TRUE(journal->WaitSize(1));
  ASSERT_EQ(trust_x_->FailHeld(13), 1u);  // a failed call: the next hub
  ASSERT_TRUE(journal->WaitSize(2));      // Y drops the stream: the next hub
  ASSERT_TRUE(journal->WaitSize(3));
  ASSERT_EQ(z.FailHeld(13), 1u);  // after the last hub, the first again
  ASSERT_TRUE(journal->WaitSize(4));
  // X was chosen and leaves the list: the first hub of the new list.
  const uint64_t passes = node_->crl().passes();
  hub_info_->SetHubs({{kHubW, true}, {kHubY, false}});
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().aph_uuids().size() == 2; }));
  EXPECT_EQ(node_->crl().passes(), passes);  // the pass still waits for X
  ASSERT_EQ(trust_x_->FailHeld(13), 1u);
  ASSERT_TRUE(journal->WaitSize(5));
  // W then Y; with Y chosen the list becomes [Y, X]: X follows Y.
  y.SetDefaultReply(TrustPeer::Hold());
  ASSERT_EQ(w.FailHeld(13), 1u);
  ASSERT_TRUE(journal->WaitSize(6));
  hub_info_->SetHubs({{kHubY, true}, {kHubX, false}});
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().aph_uuids().front().first == kHubY; }));
  ASSERT_EQ(y.FailHeld(13), 1u);
  ASSERT_TRUE(journal->WaitSize(7));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{kHubX, kHubY, kHubZ, kHubX, kHubW, kHubY, kHubX}));
  ASSERT_EQ(trust_x_->ReleaseHeld(1), 1u);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_EQ(node_->crl().aph_uuid(), kHubX);
  hubs.clear();
}

TEST_F(CrlLinksTest, WithoutHubsNoTrustStubIsAskedFor) {
  LogCapture log;
  StartNode();
  hub_ = node_->Connect(trust_x_->endpoint());
  ASSERT_TRUE(hub_);
  auto first = ConnectPeer(pki().Peer("hubless-first"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().has_aph_stub(); }));
  ASSERT_TRUE(hub_info_->WaitSubscriptions(1));
  // The next wake-up leaves the offline phase, finds no hub and asks for
  // nothing.
  auto second = ConnectPeer(pki().Peer("hubless-second"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(log.WaitFor("CrlMgr: connecting to trust service, available uuids size = 0"));
  ASSERT_TRUE(node_->WaitEntry(second, [](const auto& e) { return e.accum_error_time == 900; }));
  EXPECT_EQ(log.Count("CrlMgr: choose aph uuid"), 0u);
  EXPECT_FALSE(node_->crl().has_trust_service_stub());
  // A hub list brings the stub; its creation wakes the worker, whose next
  // pass runs online.
  hub_info_->SetHubs({{kHubX, true}});
  ASSERT_TRUE(node_->WaitEntry(first, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  ASSERT_TRUE(node_->WaitEntry(second, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_EQ(trust_x_->request_count(), 2u);
}

TEST_F(CrlLinksTest, MalformedHubListsKeepThePreviousOne) {
  LogCapture log;
  StartNode();
  hub_info_->SetHubs({{kHubX, true}});
  auto connection = ConnectPeer(pki().Peer("listening-peer"));
  ASSERT_TRUE(connection);
  const std::vector<std::pair<std::string, bool>> first = {{kHubX, true}};
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().aph_uuids() == first; }));

  quorix::zyn::messaging::ApplProxyInfoRspMsg no_master = HubMessage({{kHubY, true}, {kHubZ, false}});
  no_master.mutable_appl_proxy_info(1)->clear_master();
  quorix::zyn::messaging::ApplProxyInfoRspMsg no_id = HubMessage({{kHubY, true}});
  no_id.mutable_appl_proxy_info(0)->clear_id();
  const std::vector<std::pair<quorix::zyn::messaging::ApplProxyInfoRspMsg, std::string>> bad = {
      {HubMessage({}), "CrlMgr: received empty Aph response."},
      {no_master, "CrlMgr: applProxyInfoMsg does not have master field"},
      {no_id, "CrlMgr: applProxyInfoMsg does not have id field"},
  };
  for (const auto& [message, line] : bad) {
    hub_info_->Push(message);
    ASSERT_TRUE(log.WaitFor(line)) << line;
    EXPECT_EQ(node_->crl().aph_uuids(), first) << line;
  }
  // The halves of a uuid are its bytes 0-7 and 8-15, most significant first.
  quorix::zyn::messaging::ApplProxyInfoRspMsg raw;
  auto* info = raw.add_appl_proxy_info();
  info->mutable_id()->set_high(0x0123456789abcdefULL);
  info->mutable_id()->set_low(0xfedcba9876543210ULL);
  info->set_master(false);
  hub_info_->Push(raw);
  const std::vector<std::pair<std::string, bool>> converted = {{"01234567-89ab-cdef-fedc-ba9876543210", false}};
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().aph_uuids() == converted; }));
}

TEST_F(CrlLinksTest, LostHubInformationStreamIsSubscribedAgain) {
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("resubscribing-peer"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  ASSERT_EQ(hub_info_->subscriptions(), 1u);
  hub_info_->DropStreams();
  ASSERT_TRUE(hub_info_->WaitSubscriptions(2));
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().has_aph_stub(); }));
  // The hub list survived, and a new one arrives on the new stream.
  EXPECT_EQ(node_->crl().aph_uuids().size(), 1u);
  hub_info_->SetHubs({{kHubY, true}, {kHubX, false}});
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().aph_uuids().size() == 2; }));
  EXPECT_TRUE(node_->crl().has_trust_service_stub());
}

// A peer over plain TCP that announces a hub's uuid before the hub does is
// not believed: its stub is dropped, so its "revoked" never counts. The hub
// then takes the name with its certificate, and when the hub's connection
// goes the impostor does not get the name back.
TEST_F(CrlLinksTest, ATrustServiceWithoutAVerifiedCertificateIsNotBelieved) {
  LogCapture log;
  const std::string refused = "CrlMgr: trust service at zyn://" + kHubX +
                              " is not reached over a connection with a verified certificate, not using it";
  TrustPeer impostor(kHubX, TrustPeer::Revoked(), TrustPeer::Tls{});
  StartNode();
  auto plain = node_->Connect(impostor.endpoint());
  ASSERT_TRUE(plain);
  hub_info_->SetHubs({{kHubX, true}});
  auto connection = ConnectPeer(pki().Peer("impostor-target"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(log.WaitFor(refused));
  EXPECT_FALSE(node_->crl().has_trust_service_stub());

  hub_ = node_->Connect(trust_x_->endpoint());
  ASSERT_TRUE(hub_);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_EQ(trust_x_->request_count(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().has_trust_service_stub(); }));
  const size_t refusals = log.Count(refused);

  node_->RunSync([&] { hub_->Close(CloseReason::CLOSED_BY_USER); });
  ASSERT_TRUE(node_->WaitClosed(hub_));
  // The next stub waits for a verified peer, until its deadline.
  ASSERT_TRUE(log.WaitFor(" Request for '" + kHubX + "' timed out - withdrawing it"));
  EXPECT_EQ(log.Count(refused), refusals);
  EXPECT_EQ(impostor.request_count(), 0u);
  EXPECT_FALSE(node_->closed(connection));
  EXPECT_TRUE(node_->crl().Cache().empty());
}

}  // namespace
}  // namespace zyn::rpc::testing
