// The CCP-session store client against a real zyn-cavedb-server: the
// session written as a whole, the maintenance rewrite, the address rules
// (IPv6 where the management interface uses it) and the one-shot flush's
// retries.
#include <atomic>

#include <gtest/gtest.h>

#include "proto/util/uuid_msg.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/controller_config.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/ccp/ccp_harness.h"

namespace zyn::ZynProxy {
namespace {

using testing::Database;
using testing::SessionReader;

CcpConfig Controller(const std::string& uuid, const std::string& server, uint16_t port) {
  CcpConfig controller;
  controller.uuid = UuidFromText(uuid);
  controller.server = server;
  controller.endpoint = zyn::net::Endpoint("tcp://" + server + ":" + std::to_string(port));
  return controller;
}

class CavedbClientTest : public ::testing::Test {
 protected:
  CavedbClientTest() {
    provider_.RunAsync();
    client_ = std::make_unique<CavedbClientImpl>(provider_, database_.endpoint(), [this] { return ipv6_.load(); });
  }
  ~CavedbClientTest() override { client_.reset(); }

  std::atomic<bool> ipv6_{false};
  Database database_;
  zyn::AsioZynProvider provider_{"cavedb-client-test"};
  std::unique_ptr<CavedbClientImpl> client_;
  SessionReader reader_{database_.endpoint()};
};

TEST_F(CavedbClientTest, WriteReplacesEveryRecordAndMarksOnlyTheGivenController) {
  const std::vector<CcpConfig> both = {Controller(testing::kUuidA, "10.0.0.1", 1235),
                                       Controller(testing::kUuidB, "10.0.0.2", 1235)};
  client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidA), kCcpSessionUp, 3, both);
  ASSERT_TRUE(reader_.WaitCurrent(testing::kUuidA));
  auto sessions = reader_.Read();
  EXPECT_EQ(sessions[testing::kUuidA].reason, std::optional<uint32_t>(3));
  EXPECT_EQ(sessions[testing::kUuidB].reason, std::nullopt);

  // A uuid of no listed controller: every record down.
  client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidC), kCcpSessionUp, 0, both);
  ASSERT_TRUE(reader_.WaitAllDown());

  // The maintenance rewrite: every stored record down with reason 7.
  client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidB), kCcpSessionUp, 0, both);
  ASSERT_TRUE(reader_.WaitCurrent(testing::kUuidB));
  client_->RequestCcpSession();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] {
    sessions = reader_.Read();
    return sessions.size() == 2 && sessions[testing::kUuidB].reason == std::optional<uint32_t>(7) &&
           sessions[testing::kUuidA].reason == std::optional<uint32_t>(7) && sessions[testing::kUuidB].state == 2;
  }));

  // No controller: only the flush.
  client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidA), kCcpSessionUp, 0, {});
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return reader_.Read().empty(); }));
}

TEST_F(CavedbClientTest, RecordsCarryTheIpv6AddressAndFqdnOnlyWhereTheInterfaceUsesIpv6) {
  CcpConfig dual = Controller(testing::kUuidA, "10.0.0.1", 1235);
  dual.fqdn = "a.example";
  dual.server_v6 = "fd00::1";
  dual.fqdn_v6 = "a6.example";
  // Named by fqdn: its address is the one the name resolved to.
  CcpConfig resolved = Controller(testing::kUuidB, "b.example", 1235);
  resolved.server.clear();
  resolved.fqdn = "b.example";
  resolved.resolved_ipv4 = "10.0.0.2";
  const std::string fd00_1 = std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x01";
  struct Case {
    bool ipv6;
    std::string dual_fqdn;
    uint32_t dual_ipv4;
    std::string dual_ipv6;
  };
  for (const Case& c : {Case{false, "a.example", 0x0a000001u, ""}, Case{true, "a6.example", 0, fd00_1},
                        Case{false, "a.example", 0x0a000001u, ""}}) {
    ipv6_ = c.ipv6;
    client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidA), kCcpSessionUp, 0, {dual, resolved});
    // A controller with no IPv6 address keeps its IPv4 one either way.
    ASSERT_TRUE(zyn::testing::WaitUntil([&] {
      auto sessions = reader_.Read();
      return sessions.size() == 2 && sessions[testing::kUuidA].fqdn == c.dual_fqdn &&
             sessions[testing::kUuidA].ipv4 == c.dual_ipv4 && sessions[testing::kUuidA].ipv6 == c.dual_ipv6 &&
             sessions[testing::kUuidB].fqdn == "b.example" && sessions[testing::kUuidB].ipv4 == 0x0a000002u &&
             sessions[testing::kUuidB].ipv6.empty();
    })) << "ipv6 "
        << c.ipv6;
  }
}

TEST_F(CavedbClientTest, FlushIsSentAgainOnlyAfterARefusalAndAtMostThreeTimes) {
  ASSERT_TRUE(database_.Command("fail modify 13"));
  client_->FlushDesiredConfig();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return database_.Count("modify") >= 3; }));
  // A fourth attempt would be timed from the third refusal: a timer of the
  // same loop set now, for longer, fires after it. A write sent then reaches
  // the database behind anything the client sent before, on the same
  // connection, and once it is stored every earlier request has been
  // counted.
  zyn::testing::Latch past_retry(1);
  const auto timer = provider_.timers().Schedule((CavedbClientImpl::kFlushRetryDelayMs + 200) * 1000000LL,
                                                 [&past_retry] { past_retry.CountDown(); });
  ASSERT_TRUE(past_retry.Wait());
  ASSERT_TRUE(database_.Command("clear"));
  client_->WriteCcpSession(UuidTextToMsgOrNil(testing::kUuidA), kCcpSessionUp, 0,
                           {Controller(testing::kUuidA, "10.0.0.1", 1235)});
  ASSERT_TRUE(reader_.WaitCurrent(testing::kUuidA, 1));
  EXPECT_EQ(database_.Count("modify"), 4);
}

TEST(CavedbClientRulesTest, AddressesAndRetryableStatuses) {
  EXPECT_EQ(CavedbClientImpl::IsValidIpv4Address("10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(CavedbClientImpl::IsValidIpv4Address(""), 0u);
  EXPECT_EQ(CavedbClientImpl::IsValidIpv4Address("fd00::1"), 0u);
  EXPECT_EQ(CavedbClientImpl::IsValidIpv6Address("fd00::1"),
            std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x01");
  EXPECT_EQ(CavedbClientImpl::IsValidIpv6Address("10.1.2.3"), std::string(16, '\0'));
  EXPECT_EQ(CavedbClientImpl::DesiredConfigTypes().size(), 69u);

  struct Case {
    rpc::StatusCode code;
    bool retried;
  };
  for (const Case& c : {Case{rpc::StatusCode::UNAVAILABLE, true}, Case{rpc::StatusCode::INTERNAL, true},
                        Case{rpc::StatusCode::TIMEOUT, false}, Case{rpc::StatusCode::COMMUNICATION_ERROR, false},
                        Case{rpc::StatusCode::CANCELED, false}}) {
    EXPECT_EQ(CavedbClientImpl::FlushRetryable(rpc::Status(c.code)), c.retried) << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace zyn::ZynProxy
