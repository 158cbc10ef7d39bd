// The revocation manager's checks over real RPC: chains presented by TLS
// peers in other processes, judged by the scripted trust peer or locally,
// with time moved by the manual clock.
#include <ctime>

#include <gtest/gtest.h>

#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "tests/rpc/crl/crl_harness.h"

namespace zyn::rpc {

// Reaches the manager's private callbacks for the cases that real RPC
// cannot order at will.
class CrlMgrTestAccess {
 public:
  static uint64_t TrustGeneration(CrlMgr& crl) {
    CrlMgr::Lock lock(crl.mutex_);
    return crl.trust_stub_generation_;
  }
  static void StubError(CrlMgr& crl, uint64_t generation) { crl.OnTrustServiceStubError(generation); }
  // The retry timers of the two links that are armed now.
  static int ArmedLinkTimers(CrlMgr& crl) {
    CrlMgr::Lock lock(crl.mutex_);
    return (crl.aph_stub_timer_ ? 1 : 0) + (crl.trust_stub_timer_ ? 1 : 0);
  }
};

namespace testing {
namespace {

using Check = CrlMgr::CheckStatus;
constexpr int64_t kNs = CrlMgr::kNsPerSecond;

class CrlMgrTest : public CrlFixture {};

TEST_F(CrlMgrTest, TrustedChainStaysUpAndIsRecheckedEveryDay) {
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("trusted-peer"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  const int64_t due = time_.Now() + CrlMgr::kDaySeconds * kNs;
  EXPECT_EQ(node_->Entry(connection)->next_check_time, due);
  ASSERT_EQ(trust_x_->request_count(), 1u);
  const auto request = trust_x_->requests().front();
  EXPECT_EQ(request.pem, ChainPem(pki().Peer("trusted-peer").cert));
  EXPECT_TRUE(request.has_check_chain && request.check_chain);
  EXPECT_FALSE(request.has_options);
  // The check timer is armed for the re-check, and only for it.
  ASSERT_TRUE(WaitUntil([&] { return time_.armed() == std::vector<int64_t>{due}; }));

  time_.AdvanceSeconds(CrlMgr::kDaySeconds);
  ASSERT_TRUE(trust_x_->WaitRequests(2));
  ASSERT_TRUE(node_->WaitEntry(connection, [&](const auto& e) {
    return e.status == Check::CHECKED_OK && e.next_check_time == time_.Now() + CrlMgr::kDaySeconds * kNs &&
           e.accum_error_time == 0;
  }));
  EXPECT_FALSE(node_->closed(connection));
  EXPECT_TRUE(node_->crl().Cache().empty());
  EXPECT_FALSE(StoredCache());
}

TEST_F(CrlMgrTest, RevokedChainIsClosedStoredAndRefusedAtOnce) {
  trust_x_->SetReply("revoked-peer", TrustPeer::Revoked());
  StartOnline(*trust_x_);
  const auto& files = pki().Peer("revoked-peer");
  auto connection = ConnectPeer(files);
  ASSERT_TRUE(connection);
  EXPECT_EQ(node_->WaitClosed(connection), CloseReason::CERTIFICATES_REVOKED);

  const std::string pem = ChainPem(files.cert);
  ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));
  const auto stored = *StoredRecord(pem);
  EXPECT_EQ(stored.cert_status(), static_cast<uint32_t>(CrlMgr::CACHE_REVOKED));
  EXPECT_FALSE(stored.is_self_signed());
  EXPECT_EQ(stored.timestamp(), time_.Now() / kNs);
  EXPECT_EQ(stored.last_checked_timestamp(), time_.Now() / kNs);
  EXPECT_EQ(stored.error_string(), "For Endpoint: " + connection->endpoint().uri() + " Certificate Revoked.");
  ASSERT_TRUE(WaitUntil([&] { return !node_->crl().cache_dirty(); }));

  // The same chain again: closed from the cache, without asking.
  auto again = node_->Connect(peers_.back()->endpoint());
  ASSERT_TRUE(again);
  EXPECT_EQ(node_->WaitClosed(again), CloseReason::CERTIFICATES_REVOKED);
  EXPECT_EQ(trust_x_->request_count(), 1u);
  // The first connection closed during the worker's pass; its entry goes
  // when the pass ends.
  EXPECT_TRUE(WaitUntil([&] { return node_->crl().Entries().empty(); }));
}

// Self-signed chains are judged locally at the manager's clock time; the
// trust service is never asked.
struct SelfSignedCase {
  const char* name;
  int64_t clock_offset_days;
  std::optional<CloseReason> closed;
  int32_t cache_status;  // of the stored record; 0: none stored
};

class CrlSelfSignedTest : public CrlFixture, public ::testing::WithParamInterface<SelfSignedCase> {};

TEST_P(CrlSelfSignedTest, IsValidatedLocally) {
  const SelfSignedCase& c = GetParam();
  time_.AdvanceSeconds(c.clock_offset_days * CrlMgr::kDaySeconds);
  StartOnline(*trust_x_);
  const auto& files = pki().SelfSigned(std::string("self-") + c.name);
  auto connection = ConnectPeer(files);
  ASSERT_TRUE(connection);
  if (c.closed) {
    EXPECT_EQ(node_->WaitClosed(connection), c.closed);
    const std::string pem = ChainPem(files.cert);
    ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));
    EXPECT_EQ(StoredRecord(pem)->cert_status(), static_cast<uint32_t>(c.cache_status));
    EXPECT_TRUE(StoredRecord(pem)->is_self_signed());
  } else {
    ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) {
      return e.status == Check::CHECKED_OK && e.is_self_signed && e.cert_status == 0;
    }));
    // Validated again a day later, still locally.
    ASSERT_TRUE(WaitSettled());
    const uint64_t passes = node_->crl().passes();
    time_.AdvanceSeconds(CrlMgr::kDaySeconds);
    ASSERT_TRUE(node_->WaitPasses(passes));
    ASSERT_TRUE(node_->WaitEntry(connection, [&](const auto& e) {
      return e.status == Check::CHECKED_OK && e.next_check_time == time_.Now() + CrlMgr::kDaySeconds * kNs;
    }));
    EXPECT_FALSE(node_->closed(connection));
  }
  EXPECT_EQ(trust_x_->request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clock, CrlSelfSignedTest,
                         ::testing::Values(SelfSignedCase{"valid", 0, std::nullopt, 0},
                                           // EXPIRED (5) -> check status 9 -> cache status 7
                                           SelfSignedCase{"expired", 31, CloseReason::SELF_SIGNED_VALIDATION_FAILED, 7},
                                           // NOT_YET_VALID (4) -> check status 8 -> cache status 6
                                           SelfSignedCase{"early", -2, CloseReason::SELF_SIGNED_VALIDATION_FAILED, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// What one scripted answer of the trust service does to a fresh entry.
struct ReplyCase {
  const char* name;
  TrustPeer::Reply reply;
  std::optional<CloseReason> closed;
  int32_t status;       // when not closed
  int64_t accum;        // when not closed
  size_t min_requests;  // at least this many requests reach the peer
};

class CrlReplyTest : public CrlFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CrlReplyTest, DecidesTheEntry) {
  const ReplyCase& c = GetParam();
  trust_x_->SetDefaultReply(c.reply);
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("reply-peer"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(trust_x_->WaitRequests(c.min_requests));
  if (c.closed) {
    EXPECT_EQ(node_->WaitClosed(connection), c.closed);
    return;
  }
  ASSERT_TRUE(node_->WaitEntry(connection,
                               [&](const auto& e) { return e.status == c.status && e.accum_error_time == c.accum; }));
  EXPECT_FALSE(node_->closed(connection));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CrlReplyTest,
    ::testing::Values(
        // Every entry is first checked offline, before the service links
        // exist: that pass charges one retry interval.
        ReplyCase{"trusted", TrustPeer::Trusted(), std::nullopt, Check::CHECKED_OK, CrlMgr::kRetrySeconds, 1},
        ReplyCase{"revoked", TrustPeer::Revoked(), CloseReason::CERTIFICATES_REVOKED, 0, 0, 1},
        ReplyCase{"failure", TrustPeer::Answer(2), std::nullopt, Check::CHECK_DUE, CrlMgr::kRetrySeconds, 1},
        ReplyCase{"late_revoked", TrustPeer::Late(std::chrono::milliseconds(50), 3), CloseReason::CERTIFICATES_REVOKED,
                  0, 0, 1},
        // A lost stream or a failed call drops the stub; the chain is asked
        // again on a new one, and meanwhile offline passes charge the real
        // time (none: the manual clock stands still).
        ReplyCase{"stream_dropped", TrustPeer::DropStream(), std::nullopt, Check::CHECK_DUE, CrlMgr::kRetrySeconds, 3},
        ReplyCase{"call_failed", TrustPeer::FailCall(13), std::nullopt, Check::CHECK_DUE, CrlMgr::kRetrySeconds, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The state of `connection`'s entry, the worker and the clock, for the
// message of a failed wait.
std::string Describe(WatchedNode& node, const std::shared_ptr<RpcConnection>& connection, ManualTime& time,
                     TrustPeer& trust) {
  std::string text;
  if (auto entry = node.Entry(connection)) {
    text += "entry " + entry->ToString() + " accum=" + std::to_string(entry->accum_error_time) +
            " next=" + std::to_string(entry->next_check_time) + " call=" + std::to_string(entry->call_id);
  } else {
    text += "no entry";
  }
  text += " now=" + std::to_string(time.Now()) + " passes=" + std::to_string(node.crl().passes()) +
          " requests=" + std::to_string(trust.request_count()) + " armed=";
  for (int64_t due : time.armed()) text += std::to_string(due) + ",";
  text += std::string(" stub=") + (node.crl().has_trust_service_stub() ? "1" : "0");
  return text;
}

// Advances the clock by one retry interval at a time until the entry of
// `connection` is given up (status 4, or gone with its connection); the
// number of steps taken, or -1 when that did not happen within `limit`.
int StepUntilGivenUp(ManualTime& time, WatchedNode& node, const std::shared_ptr<RpcConnection>& connection, int limit) {
  for (int step = 1; step <= limit; ++step) {
    const uint64_t passes = node.crl().passes();
    time.AdvanceSeconds(CrlMgr::kRetrySeconds);
    if (!node.WaitPasses(passes)) return -2;
    auto entry = node.Entry(connection);
    if (!entry || entry->status == CrlMgr::VALIDATION_FAILED) return step;
  }
  return -1;
}

TEST_F(CrlMgrTest, FailedChecksCloseAfterADayAndMarkTheChainFailed) {
  trust_x_->SetDefaultReply(TrustPeer::Answer(2));
  StartOnline(*trust_x_);
  const auto& files = pki().Peer("failing-peer");
  auto connection = ConnectPeer(files);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(trust_x_->WaitRequests(1));
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.accum_error_time == 900; }));
  // 96 failures, 15 minutes apart, make exactly a day; the 97th passes it.
  for (int failure = 2; failure <= 97; ++failure) {
    ASSERT_TRUE(WaitSettled()) << Describe(*node_, connection, time_, *trust_x_);
    time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
    ASSERT_TRUE(node_->WaitEntry(connection, [&](const auto& e) { return e.accum_error_time == failure * 900; }))
        << failure << " " << Describe(*node_, connection, time_, *trust_x_);
  }
  EXPECT_FALSE(node_->closed(connection));
  // The next pass closes the connection.
  ASSERT_TRUE(WaitSettled());
  time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
  EXPECT_EQ(node_->WaitClosed(connection), CloseReason::CRL_VALIDATION_FAILED);
  const std::string pem = ChainPem(files.cert);
  ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));
  EXPECT_EQ(StoredRecord(pem)->cert_status(), static_cast<uint32_t>(CrlMgr::CACHE_FAILED));
  EXPECT_EQ(StoredRecord(pem)->error_string(),
            "For Endpoint: " + connection->endpoint().uri() + " call to trust service failed.");

  // Within 15 minutes of the record the chain is refused at once.
  auto early = node_->Connect(peers_.back()->endpoint());
  ASSERT_TRUE(early);
  EXPECT_EQ(node_->WaitClosed(early), CloseReason::CRL_VALIDATION_FAILED);
  const size_t asked = trust_x_->request_count();

  // 15 minutes later it is let in for 15 minutes, then asked; failing again
  // it is closed at once.
  time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
  auto later = node_->Connect(peers_.back()->endpoint());
  ASSERT_TRUE(later);
  ASSERT_TRUE(node_->WaitEntry(later, [&](const auto& e) {
    return e.status == Check::CHECKED_OK && e.next_check_time == time_.Now() + CrlMgr::kRetrySeconds * kNs;
  }));
  EXPECT_EQ(trust_x_->request_count(), asked);
  ASSERT_TRUE(WaitSettled());
  time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
  EXPECT_EQ(node_->WaitClosed(later), CloseReason::CRL_VALIDATION_FAILED);
  EXPECT_EQ(trust_x_->request_count(), asked + 1);
}

TEST_F(CrlMgrTest, FailedChainFoundTrustedLeavesTheCache) {
  trust_x_->SetDefaultReply(TrustPeer::Answer(2));
  StartOnline(*trust_x_);
  const auto& files = pki().Peer("recovering-peer");
  auto connection = ConnectPeer(files);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(trust_x_->WaitRequests(1));
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.accum_error_time == 900; }));
  ASSERT_TRUE(WaitSettled());
  ASSERT_EQ(StepUntilGivenUp(time_, *node_, connection, 120), 97);
  ASSERT_EQ(node_->WaitClosed(connection), CloseReason::CRL_VALIDATION_FAILED);
  const std::string pem = ChainPem(files.cert);
  ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));

  time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
  trust_x_->SetDefaultReply(TrustPeer::Trusted());
  auto again = node_->Connect(peers_.back()->endpoint());
  ASSERT_TRUE(again);
  // Let in for 15 minutes on the strength of the record, then asked.
  ASSERT_TRUE(node_->WaitEntry(again, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_FALSE(node_->crl().Cache().empty());
  const size_t asked = trust_x_->request_count();
  ASSERT_TRUE(WaitSettled());
  time_.AdvanceSeconds(CrlMgr::kRetrySeconds);
  ASSERT_TRUE(trust_x_->WaitRequests(asked + 1));
  ASSERT_TRUE(node_->WaitEntry(again, [&](const auto& e) {
    return e.status == Check::CHECKED_OK && e.next_check_time == time_.Now() + CrlMgr::kDaySeconds * kNs;
  }));
  EXPECT_TRUE(node_->crl().Cache().empty());
  ASSERT_TRUE(WaitUntil([&] { return StoredCache() && StoredCache()->certificates_size() == 0; }));
  EXPECT_FALSE(node_->closed(again));
}

TEST_F(CrlMgrTest, WithoutHubInformationChecksOfflineByTheClock) {
  // Nothing serves the hub-information endpoint.
  options_.aph_info_endpoint = "tcp://127.0.0.1:" + std::to_string(zyn::net::testing::FreePort());
  StartNode();
  const auto& files = pki().Peer("offline-peer");
  auto connection = ConnectPeer(files);
  auto self_signed = ConnectPeer(pki().SelfSigned("offline-self"));
  ASSERT_TRUE(connection && self_signed);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.accum_error_time == 900; }));
  ASSERT_TRUE(node_->WaitEntry(self_signed, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  ASSERT_TRUE(WaitSettled());
  // Closed after a day of being unable to check, at the first pass past it.
  EXPECT_EQ(StepUntilGivenUp(time_, *node_, connection, 120), 97);
  EXPECT_EQ(node_->WaitClosed(connection), CloseReason::CRL_VALIDATION_FAILED);
  const std::string pem = ChainPem(files.cert);
  ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));
  EXPECT_EQ(StoredRecord(pem)->cert_status(), static_cast<uint32_t>(CrlMgr::CACHE_FAILED));
  EXPECT_EQ(StoredRecord(pem)->error_string(),
            "For Endpoint: " + connection->endpoint().uri() + " Unable to Connect to APH.");
  // A self-signed chain needs no trust service and is never charged.
  auto entry = node_->Entry(self_signed);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, Check::CHECKED_OK);
  EXPECT_EQ(entry->accum_error_time, 0);
  EXPECT_FALSE(node_->closed(self_signed));
}

TEST_F(CrlMgrTest, QuickWakeupsChargeNoMoreThanTheTimeThatPassed) {
  // Hubs are listed but none is reachable: every new list wakes the worker
  // for an offline pass.
  StartNode();
  hub_info_->SetHubs({{kHubW, true}});
  auto connection = ConnectPeer(pki().Peer("patient-peer"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(WaitUntil([&] { return !node_->crl().aph_uuids().empty(); }));
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.accum_error_time == 900; }));
  for (int i = 0; i < 100; ++i) {
    const uint64_t passes = node_->crl().passes();
    hub_info_->SetHubs({{kHubW, i % 2 == 0}});
    ASSERT_TRUE(node_->WaitPasses(passes)) << i;
  }
  time_.AdvanceSeconds(60);  // not yet due: no pass, no charge
  const uint64_t passes = node_->crl().passes();
  hub_info_->SetHubs({{kHubW, true}});
  ASSERT_TRUE(node_->WaitPasses(passes));
  auto entry = node_->Entry(connection);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->accum_error_time, 900 + 60);
  EXPECT_EQ(entry->status, Check::CHECK_DUE);
  EXPECT_FALSE(node_->closed(connection));
  EXPECT_TRUE(node_->crl().Cache().empty());
}

TEST_F(CrlMgrTest, SilentTrustServiceIsGivenUpAtTheDeadline) {
  options_.check_trusted_deadline_ms = 200;
  TrustPeer trust_y(kHubY, TrustPeer::Trusted(), HubTls());
  trust_x_->SetDefaultReply(TrustPeer::Never());
  StartNode();
  hub_ = node_->Connect(trust_x_->endpoint());
  auto hub_y = node_->Connect(trust_y.endpoint());
  ASSERT_TRUE(hub_ && hub_y);
  hub_info_->SetHubs({{kHubX, true}, {kHubY, false}});
  auto first = ConnectPeer(pki().Peer("first-peer"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(trust_x_->WaitRequests(1));
  // Recorded while the pass waits for X: queued, then applied after it.
  auto second = ConnectPeer(pki().Peer("second-peer"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(node_->WaitEntry(first, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  ASSERT_TRUE(node_->WaitEntry(second, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_EQ(trust_x_->request_count(), 1u);
  EXPECT_EQ(trust_y.request_count(), 2u);
  EXPECT_EQ(node_->crl().aph_uuid(), kHubY);
  EXPECT_EQ(node_->crl().pending_changes(), 0u);
  hub_y.reset();
}

TEST_F(CrlMgrTest, ChangesDuringAPassAreQueuedAndApplied) {
  LogCapture log;
  trust_x_->SetReply("held-peer", TrustPeer::Hold());
  StartOnline(*trust_x_);
  auto held = ConnectPeer(pki().Peer("held-peer"));
  ASSERT_TRUE(held);
  ASSERT_TRUE(trust_x_->WaitRequests(1));
  // A connection recorded and closed while the pass runs is never recorded.
  auto brief = ConnectPeer(pki().Peer("brief-peer"));
  ASSERT_TRUE(brief);
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().pending_changes() == 1; }));
  brief->Close(CloseReason::CLOSED_BY_USER);
  ASSERT_TRUE(log.WaitFor("CrlMgr: Removing Already Closed Connection"));
  EXPECT_EQ(node_->crl().pending_changes(), 0u);
  // A recorded connection that closes keeps its entry until the pass ends.
  auto added = ConnectPeer(pki().Peer("added-peer"));
  ASSERT_TRUE(added);
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().pending_changes() == 1; }));
  held->Close(CloseReason::CLOSED_BY_USER);
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().pending_changes() == 2; }));
  EXPECT_TRUE(node_->Entry(held));

  ASSERT_EQ(trust_x_->ReleaseHeld(1), 1u);
  ASSERT_TRUE(node_->WaitEntry(added, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  const auto entries = node_->crl().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().connection, added);
  EXPECT_EQ(trust_x_->request_count(), 2u);
}

TEST_F(CrlMgrTest, StopEndsTheWorkerButTheCacheStillDecides) {
  LogCapture log;
  trust_x_->SetReply("stop-revoked", TrustPeer::Revoked());
  StartOnline(*trust_x_);
  auto revoked = ConnectPeer(pki().Peer("stop-revoked"));
  ASSERT_TRUE(revoked);
  ASSERT_EQ(node_->WaitClosed(revoked), CloseReason::CERTIFICATES_REVOKED);
  node_->crl().Stop();
  EXPECT_TRUE(log.WaitFor("CrlMgr: worker interrupted"));
  node_->crl().Stop();  // a second Stop finds the worker ended

  auto again = node_->Connect(peers_.back()->endpoint());
  ASSERT_TRUE(again);
  EXPECT_EQ(node_->WaitClosed(again), CloseReason::CERTIFICATES_REVOKED);
  auto unchecked = ConnectPeer(pki().Peer("stop-new"));
  ASSERT_TRUE(unchecked);
  ASSERT_TRUE(node_->WaitEntry(unchecked, [](const auto& e) { return e.status == Check::CHECK_DUE; }));
  time_.AdvanceSeconds(CrlMgr::kDaySeconds);
  EXPECT_EQ(trust_x_->request_count(), 1u);
  EXPECT_EQ(node_->Entry(unchecked)->status, Check::CHECK_DUE);
  EXPECT_EQ(log.Count("CrlMgr: worker interrupted"), 1u);
}

// Stop drops the stubs, and after it losing what they ran on arms no retry:
// nothing lost, the hub-information stream, the hub connection, both.
struct LostLinkCase {
  const char* name;
  bool drop_hub_info;
  bool drop_hub;
};

class CrlStopTest : public CrlFixture, public ::testing::WithParamInterface<LostLinkCase> {};

TEST_P(CrlStopTest, LostLinksArmNoRetryAfterStop) {
  const LostLinkCase& c = GetParam();
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("stop-links"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  ASSERT_TRUE(node_->crl().has_aph_stub());
  ASSERT_TRUE(node_->crl().has_trust_service_stub());
  const size_t subscriptions = hub_info_->subscriptions();
  node_->crl().Stop();
  EXPECT_FALSE(node_->crl().has_aph_stub());
  EXPECT_FALSE(node_->crl().has_trust_service_stub());
  if (c.drop_hub_info) hub_info_->DropStreams();
  if (c.drop_hub) {
    node_->RunSync([&] { hub_->Close(CloseReason::CLOSED_BY_USER); });
    ASSERT_TRUE(node_->WaitClosed(hub_));
  }
  // Stream-down notices run on the loop; once a task queued behind them
  // has run, any retry they armed would be armed.
  node_->RunSync([] {});
  node_->RunSync([] {});
  EXPECT_EQ(CrlMgrTestAccess::ArmedLinkTimers(node_->crl()), 0);
  EXPECT_FALSE(node_->crl().has_aph_stub());
  EXPECT_FALSE(node_->crl().has_trust_service_stub());
  EXPECT_EQ(hub_info_->subscriptions(), subscriptions);
  // A new connection is still decided and recorded.
  auto later = ConnectPeer(pki().Peer("stop-links-later"));
  ASSERT_TRUE(later);
  ASSERT_TRUE(node_->WaitEntry(later, [](const auto& e) { return e.status == Check::CHECK_DUE; }));
}

INSTANTIATE_TEST_SUITE_P(Links, CrlStopTest,
                         ::testing::Values(LostLinkCase{"nothing", false, false},
                                           LostLinkCase{"hub_information_stream", true, false},
                                           LostLinkCase{"hub_connection", false, true},
                                           LostLinkCase{"both", true, true}),
                         [](const ::testing::TestParamInfo<LostLinkCase>& info) { return info.param.name; });

TEST_F(CrlMgrTest, ChainWithoutPemTextIsClosedAsUnvalidated) {
  StartOnline(*trust_x_);
  auto plain = node_->Connect(hub_info_->endpoint());
  ASSERT_TRUE(plain);
  bool kept = true;
  CloseReason reason = CloseReason::UNKNOWN;
  node_->RunSync([&] {
    kept = node_->crl().OnConnectionEstablished(plain, plain->endpoint().uri(), plain->id(), plain->ToString(), {},
                                                reason);
  });
  EXPECT_FALSE(kept);
  EXPECT_EQ(reason, CloseReason::CRL_VALIDATION_FAILED);
  EXPECT_EQ(node_->WaitClosed(plain), CloseReason::CRL_VALIDATION_FAILED);
  EXPECT_TRUE(node_->crl().Entries().empty());
}

TEST_F(CrlMgrTest, AFailedCallOfAReplacedStubLeavesTheCurrentOne) {
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("guard-peer"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  const uint64_t current = CrlMgrTestAccess::TrustGeneration(node_->crl());
  node_->RunSync([&] { CrlMgrTestAccess::StubError(node_->crl(), current - 1); });
  EXPECT_TRUE(node_->crl().has_trust_service_stub());
  EXPECT_EQ(CrlMgrTestAccess::TrustGeneration(node_->crl()), current);
  // The current stub's failure drops it; a new one replaces it.
  node_->RunSync([&] { CrlMgrTestAccess::StubError(node_->crl(), current); });
  EXPECT_TRUE(WaitUntil([&] { return CrlMgrTestAccess::TrustGeneration(node_->crl()) == current + 1; }));
}

TEST(CrlMgrGlobalTest, OneProcessWideManagerAndItsInstallation) {
  EXPECT_TRUE(CrlMgr::Global());
  EXPECT_EQ(CrlMgr::Global().get(), CrlMgr::Global().get());
  zyn::AsioZynProvider provider("main");
  auto crl = std::make_shared<CrlMgr>();
  CrlMgr::Install(crl, provider);
  EXPECT_EQ(GetRpcConnectionWatcher(), crl);
  SetRpcConnectionWatcher(nullptr);
  crl->Stop();  // no worker: only releases
  EXPECT_FALSE(crl->worker_started());
}

// --- Values and texts ---------------------------------------------------------

TEST(CrlMgrValuesTest, StatusMappings) {
  const std::vector<std::pair<int32_t, int32_t>> validation_to_check = {
      {0, 1}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}, {7, 11}, {8, 12}, {9, 3}, {-1, 3}, {100, 3}};
  for (const auto& [in, out] : validation_to_check) {
    EXPECT_EQ(CrlMgr::ValidationStatusToCheckStatus(in), out) << in;
  }
  const std::vector<std::pair<int32_t, int32_t>> check_to_cache = {{0, 0},  {1, 0},  {2, 2},   {3, 2},  {4, 1},
                                                                   {5, 3},  {6, 4},  {7, 5},   {8, 6},  {9, 7},
                                                                   {10, 8}, {11, 9}, {12, 10}, {13, 0}, {-1, 0}};
  for (const auto& [in, out] : check_to_cache) {
    EXPECT_EQ(CrlMgr::CheckStatusToCacheStatus(in), out) << in;
  }
}

TEST(CrlMgrValuesTest, EntryText) {
  CrlMgr::ConnEntry entry;
  entry.conn_text = "RpcConnection[7 to ssl://127.0.0.1:9 0]";
  entry.status = 2;
  entry.cert_status = 5;
  entry.is_self_signed = true;
  const time_t when = 1700000000;
  entry.next_check_time = static_cast<int64_t>(when) * kNs + 999999999;
  char expected_time[64];
  struct tm local {};
  localtime_r(&when, &local);
  std::strftime(expected_time, sizeof expected_time, "%a %b %e %H:%M:%S %Y", &local);
  for (const auto& [seconds, minutes] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {899, 14}, {900, 15}}) {
    entry.accum_error_time = seconds;
    EXPECT_EQ(entry.ToString(),
              "[connection: RpcConnection[7 to ssl://127.0.0.1:9 0] accum_error_time: " + std::to_string(minutes) +
                  " status: 2 cert_status: 5 is_self_signed: 1 next_check_time: " + expected_time + "]");
  }
}

}  // namespace
}  // namespace testing
}  // namespace zyn::rpc
