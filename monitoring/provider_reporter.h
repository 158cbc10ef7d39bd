// zyn::monitoring::ProviderReporter: the reporter towards the node's alarms
// provider. It owns the event source's AlarmsProviderCommunicator (which
// keeps the link, alarms_provider_communicator.h) and turns every raise or
// clear the reporting worker hands it into one event report; it carries the
// source's synchronisation request and the DPU id the provider reported.
//
// Made once per event source, on managed nodes only, by the source's first
// successful Start, and destroyed with the source after its loop stopped.
// Report and GetDpuId run on the reporting worker, RequestSourceSync on the
// client's thread; the communicator serialises them.
#pragma once

#include <string>

#include "monitoring/alarms_provider_communicator.h"
#include "monitoring/reported_event.h"

namespace zyn::monitoring {

class ProviderReporter : public ProviderReporterInterface {
 public:
  ProviderReporter(EventSource& event_source, AsioZynProvider& provider, std::string source_id,
                   AlarmsProviderCommunicator::Options options = AlarmsProviderCommunicator::Options());
  ~ProviderReporter() override;

  // True when the report went to the provider; false when it was kept for
  // later (no DPU id or stub yet) or dropped (no SmartNIC identity).
  bool Report(ReportedEventPtr& event) override;
  bool RequestSourceSync() override;
  std::string GetDpuId() override;

  AlarmsProviderCommunicator& communicator() { return communicator_; }

 private:
  AlarmsProviderCommunicator communicator_;
};

}  // namespace zyn::monitoring
