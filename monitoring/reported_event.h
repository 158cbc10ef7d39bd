// One raise or clear of one entity (ReportedEvent), its queue entry
// (WrappedEvent), and the reporters that deliver it (Reporter, and the
// alarms-provider reporter's interface).
//
// A ReportedEvent is built by an event type, queued, and then read and
// possibly rewritten (its feature context) only by the reporting worker, one
// reporter at a time; it needs no lock.
#pragma once

#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"

namespace zyn::monitoring {

struct ReportedEvent {
  boost::uuids::uuid entity_id{};
  ConfigPtr config;             // the event type's settings when the report was made
  bool status = false;          // true: raised; false: cleared
  std::string feature_context;  // JSON object text describing the entity, or empty
};

using ReportedEventPtr = std::shared_ptr<ReportedEvent>;

struct WrappedEvent {
  bool provider_only = false;  // for the alarms-provider reporter alone
  ReportedEventPtr event;
};

using WrappedEventPtr = std::shared_ptr<WrappedEvent>;

// One way out for reports. Called on the reporting worker only, one report
// at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Delivers one report; what true means is each reporter's own (the worker
  // does not use it). May throw; the worker logs it and goes on.
  virtual bool Report(ReportedEventPtr& event) = 0;
};

// The reporter towards the node's alarms provider, which also knows the DPU
// id that the worker writes into contexts that ask for it.
class ProviderReporterInterface : public Reporter {
 public:
  // The DPU id learned from the provider; may be empty. Worker thread.
  virtual std::string GetDpuId() = 0;
  // Asks the provider for a full synchronisation; false when the request
  // could not be sent. Caller's thread.
  virtual bool RequestSourceSync() = 0;
};

}  // namespace zyn::monitoring
