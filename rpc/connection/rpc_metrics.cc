/*
 * Fans each queue event and round-trip time of a connection out to shared counters: the totals,
 * the stream priority's queue counters and, when enabled, the peer's. RpcConnectionMetrics::Get
 * builds a new ConnectionMetrics per call on top of one total object and, with the flag set, a
 * peer object found or made in a mutex-guarded table of weak pointers. The queue hooks hold plain
 * references into those two objects, which ConnectionMetrics keeps alive through shared pointers.
 * When the last holder of a peer object lets go, its deleter takes the peer's instances out of the
 * registry unless a successor already sits in the table.
 */
#include "rpc/connection/rpc_metrics.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr const char* kConnectionKey = "/zyn/rpc/connection";

}  // namespace

// Only priority_ belongs to this hook. The total is kept by reference and the endpoint by raw
// pointer, null when per-peer statistics are off, which is why the event methods test it.
ConnectionQueueMetrics::ConnectionQueueMetrics(metrics::MetricKey& queue_key, RpcStreamPriority priority,
                                               ConnectionQueueStatsMetrics& total,
                                               ConnectionQueueStatsMetrics* endpoint)
    : priority_(queue_key, metrics::tags{{"priority", RpcStreamPriorityToCStr(priority)}}),
      total_(total),
      endpoint_(endpoint) {}

void ConnectionQueueMetrics::enqueue() {
  total_.enqueue();
  priority_.enqueue();
  if (endpoint_ != nullptr) endpoint_->enqueue();
}

void ConnectionQueueMetrics::dequeue(int64_t latency_ns) {
  total_.dequeue(latency_ns);
  priority_.dequeue(latency_ns);
  if (endpoint_ != nullptr) endpoint_->dequeue(latency_ns);
}

void ConnectionQueueMetrics::reset(uint64_t count) {
  total_.reset(count);
  priority_.reset(count);
  if (endpoint_ != nullptr) endpoint_->reset(count);
}

ConnectionQueueMetricsPrioritySet::ConnectionQueueMetricsPrioritySet(metrics::MetricKey& queue_key,
                                                                     ConnectionQueueStatsMetrics& total,
                                                                     ConnectionQueueStatsMetrics* endpoint)
    : low_(queue_key, RPC_STREAM_PRIORITY_LOW, total, endpoint),
      normal_(queue_key, RPC_STREAM_PRIORITY_NORMAL, total, endpoint),
      high_(queue_key, RPC_STREAM_PRIORITY_HIGH, total, endpoint),
      pelorin_(queue_key, RPC_STREAM_PRIORITY_PELORIN, total, endpoint) {}

ConnectionQueueMetrics& ConnectionQueueMetricsPrioritySet::operator[](RpcStreamPriority priority) {
  // There is no default case, so a number cast to the enum that matches no enumerator falls out of
  // the switch: 33 throws "Invalid RpcStreamPriority 33" instead of being counted under some other
  // priority.
  switch (priority) {
    case RPC_STREAM_PRIORITY_LOW:
      return low_;
    case RPC_STREAM_PRIORITY_NORMAL:
      return normal_;
    case RPC_STREAM_PRIORITY_HIGH:
      return high_;
    case RPC_STREAM_PRIORITY_PELORIN:
      return pelorin_;
  }
  throw std::out_of_range("Invalid RpcStreamPriority " + std::to_string(static_cast<int>(priority)));
}

ConnectionAggregateMetrics::ConnectionAggregateMetrics(metrics::MetricKey& key, const metrics::tags& instance_tags)
    : rtt_(key, "rtt", instance_tags) {}

void ConnectionAggregateMetrics::report_rtt(std::chrono::microseconds rtt) {
  // The counter takes an unsigned value, so the duration must not be negative: -1 would be
  // converted to 18446744073709551615.
  rtt_->update(static_cast<uint64_t>(rtt.count()));
}

ConnectionTotalMetrics::ConnectionTotalMetrics(metrics::MetricKey& key)
    : ConnectionAggregateMetrics(key, metrics::tags()), queue_(*key.key("queue"), metrics::tags()) {}

// The same "ep" tag set goes to the round-trip counter, the queue counters and tag_text_. They
// must stay equal, because the deleter in GetEndpoint names the instances to remove by tag_text_
// alone.
ConnectionEndpointMetrics::ConnectionEndpointMetrics(metrics::MetricKey& key, const net::Endpoint& peer)
    : ConnectionAggregateMetrics(key, metrics::tags{{"ep", peer.uri()}}),
      tag_text_(metrics::tags{{"ep", peer.uri()}}.to_string()),
      queue_(*key.key("queue"), metrics::tags{{"ep", peer.uri()}}) {}

// The queues are built from the members total_ and endpoint_, as the parameters have been moved
// from by then. `total` must not be null, since it is dereferenced here and in report_rtt.
ConnectionMetrics::ConnectionMetrics(metrics::MetricKey& key, std::shared_ptr<ConnectionTotalMetrics> total,
                                     std::shared_ptr<ConnectionEndpointMetrics> endpoint)
    : total_(std::move(total)),
      endpoint_(std::move(endpoint)),
      queues_(*key.key("queue"), total_->queue(), endpoint_ ? &endpoint_->queue() : nullptr) {}

void ConnectionMetrics::report_rtt(std::chrono::microseconds rtt) {
  total_->report_rtt(rtt);
  if (endpoint_) endpoint_->report_rtt(rtt);
}

queue::QueueMetrics* ConnectionMetrics::GetStreamQueueMetrics(RpcStreamPriority priority) { return &queues_[priority]; }

// key_ has to be initialized before total_, which is built from it; the order of the members in
// the class ensures this.
RpcConnectionMetrics::RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options_(options), key_(registry.key(kConnectionKey)), total_(std::make_shared<ConnectionTotalMetrics>(*key_)) {}

// Two calls for one peer return two ConnectionMetrics objects that share one endpoint object while
// either lives. With per-endpoint metrics off, the table and its mutex are not touched.
std::shared_ptr<ConnectionMetrics> RpcConnectionMetrics::Get(const net::Endpoint& peer) {
  std::shared_ptr<ConnectionEndpointMetrics> endpoint;
  if (options_.enable_per_endpoint) endpoint = GetEndpoint(peer);
  return std::make_shared<ConnectionMetrics>(*key_, total_, std::move(endpoint));
}

std::shared_ptr<ConnectionEndpointMetrics> RpcConnectionMetrics::GetEndpoint(const net::Endpoint& peer) {
  const std::string uri = peer.uri();
  std::lock_guard<std::mutex> lock(endpoints_->mutex);
  // Creates an empty slot when the peer is new. The reference stays valid through later insertions
  // into the map, and the lock is held until the slot is filled or erased.
  std::weak_ptr<ConnectionEndpointMetrics>& slot = endpoints_->live[uri];
  if (std::shared_ptr<ConnectionEndpointMetrics> existing = slot.lock()) return existing;
  std::unique_ptr<ConnectionEndpointMetrics> made;
  try {
    made = std::make_unique<ConnectionEndpointMetrics>(*key_, peer);
  } catch (...) {
    // The slot was created or found expired above, so a failed construction erases it rather than
    // leave an entry with no object behind it.
    endpoints_->live.erase(uri);
    throw;
  }
  metrics::MetricKeyPtr key = key_;
  std::shared_ptr<ConnectionEndpointMetrics> shared(made.release(),
                                                    [table = endpoints_, key, uri](ConnectionEndpointMetrics* gone) {
                                                      {
                                                        // The check and the removal share one lock with
                                                        // GetEndpoint. Otherwise a new object for the same
                                                        // peer could register its instances between the two
                                                        // steps and lose them at once.
                                                        std::lock_guard<std::mutex> table_lock(table->mutex);
                                                        const auto entry = table->live.find(uri);
                                                        // A live entry is a newer object for the same peer that shares
                                                        // the instances; it removes them when it goes.
                                                        if (entry != table->live.end() && entry->second.expired()) {
                                                          table->live.erase(entry);
                                                          key->RemoveInstances(gone->tag_text());
                                                        }
                                                      }
                                                      // Deleted only after RemoveInstances has read its
                                                      // tag text, and outside the table lock.
                                                      delete gone;
                                                    });
  slot = shared;
  return shared;
}

RpcMetrics::RpcMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options_(options),
      registry_(registry),
      connection_metrics_(registry, RpcConnectionMetrics::Options{options.enable_per_endpoint}) {
  ZYN_RPC_LOG(zyn::TRACE).put("RpcMetrics: created");
}

RpcMetrics::~RpcMetrics() { ZYN_RPC_LOG(zyn::TRACE).put("RpcMetrics: destroying"); }

}  // namespace zyn::rpc
