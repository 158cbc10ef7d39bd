// A revoked chain stays refused across a restart of the watched process:
// crl_test_node runs twice against the same configuration database server,
// the second time with no trust service to ask, so only the cache stored in
// the database can refuse the chain.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "tests/rpc/crl/crl_harness.h"

namespace zyn::rpc::testing {
namespace {

// One run of crl_test_node; every line it prints is kept, so that a line
// can be waited for whatever order the lines came in.
class NodeProcess {
 public:
  NodeProcess(const std::string& cavedb, const std::string& aph, const std::string& hub) {
    CrlPki& pki = CrlPki::Get();
    std::vector<std::string> argv = {
        CRL_TEST_NODE_PATH, "--cert", pki.node().cert, "--key", pki.node().key, "--ca", pki.ca_cert(),
        "--cavedb",         cavedb,   "--aph",         aph};
    if (!hub.empty()) {
      argv.push_back("--hub");
      argv.push_back(hub);
    }
    process_ = std::make_unique<zyn::rpc::peer::PeerProcess>(argv);
  }
  // A failed test shows what the node printed.
  ~NodeProcess() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& line : lines_) std::cerr << "node: " << line << "\n";
  }

  // The first line from the `from`-th on that matches `pattern`, read now
  // or before.
  // Its groups, the whole line first.
  std::optional<std::vector<std::string>> WaitLine(const std::string& pattern, size_t from = 0) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (size_t next = from;;) {
      for (; next < lines_.size(); ++next) {
        std::smatch match;
        if (std::regex_match(lines_[next], match, re)) return std::vector<std::string>(match.begin(), match.end());
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_->ReadLine(left);
      if (!line) return std::nullopt;
      lines_.push_back(*line);
    }
  }

  // Connects to `endpoint`; the connection id.
  std::string Connect(const zyn::net::Endpoint& endpoint) {
    process_->Send("connect " + endpoint.uri());
    auto match = WaitLine("connected ([0-9]+) " + std::regex_replace(endpoint.uri(), std::regex("[.]"), "[.]"));
    return match ? (*match)[1] : std::string();
  }

  bool Closed(const std::string& id, const std::string& reason) {
    return WaitLine("closed " + id + " " + reason).has_value();
  }

  // "entry ..." lines of one "entries" command.
  std::vector<std::string> Entries() {
    const size_t from = lines_.size();
    process_->Send("entries");
    if (!WaitLine("entries [0-9]+", from)) return {};
    std::vector<std::string> entries;
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].rfind("entry ", 0) == 0) entries.push_back(lines_[i]);
    }
    return entries;
  }

  std::optional<int> Quit() {
    process_->Send("quit");
    return process_->Finish();
  }

 private:
  std::unique_ptr<zyn::rpc::peer::PeerProcess> process_;
  std::vector<std::string> lines_;
};

class CrlRestartTest : public CrlFixture {};

TEST_F(CrlRestartTest, RevokedChainStaysRefusedAfterARestart) {
  trust_x_->SetReply("restart-revoked", TrustPeer::Revoked());
  hub_info_->SetHubs({{kHubX, true}});
  TlsPeer revoked(pki().Peer("restart-revoked"));
  TlsPeer good(pki().Peer("restart-good"));
  const std::string revoked_pem = ChainPem(pki().Peer("restart-revoked").cert);
  {
    NodeProcess first(db_->endpoint().uri(), hub_info_->endpoint().uri(), trust_x_->endpoint().uri());
    ASSERT_TRUE(first.WaitLine("ready"));
    const std::string good_id = first.Connect(good.endpoint());
    const std::string revoked_id = first.Connect(revoked.endpoint());
    ASSERT_FALSE(good_id.empty());
    ASSERT_FALSE(revoked_id.empty());
    EXPECT_TRUE(first.Closed(revoked_id, "remote certificates revoked"));
    ASSERT_TRUE(WaitUntil([&] { return StoredRecord(revoked_pem).has_value(); }));
    EXPECT_TRUE(WaitUntil([&] {
      const auto entries = first.Entries();
      return entries.size() == 1 && entries.front() == "entry " + good_id + " status=1 accum=900";
    }));
    EXPECT_EQ(first.Quit(), 0);
  }
  ASSERT_EQ(trust_x_->request_count(), 2u);

  // No hub information and no hub this time: the process is offline.
  const std::string nowhere = "tcp://127.0.0.1:" + std::to_string(zyn::net::testing::FreePort());
  NodeProcess second(db_->endpoint().uri(), nowhere, "");
  ASSERT_TRUE(second.WaitLine("ready"));
  const std::string good_id = second.Connect(good.endpoint());
  const std::string revoked_id = second.Connect(revoked.endpoint());
  ASSERT_FALSE(good_id.empty());
  ASSERT_FALSE(revoked_id.empty());
  // Closed from the cache the database brought back: by the worker when
  // the connection came up before the read completed, else at once.
  EXPECT_TRUE(second.Closed(revoked_id, "remote certificates revoked"));
  // From now on the chain is refused as it comes up.
  const std::string again_id = second.Connect(revoked.endpoint());
  ASSERT_FALSE(again_id.empty());
  EXPECT_TRUE(second.Closed(again_id, "remote certificates revoked"));
  const auto entries = second.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().rfind("entry " + good_id + " status=0 ", 0), 0u) << entries.front();
  EXPECT_EQ(second.Quit(), 0);
  EXPECT_EQ(trust_x_->request_count(), 2u);
}

}  // namespace
}  // namespace zyn::rpc::testing
