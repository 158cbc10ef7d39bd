// Test support for the revocation manager's tests:
//   - CrlPki: a CA, the watched node's own certificate, CA-signed peer
//     certificates and self-signed ones, made with the openssl command in a
//     temp dir, each on first use;
//   - ManualTime: a CrlClock and the check-timer factory in one, moved by
//     the test; timers that come due are posted to a dispatcher;
//   - TlsPeer: a zyn_test_peer process serving TLS with one certificate
//     chain, so that its connections are not watched by the test process;
//   - WatchedNode: the watched side in the test process: a provider with a
//     client TLS context, a CrlMgr behind the process-wide watcher (through
//     a forwarder that notes the refusals, and keeps from the manager the
//     connections between the node and the trust peers, which present the
//     node's and the hub's certificates: the tests judge other chains),
//     and connections whose close reasons are recorded;
//   - LogCapture: the log echo, captured so that a test can wait for a line;
//   - WaitUntil: polls a condition until a generous deadline.
//   - CrlFixture: the common fixture of the revocation tests: a
//     configuration database server, a hub-information peer, a trust peer
//     for one hub, a manual clock starting at the real time, and the watched
//     node built on them (by StartNode, so that a test can adjust the
//     options first).
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/x509_certificate.h"
#include "platform/net/x509_validator.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/crl/crl_clock.h"
#include "rpc/crl/crl_mgr.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/server/cave_db_server.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/platform/net/net_harness.h"
#include "tests/rpc/crl/hub_info_peer.h"
#include "tests/rpc/crl/trust_peer.h"
#include "tests/rpc/log_watch.h"
#include "tests/rpc/peer/peer_process.h"
#include "tests/support/wait.h"

namespace zyn::rpc::testing {

constexpr auto kWait = std::chrono::seconds(20);

using ::zyn::testing::WaitUntil;

// The log echo captured so that a test can wait for a line (LogWatch).
using LogCapture = ::zyn::rpc::testing::LogWatch;

class CrlPki {
 public:
  struct Files {
    std::string cert;  // the chain the owner presents (leaf first)
    std::string key;
    std::string leaf;  // the leaf alone
  };

  static CrlPki& Get();

  const std::string& ca_cert() const { return ca_cert_; }
  // The watched node's own certificate, signed by the CA.
  const Files& node();
  // The certificate the trust peers present as hubs, signed by the CA.
  const Files& hub();
  // A peer certificate with common name `cn`, signed by the CA; its chain
  // file holds the leaf and the CA.
  const Files& Peer(const std::string& cn);
  // A self-signed certificate with common name `cn`, valid `days` days
  // from now.
  const Files& SelfSigned(const std::string& cn, int days = 30);
  // Every self-signed certificate made so far (trust anchors for the
  // watched node).
  std::vector<std::string> self_signed() const;
  // The PEM text of a file.
  static std::string Read(const std::string& path);

 private:
  CrlPki();

  zyn::net::testing::TempDir temp_;
  std::string ca_cert_, ca_key_;
  std::map<std::string, Files> files_;
  std::vector<std::string> self_signed_;
  mutable std::mutex mutex_;
};

class ManualTime : public CrlClock, public TimerFactory {
 public:
  explicit ManualTime(int64_t start_ns);
  // Timers that come due are posted here; set before anything is
  // scheduled.
  void Attach(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  int64_t Now() const override;
  TimerHandle Schedule(int64_t delay_ns, Callback callback,
                       const TimerOptions& options = TimerOptions::Default) override;
  TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) override;

  // Moves time on and fires what comes due.
  void Advance(std::chrono::nanoseconds by);
  void AdvanceSeconds(int64_t seconds) { Advance(std::chrono::seconds(seconds)); }
  // The due times of the timers armed and not yet fired, in nanoseconds.
  std::vector<int64_t> armed() const;

 private:
  struct Entry {
    int64_t due;
    Callback callback;
    bool cancelled = false;
  };
  class Handle;
  void FireDue(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  int64_t now_;
  Dispatcher* dispatcher_ = nullptr;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A zyn_test_peer serving TLS on an ephemeral port with `files`, trusting
// the CA (the watched node's certificate).
class TlsPeer {
 public:
  explicit TlsPeer(const CrlPki::Files& files);
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

 private:
  zyn::rpc::peer::PeerProcess process_;
  zyn::net::Endpoint endpoint_;
};

class WatchedNode {
 public:
  // `options.clock`/`check_timers` may point to a ManualTime, which is then
  // attached to the node's dispatcher.
  explicit WatchedNode(CrlMgr::Options options, ManualTime* time = nullptr);
  ~WatchedNode();

  WatchedNode(const WatchedNode&) = delete;
  WatchedNode& operator=(const WatchedNode&) = delete;

  CrlMgr& crl() { return *crl_; }
  std::shared_ptr<CrlMgr> crl_ptr() { return crl_; }
  zyn::AsioZynProvider& provider() { return *provider_; }

  // Opens the transport's connection to `endpoint` (TLS with the node's own
  // certificate for the ssl schemes) and records its close. Null on
  // failure.
  std::shared_ptr<RpcConnection> Connect(const zyn::net::Endpoint& endpoint);
  // Waits until `connection` has closed; its reason, or nullopt at the
  // deadline.
  std::optional<CloseReason> WaitClosed(const std::shared_ptr<RpcConnection>& connection,
                                        std::chrono::milliseconds timeout = kWait);
  bool closed(const std::shared_ptr<RpcConnection>& connection);
  // The entry of `connection`, if recorded.
  std::optional<CrlMgr::ConnEntry> Entry(const std::shared_ptr<RpcConnection>& connection);
  // Waits until the entry of `connection` satisfies `condition`.
  bool WaitEntry(const std::shared_ptr<RpcConnection>& connection,
                 const std::function<bool(const CrlMgr::ConnEntry&)>& condition,
                 std::chrono::milliseconds timeout = kWait);
  // Waits until the worker has finished `count` more passes than `since`.
  bool WaitPasses(uint64_t since, uint64_t count = 1, std::chrono::milliseconds timeout = kWait);

  // Runs `fn` on the node's loop and waits for it.
  void RunSync(const std::function<void()>& fn);

 private:
  class Forwarder;
  void UseTls();
  void Refused(uint32_t id, CloseReason reason);
  // Records the close of `connection`, once; a connection closed already
  // takes the reason of its refusal.
  void Track(const std::shared_ptr<RpcConnection>& connection);

  std::unique_ptr<zyn::AsioZynProvider> provider_;
  std::shared_ptr<CrlMgr> crl_;
  std::shared_ptr<Forwarder> forwarder_;
  // Reasons of the connections the manager refused as they came up, which
  // may close before Connect can register for their close.
  std::map<uint32_t, CloseReason> refused_;
  // The PEM texts of the node's and the hub's leaf certificates.
  std::set<std::string> unwatched_leaves_;
  std::set<uint32_t> tracked_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint32_t, CloseReason> closed_;
  std::vector<std::weak_ptr<RpcConnection>> connections_;
  size_t trust_anchors_ = 0;
};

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
