// zyn::monitoring::ReportingMgr: the reports of one event source and the
// worker thread that delivers them.
//
// ReportEvent queues a report and returns at once; the worker, started by the
// constructor, takes the reports in queue order and hands each to the
// alarms-provider reporter (when the node is managed), then, unless the
// report is for the provider only, to the syslog reporter and the SNMP
// reporter. Before that it writes the provider's DPU id into a context whose
// top-level member "dpu_id" asks for it.
//
// A reporter that throws is logged and the worker goes on with the next
// reporter and report; the queue is bounded as ReportQueue describes.
// Destruction delivers every report queued before it, then ends the worker.
//
// Threads: ReportEvent from any thread (event types call it under their
// lock; it takes only the queue's lock). Start and RequestSourceSync on the
// event source's threads. The reporters are called on the worker only, one
// report at a time, without any lock of this class held.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/event_logger.h"
#include "monitoring/report_queue.h"
#include "monitoring/reported_event.h"

namespace zyn::monitoring {

class ReportingMgr {
 public:
  // The reporters that the event source builds beside the syslog reporter;
  // either may be empty (no provider on an unmanaged node, no SNMP).
  struct Reporters {
    std::shared_ptr<ProviderReporterInterface> provider;
    std::shared_ptr<Reporter> snmp;
  };

  explicit ReportingMgr(std::size_t queue_capacity = ReportQueue::kDefaultCapacity);
  ~ReportingMgr();

  ReportingMgr(const ReportingMgr&) = delete;
  ReportingMgr& operator=(const ReportingMgr&) = delete;

  // Sets whether reports go to the alarms provider and, on the first call
  // that has them, installs the reporters: the syslog reporter around
  // `event_logger` (which must outlive this manager) and `others`. A later
  // call (a retried start) keeps the reporters installed. False, with a
  // warning, when a reporter cannot be made.
  bool Start(const std::string& source_id, EventLogger& event_logger, bool report_to_provider,
             Reporters others = Reporters());

  // Queues one report: raise (`status` true) or clear of `entity_id`.
  void ReportEvent(const boost::uuids::uuid& entity_id, ConfigPtr config, bool status,
                   const std::string& feature_context, bool provider_only);

  // The provider's full synchronisation; true without asking anything when
  // reports do not go to the provider.
  bool RequestSourceSync();

  // `text` parsed as JSON, or an empty tree (with a warning).
  static boost::property_tree::ptree StringToJson(std::string text);

  // Writes `dpu_id` into the top-level "dpu_id" member of the JSON object
  // `context`, re-written in the indented form; with a warning, leaves a
  // context without that member (or not JSON) as it is.
  static void SubstituteDpuId(std::string& context, const std::string& dpu_id);

  // The reports waiting; for tests and benchmarks.
  const ReportQueue& queue() const;

 private:
  struct Shared;
  static void ReportingWorker(const std::shared_ptr<Shared>& shared);

  // Shared with the worker, so a worker that outlives the manager (the
  // manager destroyed from inside a reporter) touches nothing freed.
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace zyn::monitoring
