// The revocation manager's service links: the hub-information stub and its
// subscription, which list the hubs, and the trust-service stub, made on
// the hubs in turn.
#include <array>
#include <cstdint>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/runtime/retry_policy.h"
#include "proto/util/uuid_msg.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/crl/crl_mgr.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/rpc_log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::rpc {

using quorix::zyn::messaging::ApplProxyInfoMsg;
using quorix::zyn::messaging::ApplProxyInfoReqMsg;
using quorix::zyn::messaging::ApplProxyInfoRspMsg;

namespace {

// Both stubs: one attempt, retried by the manager itself.
zyn::RetryPolicy StubRetryPolicy() { return zyn::RetryPolicy(1, 1, 1.0, 0); }

// Whether the stub's channel runs on a connection whose peer presented a
// certificate (which the TLS layer verifies). Anyone may announce a hub's
// uuid over a plain connection: only a trust service behind a verified peer
// is believed.
bool ReachedOverVerifiedPeer(const quorix::zyn::certificate::CertificateService::Stub& stub) {
  auto channel = std::dynamic_pointer_cast<RpcChannel>(stub.channel());
  std::shared_ptr<Connection> connection = channel ? channel->connection() : nullptr;
  return connection && connection->GetRemoteAuthentication().certificate();
}

}  // namespace

// The receiver of the subscription's answers; deletes itself with the
// call's final status.
class CrlMgr::ApplProxyInfoObserver : public CallObserver<ApplProxyInfoRspMsg> {
 public:
  explicit ApplProxyInfoObserver(std::weak_ptr<CrlMgr> manager) : manager_(std::move(manager)) {}

  void Next(const ApplProxyInfoRspMsg& response) override {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: received response from Aph");
    if (response.appl_proxy_info_size() == 0) {
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: received empty Aph response.");
      return;
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: Receiving Aph message: %s ", response.DebugString().c_str());
    AphList list;
    for (const ApplProxyInfoMsg& info : response.appl_proxy_info()) {
      if (!info.has_id()) {
        ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: applProxyInfoMsg does not have id field");
        return;
      }
      if (!info.has_master()) {
        ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: applProxyInfoMsg does not have master field");
        return;
      }
      list.emplace_back(zyn::MsgToUuidText(info.id()), info.master());
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Received APH uuid %s is_master %d", list.back().first.c_str(),
                                 info.master() ? 1 : 0);
    }
    if (auto manager = manager_.lock()) manager->SetAphList(std::move(list));
  }

  void RemoteStatus(const Status& status) override {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr::ApplProxyInfoObserver received remote status (%s)", status.ToString().c_str());
  }

  void CallStatus(const Status& status) override {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr::ApplProxyInfoObserver received status (%s)", status.ToString().c_str());
    delete this;
  }

 private:
  const std::weak_ptr<CrlMgr> manager_;
};

void CrlMgr::ConnectToAphInfoService() {
  aph_stub_timer_.reset();
  if (stopped_) return;
  zyn::AsioZynProvider* loop = provider();
  if (!loop) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: no provider, cannot connect to AphInforService");
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: connecting to AphInforService");
  std::weak_ptr<CrlMgr> self = weak();
  loop->rpc().stub_factory().CreateStub<AphStub>("crl-aph-stub", options_.aph_info_endpoint, ClientContext(),
                                                 StubRetryPolicy(), options_.stub_deadline_ms,
                                                 [self](std::optional<AphStub> stub, StubCreationStatus status) {
                                                   if (auto manager = self.lock())
                                                     manager->OnAphStub(std::move(stub), status);
                                                 });
}

void CrlMgr::OnAphStub(std::optional<AphStub> stub, StubCreationStatus status) {
  Lock lock(mutex_);
  if (stopped_) {
    // Dropped outside the lock, its stream with it.
    lock.unlock();
    return;
  }
  zyn::AsioZynProvider* loop = provider();
  std::weak_ptr<CrlMgr> self = weak();
  if (status != CREATED || !stub) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("CrlMgr: failed to connect to aph %d, will try again later", static_cast<int>(status));
    aph_stub_.reset();
    if (loop) {
      aph_stub_timer_ = loop->timers().Schedule(options_.aph_retry_ms * 1000000, [self] {
        if (auto manager = self.lock()) {
          Lock relock(manager->mutex_);
          manager->ConnectToAphInfoService();
        }
      });
    }
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: connected to AphInforService");
  aph_stub_ = std::move(stub);
  const uint64_t generation = ++aph_stub_generation_;
  aph_stub_->SetOnStreamDown([self, generation](CloseReason reason) {
    if (auto manager = self.lock()) manager->OnAphStubDown(generation, reason);
  });
  auto* observer = new ApplProxyInfoObserver(self);
  aph_call_ = aph_stub_->Subscribe(ApplProxyInfoReqMsg(), observer);
  if (!aph_call_) delete observer;
}

void CrlMgr::OnAphStubDown(uint64_t generation, CloseReason reason) {
  Lock lock(mutex_);
  // An older stub's stream, or the manager stopped.
  if (generation != aph_stub_generation_ || !aph_stub_ || stopped_) return;
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Aph stub down, reason (%s)", CloseReasonToCStr(reason));
  aph_call_.reset();
  aph_stub_.reset();
  if (zyn::AsioZynProvider* loop = provider()) {
    std::weak_ptr<CrlMgr> self = weak();
    aph_stub_timer_ = loop->timers().Schedule(options_.aph_retry_ms * 1000000, [self] {
      if (auto manager = self.lock()) {
        Lock relock(manager->mutex_);
        manager->ConnectToAphInfoService();
      }
    });
  }
}

void CrlMgr::SetAphList(AphList list) {
  Lock lock(mutex_);
  aph_uuids_ = std::move(list);
  cond_.notify_one();
}

void CrlMgr::ConnectToTrustService() {
  trust_stub_timer_.reset();
  if (trust_service_stub_ || trust_stub_pending_ || stopped_) return;
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: connecting to trust service, available uuids size = %d",
                             static_cast<int>(aph_uuids_.size()));
  if (aph_uuids_.empty()) return;
  zyn::AsioZynProvider* loop = provider();
  if (!loop) return;
  // The hub after the one chosen last; the first when that one is the last
  // hub or no longer listed.
  size_t choice = 0;
  for (size_t i = 0; i < aph_uuids_.size(); ++i) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("CrlMgr: have aph uuid %s is_master (%d)", aph_uuids_[i].first.c_str(), aph_uuids_[i].second ? 1 : 0);
    if (aph_uuids_[i].first == aph_uuid_) {
      choice = i + 1 < aph_uuids_.size() ? i + 1 : 0;
      break;
    }
  }
  aph_uuid_ = aph_uuids_[choice].first;
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: choose aph uuid (%s)", aph_uuid_.c_str());
  std::weak_ptr<CrlMgr> self = weak();
  loop->rpc().stub_factory().CreateStub<TrustStub>("crl-client", "zyn://" + aph_uuid_, ClientContext(),
                                                   StubRetryPolicy(), options_.stub_deadline_ms,
                                                   [self](std::optional<TrustStub> stub, StubCreationStatus status) {
                                                     if (auto manager = self.lock())
                                                       manager->OnTrustServiceStub(std::move(stub), status);
                                                   });
  trust_stub_pending_ = true;
}

void CrlMgr::OnTrustServiceStub(std::optional<TrustStub> stub, StubCreationStatus status) {
  Lock lock(mutex_);
  trust_stub_pending_ = false;
  if (stopped_) {
    lock.unlock();
    return;
  }
  if (status != CREATED || !stub) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: failed to connect to validation service");
    DropTrustServiceStub();
    ScheduleTrustServiceRetry(options_.trust_stub_retry_ms);
    return;
  }
  if (!ReachedOverVerifiedPeer(*stub)) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put(
            "CrlMgr: trust service at zyn://%s is not reached over a connection with a verified certificate, "
            "not using it",
            aph_uuid_.c_str());
    // Its stream closes with this last copy; the next attempt goes to the
    // next hub.
    stub->SetOnStreamDown(nullptr);
    stub.reset();
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: failed to connect to validation service");
    DropTrustServiceStub();
    ScheduleTrustServiceRetry(options_.trust_stub_retry_ms);
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: connected to validation service");
  trust_service_stub_ = std::move(stub);
  const uint64_t generation = ++trust_stub_generation_;
  std::weak_ptr<CrlMgr> self = weak();
  trust_service_stub_->SetOnStreamDown([self, generation](CloseReason reason) {
    if (auto manager = self.lock()) manager->OnTrustServiceDown(generation, reason);
  });
  cond_.notify_one();
}

void CrlMgr::OnTrustServiceDown(uint64_t generation, CloseReason reason) {
  Lock lock(mutex_);
  // The stream of a stub the manager dropped itself, or of an older one.
  if (generation != trust_stub_generation_ || !trust_service_stub_) return;
  ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: turst service down, reason (%s)", CloseReasonToCStr(reason));
  DropTrustServiceStub();
  ScheduleTrustServiceRetry(options_.trust_down_retry_ms);
}

void CrlMgr::OnTrustServiceStubError(uint64_t generation) {
  Lock lock(mutex_);
  // A failed call on a stub that has since been replaced says nothing about
  // the current one.
  if (generation != trust_stub_generation_ || !trust_service_stub_) return;
  ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: trust service stub error, trust_service_stub_ = boost::none");
  DropTrustServiceStub();
  // The dropped stub's stream is not reported as lost, so its retry is
  // armed here, as for a lost stream.
  ScheduleTrustServiceRetry(options_.trust_down_retry_ms);
}

void CrlMgr::ScheduleTrustServiceRetry(int64_t delay_ms) {
  zyn::AsioZynProvider* loop = provider();
  if (!loop || stopped_) return;
  std::weak_ptr<CrlMgr> self = weak();
  trust_stub_timer_ = loop->timers().Schedule(delay_ms * 1000000, [self] {
    if (auto manager = self.lock()) {
      Lock relock(manager->mutex_);
      manager->ConnectToTrustService();
    }
  });
}

void CrlMgr::DropTrustServiceStub() {
  if (!trust_service_stub_) return;
  // Its stream closes with the last copy; that notice is not a loss.
  trust_service_stub_->SetOnStreamDown(nullptr);
  trust_service_stub_.reset();
  ReleaseTrustCall();
  // A worker waiting for an answer on this stub ends its pass.
  cond_.notify_one();
}

}  // namespace zyn::rpc
