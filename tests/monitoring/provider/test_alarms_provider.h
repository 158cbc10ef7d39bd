// zyn::monitoring::testing::TestAlarmsProvider: an alarms provider of the
// tests' own (quorix.zyn.monitoring.MonitoringProviderService) on a PeerNode
// that announces the SmartNIC host uuid as its endpoint id, so the client's
// "zyn://<host uuid>" stubs reach it over the connection it keeps.
//
// It answers host data with the configured SmartNIC uuid and node id, or with
// a nil or absent node id, an error status or no answer at all (HostData
// modes); records every call it receives as one line of text per kind
// ("hostdata", "subscribe", "msg", "report", "sync"); pushes requests to
// every open subscription; ends the subscriptions or drops every connection
// on demand.
//
// Record lines:
//   hostdata <client id> <management address or ->
//   subscribe <source id> <client id>
//   msg <response type> <correlation id> <source id> <done 0|1|-> <raised 0|1|-> <context>
//   report <source id> <sn uuid> <feature id> <event type id> <entity> <status 0|1> <context>
//   sync <source id>
// A context's line breaks are written as blanks.
//
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "quorix/zyn/monitoring/monitoring.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::monitoring::testing {

class TestAlarmsProvider {
 public:
  enum class HostData { OK, NIL_NODE, NO_NODE, FAIL, HANG };

  struct Options {
    std::string listen = "tcp://127.0.0.1:0";
    std::string host_uuid;  // announced as this end's endpoint id
    std::string sn_uuid;    // the DPU id answered in the host data
    std::string node_id;
    // False: records are only counted (benchmarks); Records stays empty.
    bool keep_lines = true;
  };

  explicit TestAlarmsProvider(Options options);
  ~TestAlarmsProvider();

  TestAlarmsProvider(const TestAlarmsProvider&) = delete;
  TestAlarmsProvider& operator=(const TestAlarmsProvider&) = delete;

  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

  void SetHostData(HostData mode);
  // Sends `request` on every open subscription; how many got it.
  size_t Push(const quorix::zyn::monitoring::MonitoringSubClientRequestMsg& request);
  // Ends every open subscription with a success status; how many.
  size_t EndSubscriptions();
  void DropConnections();
  size_t connection_count();

  // The records of `kind` once there are `count` (false after `timeout`).
  bool WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> Records(const std::string& kind);
  size_t Count(const std::string& kind);

  class Service;

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<zyn::rpc::peer::PeerNode> node_;
  zyn::net::Endpoint endpoint_;
};

}  // namespace zyn::monitoring::testing
