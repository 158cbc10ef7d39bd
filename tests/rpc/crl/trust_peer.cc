/*
 * Answers trust checks from a script and records what was asked. A request is parsed, matched to a
 * reply by its leaf's common name and recorded under the service's mutex; replies that wait are
 * parked in that same step, while immediate ones are carried out after the lock is released. Tests
 * wait on the request count, then settle parked calls through ReleaseHeld or FailHeld. The service
 * borrows its timers from the node, so it gets them before the node listens and drops its parked
 * calls before the node goes.
 */
#include "tests/rpc/crl/trust_peer.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <utility>

#include "platform/net/x509_certificate.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/wire/rpc_call.h"

namespace zyn::rpc::testing {

using quorix::zyn::certificate::CheckTrustedRequestMsg;
using quorix::zyn::certificate::CheckTrustedResponseMsg;

namespace {

// Returns an empty string for an unreadable chain or a subject without a common name, so a reply
// set for "" is used for those requests.
std::string LeafCommonName(const std::string& pem) {
  boost::system::error_code ec;
  const auto chain = zyn::net::X509Certificate::FromPemDataNew(pem, ec);
  if (ec || chain.empty()) return {};
  char name[256] = "";
  // The length is negative when the subject has no common name; a name longer than 255 bytes is
  // cut to fit the buffer.
  const int n =
      X509_NAME_get_text_by_NID(X509_get_subject_name(chain.front()->x509()), NID_commonName, name, sizeof name);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void Journal::Add(const std::string& uuid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(uuid);
  }
  cv_.notify_all();
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

// Entries are never removed, so a size once reached stays reached, and a wait for it returns at
// once.
bool Journal::WaitSize(size_t size, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= size; });
}

class TrustPeer::Service : public quorix::zyn::certificate::CertificateService::Service {
 public:
  using Responder = zyn::rpc::Responder<CheckTrustedResponseMsg>;

  Service(std::string uuid, Reply default_reply) : uuid_(std::move(uuid)), default_reply_(default_reply) {}

  // Takes no lock, so it must be called before requests can arrive; a LATE reply uses the pointer
  // without a null check.
  void SetTimers(zyn::TimerFactory* timers) { timers_ = timers; }

  // The first switch parks the call under the lock, the second acts on it without the lock.
  // Returning SUCCESS does not complete a call: a parked one stays open until its responder is
  // used.
  Status CheckTrusted(const ServerContext&, const CheckTrustedRequestMsg& request, Responder responder) override {
    Request seen;
    seen.pem = request.pem_chain();
    seen.subject_cn = LeafCommonName(seen.pem);
    seen.has_options = request.has_options();
    seen.has_check_chain = request.has_check_chain();
    seen.check_chain = request.check_chain();
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted under the service's lock, so this peer's journal entries follow the order of
      // `requests_`. The journal's own mutex is taken inside this one.
      if (journal_) journal_->Add(uuid_);
      auto it = replies_.find(seen.subject_cn);
      reply = it == replies_.end() ? default_reply_ : it->second;
      // Recorded in the same locked step that parks the responder, so once WaitRequests returns,
      // ReleaseHeld finds the held call.
      requests_.push_back(seen);
      switch (reply.mode) {
        case Mode::HOLD:
          held_.push_back(responder);
          break;
        case Mode::NEVER:
          never_.push_back(responder);
          break;
        case Mode::LATE:
          // The timer takes nanoseconds: a delay of 50 ms is scheduled as 50,000,000. The result
          // is copied into the callback, so a later SetReply does not alter an answer already
          // pending.
          late_.push_back(timers_->Schedule(reply.delay.count() * 1000000, [responder, result = reply.result] {
            responder.Complete(Answer(result));
          }));
          break;
        default:
          break;
      }
    }
    cv_.notify_all();
    switch (reply.mode) {
      case Mode::ANSWER:
        responder.Complete(Answer(reply.result));
        break;
      case Mode::DROP_STREAM:
        responder.call()->channel()->Close(CloseReason::CLOSED_BY_USER);
        break;
      case Mode::FAIL_CALL:
        responder.Done(Status(reply.status, "scripted failure"));
        break;
      default:
        break;
    }
    return Status(StatusCode::SUCCESS);
  }

  static CheckTrustedResponseMsg Answer(int32_t result) {
    CheckTrustedResponseMsg response;
    response.set_result(result);
    // The error text is empty for result 1 alone; result 3 gives "scripted result 3".
    response.set_error(result == 1 ? "" : "scripted result " + std::to_string(result));
    return response;
  }

  void SetReply(const std::string& cn, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[cn] = reply;
  }
  void SetDefaultReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = reply;
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool WaitRequests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  // Answers the calls held at this moment and returns their number; a second call straight after
  // returns 0 unless new ones were held.
  size_t ReleaseHeld(int32_t result) {
    std::vector<Responder> held = TakeHeld();
    for (const Responder& responder : held) responder.Complete(Answer(result));
    return held.size();
  }
  size_t FailHeld(int32_t status) {
    std::vector<Responder> held = TakeHeld();
    for (const Responder& responder : held) responder.Done(Status(status, "scripted failure"));
    return held.size();
  }
  // Empties the list in one locked step, so ReleaseHeld and FailHeld running at once cannot both
  // finish the same call.
  std::vector<Responder> TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(held_, {});
  }
  // Applies to requests from now on; a null journal stops the noting.
  void SetJournal(std::shared_ptr<Journal> journal) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_ = std::move(journal);
  }
  // Drops what keeps calls open: run before the node goes.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    never_.clear();
    late_.clear();
  }

 private:
  const std::string uuid_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Journal> journal_;
  zyn::TimerFactory* timers_ = nullptr;
  Reply default_reply_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::vector<Responder> held_;
  // Nothing completes these; they are stored so that the calls stay open until Clear.
  std::vector<Responder> never_;
  std::vector<zyn::TimerHandle> late_;
};

// `uuid_` is declared before `service_` and so initialised first, which matters because the
// parameter has been moved from by the time the service copies the uuid.
TrustPeer::TrustPeer(std::string uuid, Reply default_reply, const Tls& tls)
    : uuid_(std::move(uuid)), service_(std::make_unique<Service>(uuid_, default_reply)) {
  zyn::rpc::peer::PeerNode::Options options;
  options.name = "trust-" + uuid_.substr(0, 8);
  options.endpoint_ids = {uuid_};
  node_ = std::make_unique<zyn::rpc::peer::PeerNode>(options);
  // Must come before Listen, so that no request finds the timers unset.
  service_->SetTimers(&node_->provider().timers());
  node_->RegisterService(service_.get());
  // The certificate alone decides between TLS and TCP; without one, the key and trust anchors are
  // ignored.
  if (!tls.cert.empty()) {
    node_->UseTls(tls.cert, tls.key, tls.trust);
    endpoint_ = node_->Listen("ssl://127.0.0.1:0");
  } else {
    endpoint_ = node_->Listen("tcp://127.0.0.1:0");
  }
}

TrustPeer::~TrustPeer() {
  // Held responders and pending late timers belong to calls of the node, so they are dropped on
  // its loop while it still runs.
  node_->RunSync([this] { service_->Clear(); });
  node_.reset();
}

void TrustPeer::SetReply(const std::string& subject_cn, Reply reply) { service_->SetReply(subject_cn, reply); }
void TrustPeer::SetDefaultReply(Reply reply) { service_->SetDefaultReply(reply); }
std::vector<TrustPeer::Request> TrustPeer::requests() const { return service_->requests(); }
size_t TrustPeer::request_count() const { return service_->requests().size(); }
bool TrustPeer::WaitRequests(size_t count, std::chrono::milliseconds timeout) {
  return service_->WaitRequests(count, timeout);
}
size_t TrustPeer::ReleaseHeld(int32_t result) { return service_->ReleaseHeld(result); }
size_t TrustPeer::FailHeld(int32_t status) { return service_->FailHeld(status); }
void TrustPeer::SetJournal(std::shared_ptr<Journal> journal) { service_->SetJournal(std::move(journal)); }
// Works on the node, not the service: the script, the recorded requests and the held responders
// stay as they are, so ReleaseHeld still counts calls whose connection has gone.
void TrustPeer::DropConnections() { node_->CloseAll(CloseReason::CLOSED_BY_USER); }

}  // namespace zyn::rpc::testing
