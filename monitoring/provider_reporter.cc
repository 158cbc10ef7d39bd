/*
 * Passes reports, synchronisation requests and DPU id queries straight to the communicator it
 * owns, adding only log lines.
 */
#include "monitoring/provider_reporter.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"

namespace zyn::monitoring {

ProviderReporter::ProviderReporter(EventSource& event_source, AsioZynProvider& provider, std::string source_id,
                                   AlarmsProviderCommunicator::Options options)
    : communicator_(event_source, provider, std::move(source_id), std::move(options)) {
  ZYN_MON_LOG(INFO).put("ProviderReporter created");
}

ProviderReporter::~ProviderReporter() { ZYN_MON_LOG(INFO).put("ProviderReporter destroyed"); }

bool ProviderReporter::Report(ReportedEventPtr& event) {
  // The level is checked first so that the uuid is not turned into text for each report when debug
  // logging is off.
  if (Logger::Enabled(library_log_level, DEBUG)) {
    ZYN_MON_LOG(DEBUG).put("ProviderReporter: Report called for entityId: %s",
                           boost::uuids::to_string(event->entity_id).c_str());
  }
  // The event goes on by reference, so the communicator works on the caller's own pointer.
  return communicator_.SendEventReport(event);
}

bool ProviderReporter::RequestSourceSync() { return communicator_.RequestSourceSync(); }

std::string ProviderReporter::GetDpuId() { return communicator_.GetDpuId(); }

}  // namespace zyn::monitoring
