// zyn::monitoring::AlarmsProviderCommunicator: one event source's client of
// the node's alarms provider (quorix.zyn.monitoring.MonitoringProviderService,
// "tcp://127.0.0.1:4999" unless the options say otherwise).
//
// On a node whose SmartNIC facts (NicAid) give a SmartNIC uuid and a host
// uuid, construction starts a kept connection to the provider (gateway for
// endpoint ids and service names), and from each connection-up on: a stub at
// "zyn://<host uuid>", the host data (the DPU id and the node id), the
// subscription, on which the provider's requests (full synchronisation, the
// status of one instance, a node-id notice) are served. A failed host-data
// call and an ended subscription are retried with back-off while the stub
// lives; a stream-down drops the stub and, while connected, makes a new one.
// Elsewhere the communicator stays idle for good and every report is dropped.
//
// Reports that cannot go out now (no DPU id, no stub, or a call that failed)
// are kept as the latest state of their instance, one entry per (feature,
// event type, entity), and sent again once a subscription is open, before a
// full synchronisation answers done; a newer report replaces an older one, so
// the provider never sees a stale state after a newer one.
//
// Threads: after construction everything runs on the event source's loop
// (connection events, stub results, timers, observers), except
// SendEventReport and GetDpuId (the reporting worker) and RequestSourceSync
// (the client's thread). `mutex_` of the shared state guards the stub, the
// DPU id, the undelivered reports and the pending sync request; calls are
// issued under it, which is safe because completions are posted to the loop.
// Callbacks and observers hold the state weakly, so nothing they run touches
// a communicator that is gone. Destruction stops the link on the loop (or
// inline when the loop does not run) and must not race the other calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "monitoring/reported_event.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::monitoring {

class EventSource;

// Where the alarms provider is and how long the client waits to ask again.
struct AlarmsProviderOptions {
  // The provider's network endpoint.
  std::string endpoint = "tcp://127.0.0.1:4999";
  // Delay before host data is asked again after an answer without node id.
  int64_t regain_delay_ms = 15000;
  // How long the destructor waits for the event source's loop to end the
  // link before it goes on without (and says so).
  std::chrono::milliseconds stop_deadline{20000};
};

class AlarmsProviderCommunicator {
 public:
  using Options = AlarmsProviderOptions;

  AlarmsProviderCommunicator(EventSource& event_source, AsioZynProvider& provider, std::string source_id,
                             Options options = Options());
  ~AlarmsProviderCommunicator();

  AlarmsProviderCommunicator(const AlarmsProviderCommunicator&) = delete;
  AlarmsProviderCommunicator& operator=(const AlarmsProviderCommunicator&) = delete;

  // Sends one raise or clear. False when it could not go out now (it is then
  // kept for later as described above) or on an error.
  bool SendEventReport(const ReportedEventPtr& event);
  // Asks the provider for a full synchronisation of this source. Without a
  // stub the request is remembered and sent once a subscription is open;
  // true then too. False only on an error.
  bool RequestSourceSync();
  // The DPU id from the provider's host data; empty until it has answered.
  std::string GetDpuId();

  // The source id the provider sees ("<source id>@<SmartNIC uuid>" on a
  // SmartNIC node).
  const std::string& GetSourceId() const;
  // False on a node without SmartNIC identity.
  bool active() const;
  // Reports kept for a later send; for tests and benchmarks.
  std::size_t undelivered_count();

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zyn::monitoring
