/*
 * Plays the provider's side of the monitoring service for tests: it turns incoming calls into text
 * lines and sends requests back over the subscriptions it holds. The RPC handlers write through
 * Record, and tests follow along with WaitFor, Records and Count. Subscribe stores the responders
 * that Push and EndSubscriptions later use. One mutex in the service guards the answer mode, the
 * subscribers and the records, while sends and completions started by a test run through the
 * node's RunSync.
 */
#include "tests/monitoring/provider/test_alarms_provider.h"

#include <algorithm>
#include <utility>

#include "proto/util/uuid_msg.h"
#include "rpc/wire/rpc_call.h"

namespace zyn::monitoring::testing {

namespace mon = quorix::zyn::monitoring;
using zyn::rpc::ServerContext;
using zyn::rpc::Status;
using zyn::rpc::StatusCode;

namespace {

// A newline in a context would split one record over two lines of output.
std::string Flat(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The dash keeps an empty field from shifting the position of those after it when a line is split
// at blanks.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

class TestAlarmsProvider::Service : public mon::MonitoringProviderService::Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  // Returning without completing the responder leaves the subscription open; EndSubscriptions
  // completes it later.
  Status Subscribe(const ServerContext& context, const mon::MonitoringSubClientSubscribeMsg& request,
                   zyn::rpc::Responder<mon::MonitoringSubClientRequestMsg> responder) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the call is recorded, so a test that has waited for the "subscribe" record
      // can push at once and reach this subscriber.
      subscribers_.push_back(responder);
    }
    Record("subscribe", "subscribe " + OrDash(request.source_id()) + " " + OrDash(context.client_id()));
    return Status(StatusCode::SUCCESS);
  }

  Status SendMsg(const ServerContext&, const mon::MonitoringSubClientResponseMsg& request,
                 zyn::rpc::Responder<quorix::zyn::VoidMsg> responder) override {
    // With type 2, correlation c1, source s, no full-sync part and a raised sync part whose
    // context is "disk full", the line reads "msg 2 c1 s - 1 disk full". The context comes last
    // because it may contain blanks.
    std::string line = "msg " + std::to_string(static_cast<int>(request.response_type())) + " " +
                       OrDash(request.correlation_id()) + " " + OrDash(request.source_id()) + " ";
    // The dash tells an absent part from one whose flag is false.
    line += request.has_full_sync_response() ? (request.full_sync_response().done() ? "1" : "0") : "-";
    line += " ";
    line += request.has_sync_response() ? (request.sync_response().raised() ? "1" : "0") : "-";
    // An unset protobuf message reads as its default instance, so without a sync response the
    // context is empty and the line ends in a blank.
    line += " " + Flat(request.sync_response().context());
    Record("msg", line);
    responder.Complete(quorix::zyn::VoidMsg());
    return Status(StatusCode::SUCCESS);
  }

  Status GetHostData(const ServerContext& context, const mon::MonitoringHostDataRequestMsg& request,
                     zyn::rpc::Responder<mon::MonitoringHostDataResponseMsg> responder) override {
    HostData mode;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The mode is copied and the lock released first, because Record locks the same
      // non-recursive mutex.
      mode = mode_;
    }
    // Recorded before the mode is applied, so withheld and unanswered requests can be waited for
    // too.
    Record("hostdata", "hostdata " + OrDash(context.client_id()) + " " + OrDash(request.sn_mgmt_ip()));
    mon::MonitoringHostDataResponseMsg answer;
    if (auto sn = UuidTextToMsg(options_.sn_uuid)) *answer.mutable_sn_uuid() = *sn;
    switch (mode) {
      case HostData::OK:
        if (auto node = UuidTextToMsg(options_.node_id)) *answer.mutable_node_id() = *node;
        break;
      // The field is present but holds the nil uuid, whereas NO_NODE leaves it unset; a client may
      // have to treat both as no id.
      case HostData::NIL_NODE:
        *answer.mutable_node_id() = UuidToMsg(boost::uuids::uuid{});
        break;
      case HostData::NO_NODE:
        break;
      // The failure goes out through the responder, while the handler itself still returns
      // SUCCESS.
      case HostData::FAIL:
        responder.Done(Status(StatusCode::UNAVAILABLE, "host data withheld"));
        return Status(StatusCode::SUCCESS);
      // Neither Complete nor Done is called, so this handler gives the client no answer.
      case HostData::HANG:
        return Status(StatusCode::SUCCESS);
    }
    responder.Complete(answer);
    return Status(StatusCode::SUCCESS);
  }

  Status ProcessEventReport(const ServerContext&, const mon::MonitoringEventReportMsg& request,
                            zyn::rpc::Responder<mon::MonitoringProcessEventReportResponseMsg> responder) override {
    // One record per instance, not per call: two types with three instances each add six, and a
    // report without instances adds none.
    for (const auto& feature : request.feature_reports()) {
      for (const auto& type : feature.event_type_statuses()) {
        for (const auto& instance : type.instance_statuses()) {
          Record("report", "report " + OrDash(feature.source_id()) + " " + OrDash(feature.sn_uuid()) + " " +
                               std::to_string(feature.feature_id()) + " " + std::to_string(type.event_type_id()) + " " +
                               MsgToUuidText(instance.entity()) + " " + (instance.status() ? "1" : "0") + " " +
                               Flat(instance.context()));
        }
      }
    }
    mon::MonitoringProcessEventReportResponseMsg answer;
    answer.set_result(true);
    responder.Complete(answer);
    return Status(StatusCode::SUCCESS);
  }

  Status ForwardSync(const ServerContext&, const mon::MonitoringForwardSyncRequestMsg& request,
                     zyn::rpc::Responder<mon::MonitoringForwardSyncResponseMsg> responder) override {
    Record("sync", "sync " + OrDash(request.source_id()));
    mon::MonitoringForwardSyncResponseMsg answer;
    answer.set_result(true);
    responder.Complete(answer);
    return Status(StatusCode::SUCCESS);
  }

  void SetHostData(HostData mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
  }

  // The open subscriptions, kept or handed out for good.
  std::vector<zyn::rpc::Responder<mon::MonitoringSubClientRequestMsg>> TakeSubscribers(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<zyn::rpc::Responder<mon::MonitoringSubClientRequestMsg>> taken;
    if (keep) {
      // Handing out a copy lets the caller send without holding mutex_. The swap below also
      // empties the list, so ending the subscriptions twice reaches nobody the second time.
      taken = subscribers_;
    } else {
      taken.swap(subscribers_);
    }
    return taken;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.clear();
  }

  // `count` is a total since construction, not since this call. The deadline is fixed once, so
  // being woken early does not lengthen the wait.
  bool WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (counts_[kind] < count) {
      // Record wakes the waiters only once the lowest count waited for is
      // reached, not on every record of a stream of them.
      size_t& wanted = wanted_[kind];
      // With waiters for 5 and 3 the value is 3. The third record resets it and wakes both; the
      // one waiting for 5 loops and enters its own count.
      if (wanted == 0 || count < wanted) wanted = count;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) return counts_[kind] >= count;
    }
    return true;
  }
  std::vector<std::string> Records(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[kind];
  }
  size_t Count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[kind];
  }

 private:
  void Record(const std::string& kind, std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without keep_lines just the counter grows: WaitFor and Count still work, but Records stays
    // empty.
    if (options_.keep_lines) records_[kind].push_back(std::move(line));
    const size_t count = ++counts_[kind];
    size_t& wanted = wanted_[kind];
    if (wanted != 0 && count >= wanted) {
      // Cleared so that waiters still short of their count can register again. All are notified
      // because every kind shares the one condition variable.
      wanted = 0;
      cv_.notify_all();
    }
  }

  // Const, so the handlers read it without the mutex.
  const Options options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  HostData mode_ = HostData::OK;
  std::vector<zyn::rpc::Responder<mon::MonitoringSubClientRequestMsg>> subscribers_;
  std::map<std::string, std::vector<std::string>> records_;
  std::map<std::string, size_t> counts_;
  // Per kind, the lowest count a waiter waits for; 0: nobody waits.
  std::map<std::string, size_t> wanted_;
};

TestAlarmsProvider::TestAlarmsProvider(Options options) : service_(std::make_unique<Service>(options)) {
  zyn::rpc::peer::PeerNode::Options node_options;
  node_options.name = "alarms-provider";
  if (!options.host_uuid.empty()) node_options.endpoint_ids.push_back(options.host_uuid);
  node_ = std::make_unique<zyn::rpc::peer::PeerNode>(node_options);
  // Registered before Listen, so a peer that connects at once finds the service.
  node_->RegisterService(service_.get());
  endpoint_ = node_->Listen(options.listen);
}

TestAlarmsProvider::~TestAlarmsProvider() {
  // The stored responders are dropped while the node still exists. The node then goes before
  // service_, to which it was given a plain pointer.
  node_->RunSync([this] { service_->Clear(); });
  node_.reset();
}

void TestAlarmsProvider::SetHostData(HostData mode) { service_->SetHostData(mode); }

size_t TestAlarmsProvider::Push(const mon::MonitoringSubClientRequestMsg& request) {
  size_t sent = 0;
  // The lambda refers to locals, so this relies on RunSync returning only after it has run. The
  // result counts sends, not deliveries.
  node_->RunSync([&] {
    for (const auto& subscriber : service_->TakeSubscribers(true)) {
      subscriber.Send(request);
      ++sent;
    }
  });
  return sent;
}

size_t TestAlarmsProvider::EndSubscriptions() {
  size_t ended = 0;
  node_->RunSync([&] {
    for (const auto& subscriber : service_->TakeSubscribers(false)) {
      subscriber.Done(Status(StatusCode::SUCCESS));
      ++ended;
    }
  });
  return ended;
}

void TestAlarmsProvider::DropConnections() {
  // Forgetting the subscribers first keeps a later Push from counting closed streams. Records and
  // counts survive, so a client's resubscription after one earlier subscription is awaited with a
  // count of 2.
  node_->RunSync([this] { service_->Clear(); });
  node_->CloseAll(zyn::rpc::CloseReason::CLOSED_BY_USER);
}

size_t TestAlarmsProvider::connection_count() { return node_->connections().size(); }

bool TestAlarmsProvider::WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout) {
  return service_->WaitFor(kind, count, timeout);
}

std::vector<std::string> TestAlarmsProvider::Records(const std::string& kind) { return service_->Records(kind); }
size_t TestAlarmsProvider::Count(const std::string& kind) { return service_->Count(kind); }

}  // namespace zyn::monitoring::testing
