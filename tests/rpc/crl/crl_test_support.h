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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/crl/crl_clock.h"
#include "rpc/crl/crl_mgr.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/platform/net/test_support.h"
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

}  // namespace zyn::rpc::testing
