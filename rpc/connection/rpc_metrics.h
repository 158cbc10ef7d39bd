// zyn::rpc::RpcMetrics: the statistics an RPC provider publishes about its
// connections under "/zyn/rpc/connection" in its loop's metric registry.
//
// Two things are measured: the round-trip times the connections' pings report
// ("rtt", microseconds) and the traffic of the connections' egress queues
// ("queue" with "size", "ingress", "egress" and "duration"). Queue values are
// kept untagged for all connections together, per stream priority
// ("priority=low|normal|high|pelorin") and, with `enable_per_endpoint`, per
// peer ("ep=<peer URI>"); round-trip times untagged and, with the flag, per
// peer.
//
// One RpcMetrics exists per provider and is shared with its transport and
// connections. Each connection asks RpcConnectionMetrics::Get once for a
// ConnectionMetrics of its peer, installs its four per-priority hooks in its
// egress queue and reports round-trip times to it. The registry holds the
// values: every ConnectionMetrics of the same provider, and of the same peer,
// updates the same counters. The totals stay for good; a peer's instances
// ("ep=...") live while a connection to that peer does, and are taken out of
// the registry when its last connection's metrics go (a server sees a new
// peer, port included, with every client connection). A ConnectionMetrics
// must outlive the queue its hooks sit in.
//
// Constructors that make metrics throw std::runtime_error, after logging
// "errorCode:MXLIB200", when a key already holds a value of another kind.
// Construction and Get run on the provider's loop; the hooks and report_rtt
// take only the counters' spin locks and may run on any thread (the egress
// queue calls its hooks under its own mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/metrics/historical_latency_counter.h"
#include "platform/metrics/latency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_registry.h"
#include "platform/metrics/tags.h"
#include "platform/net/endpoint.h"
#include "rpc/connection/queue_metrics.h"
#include "rpc/connection/queue_metrics_impl.h"
#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

// The four queue counters of one tag set under a "queue" key.
class ConnectionQueueStatsMetrics : public queue::detail::QueueMetricsT<metrics::LatencyCounterT> {
 public:
  using QueueMetricsT::QueueMetricsT;
};

// The hook of one egress sub-queue of one connection: every event goes to the
// all-connections statistics, to those of its priority and, when there are
// any, to those of the connection's peer.
class ConnectionQueueMetrics : public queue::QueueMetrics {
 public:
  // `queue_key` is the "queue" key; `total` and `endpoint` must outlive this.
  ConnectionQueueMetrics(metrics::MetricKey& queue_key, RpcStreamPriority priority, ConnectionQueueStatsMetrics& total,
                         ConnectionQueueStatsMetrics* endpoint);

  ConnectionQueueMetrics(const ConnectionQueueMetrics&) = delete;
  ConnectionQueueMetrics& operator=(const ConnectionQueueMetrics&) = delete;

  void enqueue() override;
  void dequeue(int64_t latency_ns) override;
  void reset(uint64_t count) override;

  // The statistics of this hook's priority.
  const ConnectionQueueStatsMetrics& priority_stats() const { return priority_; }

 private:
  ConnectionQueueStatsMetrics priority_;
  ConnectionQueueStatsMetrics& total_;
  ConnectionQueueStatsMetrics* endpoint_;
};

// One hook per stream priority, built in the order 32, 64, 96, 127.
class ConnectionQueueMetricsPrioritySet {
 public:
  ConnectionQueueMetricsPrioritySet(metrics::MetricKey& queue_key, ConnectionQueueStatsMetrics& total,
                                    ConnectionQueueStatsMetrics* endpoint);

  // Throws std::out_of_range "Invalid RpcStreamPriority %i" for a value other
  // than 32, 64, 96 or 127.
  ConnectionQueueMetrics& operator[](RpcStreamPriority priority);

 private:
  ConnectionQueueMetrics low_;
  ConnectionQueueMetrics normal_;
  ConnectionQueueMetrics high_;
  ConnectionQueueMetrics pelorin_;
};

// The round-trip time counter "rtt" of one tag set.
class ConnectionAggregateMetrics {
 public:
  ConnectionAggregateMetrics(metrics::MetricKey& key, const metrics::tags& instance_tags);

  void report_rtt(std::chrono::microseconds rtt);

  const metrics::Metric<metrics::HistoricalLatencyCounterT>& rtt() const { return rtt_; }

 private:
  metrics::Metric<metrics::HistoricalLatencyCounterT> rtt_;
};

// The untagged round-trip time and queue statistics of all connections.
class ConnectionTotalMetrics : public ConnectionAggregateMetrics {
 public:
  explicit ConnectionTotalMetrics(metrics::MetricKey& key);

  ConnectionQueueStatsMetrics& queue() { return queue_; }

 private:
  ConnectionQueueStatsMetrics queue_;
};

// The round-trip time and queue statistics of the connections to one peer,
// tagged "ep" with the peer's URI.
class ConnectionEndpointMetrics : public ConnectionAggregateMetrics {
 public:
  ConnectionEndpointMetrics(metrics::MetricKey& key, const net::Endpoint& peer);

  ConnectionQueueStatsMetrics& queue() { return queue_; }

  // The "ep" tag text of the instances.
  const std::string& tag_text() const { return tag_text_; }

 private:
  std::string tag_text_;
  ConnectionQueueStatsMetrics queue_;
};

// The metrics of one connection.
class ConnectionMetrics {
 public:
  // `endpoint` is null when per-endpoint metrics are off.
  ConnectionMetrics(metrics::MetricKey& key, std::shared_ptr<ConnectionTotalMetrics> total,
                    std::shared_ptr<ConnectionEndpointMetrics> endpoint);

  ConnectionMetrics(const ConnectionMetrics&) = delete;
  ConnectionMetrics& operator=(const ConnectionMetrics&) = delete;

  // To the total and, when there is one, the peer's counter.
  void report_rtt(std::chrono::microseconds rtt);

  // The egress sub-queue hook of `priority`; throws std::out_of_range
  // "Invalid RpcStreamPriority %i" for a value other than 32, 64, 96 or 127.
  queue::QueueMetrics* GetStreamQueueMetrics(RpcStreamPriority priority);

  const std::shared_ptr<ConnectionEndpointMetrics>& endpoint() const { return endpoint_; }

 private:
  // The hooks point into the total and endpoint objects, so those come first.
  std::shared_ptr<ConnectionTotalMetrics> total_;
  std::shared_ptr<ConnectionEndpointMetrics> endpoint_;
  ConnectionQueueMetricsPrioritySet queues_;
};

// The "/zyn/rpc/connection" key and the one total of a provider.
class RpcConnectionMetrics {
 public:
  struct Options {
    bool enable_per_endpoint = false;
  };

  RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options);

  // New metrics for a connection to `peer`; the counters behind them are
  // shared with every other connection (to that peer). Safe from any thread.
  std::shared_ptr<ConnectionMetrics> Get(const net::Endpoint& peer);

  const Options& options() const { return options_; }

 private:
  // The per-peer statistics in use, by peer URI. An entry's deleter removes
  // the peer's instances from the registry unless a newer entry took its
  // place; the table is shared with the deleters, which may run after this
  // object is gone.
  struct EndpointTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<ConnectionEndpointMetrics>> live;
  };

  std::shared_ptr<ConnectionEndpointMetrics> GetEndpoint(const net::Endpoint& peer);

  const Options options_;
  metrics::MetricKeyPtr key_;
  std::shared_ptr<ConnectionTotalMetrics> total_;
  std::shared_ptr<EndpointTable> endpoints_ = std::make_shared<EndpointTable>();
};

class RpcMetrics {
 public:
  struct Options {
    bool enable_per_endpoint = false;
  };

  RpcMetrics(metrics::MetricRegistry& registry, const Options& options);
  ~RpcMetrics();

  RpcMetrics(const RpcMetrics&) = delete;
  RpcMetrics& operator=(const RpcMetrics&) = delete;

  RpcConnectionMetrics& connection_metrics() { return connection_metrics_; }
  const Options& options() const { return options_; }
  metrics::MetricRegistry& registry() const { return registry_; }

 private:
  const Options options_;
  metrics::MetricRegistry& registry_;
  RpcConnectionMetrics connection_metrics_;
};

}  // namespace zyn::rpc
