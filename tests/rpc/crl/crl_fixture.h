// The common fixture of the revocation tests: a configuration database
// server, a hub-information peer, a trust peer for one hub, a manual clock
// starting at the real time, and the watched node built on them (by
// StartNode, so that a test can adjust the options first).
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/net/x509_certificate.h"
#include "platform/net/x509_validator.h"
#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/server/cave_db_server.h"
#include "tests/rpc/crl/crl_test_support.h"
#include "tests/rpc/crl/hub_info_peer.h"
#include "tests/rpc/crl/trust_peer.h"

namespace zyn::rpc::testing {

inline const std::string kHubX = "11111111-1111-1111-1111-111111111111";
inline const std::string kHubY = "22222222-2222-2222-2222-222222222222";
inline const std::string kHubZ = "33333333-3333-3333-3333-333333333333";
inline const std::string kHubW = "44444444-4444-4444-4444-444444444444";

inline int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The PEM text the manager keys a chain by, from a chain file.
inline std::string ChainPem(const std::string& file) {
  return *zyn::net::X509Validator::GetCertStrFromX509Stack(zyn::net::X509Certificate::FromPemFileNew(file));
}

// What a trust peer serves as a hub: the hub's CA-signed certificate,
// trusting the CA (the watched node's certificate).
inline TrustPeer::Tls HubTls() {
  const CrlPki::Files& hub = CrlPki::Get().hub();
  return TrustPeer::Tls{hub.cert, hub.key, CrlPki::Get().ca_cert()};
}

class CrlFixture : public ::testing::Test {
 protected:
  // The manager's clock runs a minute ahead of the real one, so that a
  // certificate made during the test is already valid by it.
  CrlFixture() : time_(RealNowNs() + 60 * CrlMgr::kNsPerSecond) {
    // CRL_TEST_LOG=1 echoes the log at DEBUG, for a failing test.
    if (std::getenv("CRL_TEST_LOG")) {
      Logger::outputToConsole = true;
      Logger::logLevel = DEBUG;
      rpc::library_log_level = DEBUG;
    }
    zyn::cavedb::server::CaveDbServer::Options db;
    db.endpoint = "tcp://127.0.0.1:0";
    db_ = std::make_unique<zyn::cavedb::server::CaveDbServer>(db);
    std::string error;
    if (!db_->Start(&error)) throw std::runtime_error("database server: " + error);
    hub_info_ = std::make_unique<HubInfoPeer>();
    trust_x_ = std::make_unique<TrustPeer>(kHubX, TrustPeer::Trusted(), HubTls());
    options_.aph_info_endpoint = hub_info_->endpoint().uri();
    options_.cavedb_endpoint = db_->endpoint().uri();
    options_.clock = std::shared_ptr<CrlClock>(&time_, [](CrlClock*) {});
    options_.check_timers = &time_;
    options_.aph_retry_ms = 50;
    options_.trust_down_retry_ms = 50;
    options_.trust_stub_retry_ms = 50;
    options_.stub_deadline_ms = 3000;
    options_.cache_retry_ms = 50;
  }

  ~CrlFixture() override {
    hub_.reset();
    node_.reset();
    trust_x_.reset();
    hub_info_.reset();
    db_.reset();
  }

  void StartNode() { node_ = std::make_unique<WatchedNode>(options_, &time_); }

  // The node with a hub connection to `trust`'s peer and the hub list
  // naming it.
  void StartOnline(TrustPeer& trust) {
    StartNode();
    hub_ = node_->Connect(trust.endpoint());
    ASSERT_TRUE(hub_);
    hub_info_->SetHubs({{trust.uuid(), true}});
  }

  // A TLS peer presenting `files`, and the node's connection to it.
  std::shared_ptr<RpcConnection> ConnectPeer(const CrlPki::Files& files) {
    peers_.push_back(std::make_unique<TlsPeer>(files));
    return node_->Connect(peers_.back()->endpoint());
  }

  // The revocation cache as stored in the database; nullopt when nothing
  // is stored.
  std::optional<quorix::zyn::cavedb::CrlCertificatesCacheMsg> StoredCache() {
    const auto objects = db_->store().Objects(CrlMgr::kCacheObjectType);
    if (objects.empty()) return std::nullopt;
    quorix::zyn::cavedb::CrlCertificatesCacheMsg cache;
    if (!cache.ParseFromString(objects.front().data())) return std::nullopt;
    return cache;
  }
  // The stored record of `pem`, if any.
  std::optional<quorix::zyn::cavedb::CrlCertificateMsg> StoredRecord(const std::string& pem) {
    auto cache = StoredCache();
    if (!cache) return std::nullopt;
    for (const auto& record : cache->certificates()) {
      if (record.pem() == pem) return record;
    }
    return std::nullopt;
  }
  // Puts `cache` into the database as the stored revocation cache.
  void StoreCache(const std::string& data) {
    quorix::zyn::cavedb::ModifyBatchMsg batch;
    auto* put = batch.add_requests()->add_modify()->mutable_put();
    put->mutable_object()->set_type(CrlMgr::kCacheObjectType);
    put->mutable_object()->set_data(data);
    put->add_flags(quorix::zyn::cavedb::PUT_FLAG_REPLACE_TYPE);
    ASSERT_TRUE(db_->store().Apply(batch).ok());
  }

  // Waits until the worker has finished with every entry: no call is
  // unanswered and the check timer is armed for the earliest entry (the
  // worker arms it last in a pass). The clock must not move before that: a
  // delay computed before a move would be armed after it, and fire late.
  bool WaitSettled() {
    return WaitUntil([&] {
      // An answer clears its call before the worker ends the pass and
      // re-arms the timer: the worker must be between passes at both ends,
      // with none finished in between.
      CrlMgr& crl = node_->crl();
      const uint64_t passes = crl.passes();
      if (crl.pass_running()) return false;
      const auto entries = crl.Entries();
      if (entries.empty()) return true;
      int64_t earliest = INT64_MAX;
      for (const auto& entry : entries) {
        if (entry.call_id != 0) return false;
        earliest = std::min(earliest, entry.next_check_time);
      }
      const int64_t now = time_.Now();
      if (earliest <= now) return false;  // a pass is due
      const int64_t due = std::min(earliest, now + CrlMgr::kDaySeconds * CrlMgr::kNsPerSecond);
      return time_.armed() == std::vector<int64_t>{due} && !crl.pass_running() && crl.passes() == passes;
    });
  }

  CrlPki& pki() { return CrlPki::Get(); }

  ManualTime time_;
  CrlMgr::Options options_;
  std::unique_ptr<zyn::cavedb::server::CaveDbServer> db_;
  std::unique_ptr<HubInfoPeer> hub_info_;
  std::unique_ptr<TrustPeer> trust_x_;
  std::vector<std::unique_ptr<TlsPeer>> peers_;
  std::unique_ptr<WatchedNode> node_;
  std::shared_ptr<RpcConnection> hub_;
};

}  // namespace zyn::rpc::testing
