/*
 * Passes reports from the threads that raise them to one worker thread, through a queue in a state
 * block that both sides own. ReportEvent wraps its arguments and pushes them; the worker pops an
 * entry, copies the reporter pointers under the mutex, releases it and calls the reporters in
 * turn. The worker runs from construction on, so an entry popped before Start has installed
 * reporters is dropped without being delivered.
 */
#include "monitoring/reporting_mgr.h"

#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace pt = boost::property_tree;

struct ReportingMgr::Shared {
  explicit Shared(std::size_t capacity) : queue(capacity) {}

  ReportQueue queue;
  // Atomic because Start stores it after releasing the reporters' mutex and RequestSourceSync
  // reads it before taking that mutex.
  std::atomic<bool> report_to_provider{false};
  // The reporters; set by Start, read by the worker once per report.
  std::mutex reporters_mutex;
  std::shared_ptr<ProviderReporterInterface> provider_reporter;
  std::shared_ptr<Reporter> snmp_reporter;
  std::shared_ptr<Reporter> syslog_reporter;
};

ReportingMgr::ReportingMgr(std::size_t queue_capacity) : shared_(std::make_shared<Shared>(queue_capacity)) {
  worker_ = std::thread([shared = shared_] { ReportingWorker(shared); });
  ZYN_MON_LOG(DEBUG).put("Creating ReportingMgr");
}

ReportingMgr::~ReportingMgr() {
  // The worker leaves its loop on a null entry from Pop, so the queue is stopped before the join;
  // joining first would wait for a worker that is itself still waiting for reports.
  shared_->queue.Stop();
  if (worker_.joinable()) {
    // A thread cannot join itself: join would throw, and an exception that leaves a destructor
    // ends the process.
    if (worker_.get_id() == std::this_thread::get_id()) {
      // Destroyed by a reporter on the worker: the worker ends by itself
      // when it returns to its queue, holding its own share of the state.
      ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "~ReportingMgr",
                               "destroyed on its own worker thread; the worker is left to end alone");
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  ZYN_MON_LOG(DEBUG).put("Destroyed ReportingMgr");
}

bool ReportingMgr::Start(const std::string& source_id, EventLogger& event_logger, bool report_to_provider,
                         Reporters others) {
  ZYN_MON_LOG(INFO).put("ReportingMgr Started");
  try {
    std::lock_guard<std::mutex> lock(shared_->reporters_mutex);
    // With the flag off, a provider passed in is dropped, so a later call that turns the flag on
    // has to bring one again.
    if (report_to_provider && !shared_->provider_reporter) shared_->provider_reporter = std::move(others.provider);
    if (!shared_->syslog_reporter) shared_->syslog_reporter = std::make_shared<SyslogReporter>(event_logger);
    if (!shared_->snmp_reporter) shared_->snmp_reporter = std::move(others.snmp);
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "Start", e.what());
    return false;
  }
  (void)source_id;
  // Published after the pointers, so a reader that sees true also finds the provider, if one was
  // given. A failed call returns earlier and leaves the flag as it was; a later call with false
  // silences the provider but keeps its pointer.
  shared_->report_to_provider.store(report_to_provider, std::memory_order_release);
  return true;
}

void ReportingMgr::ReportEvent(const boost::uuids::uuid& entity_id, ConfigPtr config, bool status,
                               const std::string& feature_context, bool provider_only) {
  ZYN_MON_LOG(DEBUG).put("[%s] entityId: %s, status: %d, featureContext: %s", "ReportEvent",
                         boost::uuids::to_string(entity_id).c_str(), status ? 1 : 0, feature_context.c_str());
  try {
    auto event = std::make_shared<ReportedEvent>();
    event->entity_id = entity_id;
    event->config = std::move(config);
    event->status = status;
    event->feature_context = feature_context;
    auto entry = std::make_shared<WrappedEvent>();
    entry->provider_only = provider_only;
    entry->event = std::move(event);
    shared_->queue.Push(entry);
  } catch (const std::exception& e) {
    // A failure such as std::bad_alloc costs this report only; the caller gets neither an
    // exception nor a result.
    ZYN_MON_LOG(WARNING).put("ReportEvent failed: %s", e.what());
  }
}

bool ReportingMgr::RequestSourceSync() {
  if (!shared_->report_to_provider.load(std::memory_order_acquire)) return true;
  std::shared_ptr<ProviderReporterInterface> provider;
  {
    // The pointer is copied under the mutex and used after its release, so a slow synchronisation
    // does not hold up the worker, which takes the same mutex for each report.
    std::lock_guard<std::mutex> lock(shared_->reporters_mutex);
    provider = shared_->provider_reporter;
  }
  return provider ? provider->RequestSourceSync() : true;
}

pt::ptree ReportingMgr::StringToJson(std::string text) {
  pt::ptree tree;
  try {
    std::istringstream in(text);
    pt::read_json(in, tree);
    ZYN_MON_LOG(DEBUG).put("Successfully converted object string : %s to json", text.c_str());
    return tree;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Failed to convert object string: %s to JSON.Returning empty payload. Error: %s",
                             text.c_str(), e.what());
    // Bad JSON and "{}" look the same to the caller; SubstituteDpuId treats both as a context
    // without the member.
    return pt::ptree();
  }
}

const ReportQueue& ReportingMgr::queue() const { return shared_->queue; }

void ReportingMgr::SubstituteDpuId(std::string& context, const std::string& dpu_id) {
  pt::ptree tree = StringToJson(context);
  const auto member = tree.find("dpu_id");
  if (member == tree.not_found()) {
    ZYN_MON_LOG(WARNING).put("Failed to convert string featureContext %s to json, DPU_ID is not replaced",
                             context.c_str());
    return;
  }
  member->second.put_value(dpu_id);
  std::ostringstream out;
  // The tree keeps scalars as text, so numbers come back quoted: a member "n" of 5 is written as
  // "5". `context` is assigned only afterwards, so an exception from here leaves it whole.
  pt::write_json(out, tree, true);
  context = out.str();
}

namespace {

// Hands `event` to one reporter; what it throws is logged, not passed on.
void Deliver(Reporter& reporter, ReportedEventPtr& event) {
  try {
    // The result is not used: a reporter that returns false gets no second try.
    reporter.Report(event);
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "ReportingWorker", e.what());
  } catch (...) {
    ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "ReportingWorker", "unknown exception");
  }
}

}  // namespace

void ReportingMgr::ReportingWorker(const std::shared_ptr<Shared>& shared) {
  ZYN_MON_LOG(INFO).put("ReportingWorker started");
  while (WrappedEventPtr entry = shared->queue.Pop()) {
    ReportedEventPtr event = entry->event;
    std::shared_ptr<ProviderReporterInterface> provider;
    std::shared_ptr<Reporter> syslog;
    std::shared_ptr<Reporter> snmp;
    {
      std::lock_guard<std::mutex> lock(shared->reporters_mutex);
      // Fresh copies for each report keep a reporter alive during its call and let a later Start
      // take effect with the next report.
      if (shared->report_to_provider.load(std::memory_order_acquire)) provider = shared->provider_reporter;
      syslog = shared->syslog_reporter;
      snmp = shared->snmp_reporter;
    }
    // Without a provider there is no DPU id to write: the context stays.
    if (provider && event->feature_context.find("dpu_id") != std::string::npos) {
      try {
        // The event is changed in place before the first delivery, so the syslog and SNMP
        // reporters see the id too. If GetDpuId throws, the event still goes out with its old
        // context.
        SubstituteDpuId(event->feature_context, provider->GetDpuId());
      } catch (const std::exception& e) {
        ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "ReportingWorker", e.what());
      }
    }
    if (provider) Deliver(*provider, event);
    if (!entry->provider_only) {
      if (syslog) Deliver(*syslog, event);
      if (snmp) Deliver(*snmp, event);
    }
  }
  ZYN_MON_LOG(INFO).put("Reporting worker interrupted");
}

}  // namespace zyn::monitoring
