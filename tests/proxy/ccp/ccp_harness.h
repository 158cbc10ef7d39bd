// zyn::ZynProxy::testing::CcpHarness: the daemon between two test
// controllers and the configuration database, each a process of its own:
// `zyn_test_controller` A and B (plain TCP on ephemeral ports), the
// `zyn-cavedb-server` with its fault switches on stdin, and zyn-proxy under
// a root of its own whose controller-info file lists both controllers and
// whose proxy file points at that database. The CCP-session records are
// read back with SessionReader (session_reader.h).
//
// One thread uses a harness at a time.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/ccp/session_reader.h"
#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::ZynProxy::testing {

inline constexpr const char* kNodeUuid = "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50";
inline constexpr const char* kUuidA = "a0000000-0000-4000-8000-00000000000a";
inline constexpr const char* kUuidB = "b0000000-0000-4000-8000-00000000000b";
inline constexpr const char* kUuidC = "c0000000-0000-4000-8000-00000000000c";

using zyn::proxy::testing::EnterOwnNetworkNamespace;

// Builds the text forms of the messages the loops of a test process print,
// once on the calling thread: the protobuf library sets up a file's
// descriptors lazily, and ThreadSanitizer does not see the library's own
// ordering when two loops do it first at once.
inline void PrepareMessageTexts() {
  quorix::zyn::rpc::SettingsMsg().ShortDebugString();
  quorix::zyn::cavedb::CcpSessionMsg().ShortDebugString();
  quorix::zyn::UuidMsg().ShortDebugString();
}

// One test controller process.
class TestController {
 public:
  // `extra`: further options of the program.
  TestController(std::string uuid, const std::string& listen = "tcp://127.0.0.1:0",
                 const std::vector<std::string>& extra = {})
      : uuid_(std::move(uuid)), process_(Arguments(uuid_, listen, extra)) {
    auto line = process_.WaitFor("listening ");
    if (!line) throw std::runtime_error("test controller " + uuid_ + " did not start");
    endpoint_ = zyn::net::Endpoint(line->substr(10));
  }
  // Runs one command; false unless the controller answered "ok".
  bool Command(const std::string& line) {
    if (!process_.Send(line)) return false;
    auto answer = process_.WaitFor("ok");
    return answer && *answer == "ok";
  }
  // Waits for a recorded line that starts with `prefix`.
  std::optional<std::string> WaitFor(const std::string& prefix) { return process_.WaitFor(prefix); }
  const std::string& uuid() const { return uuid_; }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }
  rpc::peer::PeerProcess& process() { return process_; }

 private:
  static std::vector<std::string> Arguments(const std::string& uuid, const std::string& listen,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv{ZYN_TEST_CONTROLLER_PATH, "--uuid", uuid, "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string uuid_;
  rpc::peer::PeerProcess process_;
  zyn::net::Endpoint endpoint_;
};

// The configuration database server process.
class Database {
 public:
  explicit Database(const std::string& listen = "tcp://127.0.0.1:0")
      : process_({ZYN_CAVEDB_SERVER_PATH, "--listen", listen, "--control-stdin"}) {
    auto line = process_.WaitFor("listening ");
    if (!line) throw std::runtime_error("zyn-cavedb-server did not start");
    endpoint_ = zyn::net::Endpoint(line->substr(10));
  }
  bool Command(const std::string& line) {
    if (!process_.Send(line)) return false;
    auto answer = process_.WaitFor("ok");
    return answer && *answer == "ok";
  }
  // The requests `method` received; -1 when the server gave no count.
  int Count(const std::string& method) {
    if (!process_.Send("count " + method)) return -1;
    auto answer = process_.WaitFor("count ");
    if (!answer) return -1;
    return std::stoi(answer->substr(answer->rfind(' ') + 1));
  }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

 private:
  rpc::peer::PeerProcess process_;
  zyn::net::Endpoint endpoint_;
};

inline std::string ControllerEntry(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  return "<c><uuid>" + uuid + "</uuid><server>" + endpoint.host() + "</server><port>" +
         std::to_string(endpoint.port()) + "</port></c>";
}

inline std::string ControllerInfo(const std::vector<std::string>& entries, const std::string& tn_uuid = kNodeUuid) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><connectionList>";
  for (const auto& entry : entries) text += entry;
  return text + "</connectionList><transportNode><UUID>" + tn_uuid +
         "</UUID></transportNode><maintenanceMode>false</maintenanceMode></config>";
}

// A root for the daemon: its query endpoint a unix socket inside it, the
// database at `database`, the acknowledgement time-outs as given, and an
// events catalogue whose controller alarm thresholds are `down` and
// `down_for_long` seconds.
class CcpRoot : public zyn::proxy::testing::ProxyRoot {
 public:
  struct Timeouts {
    int start_ack = 60;
    int stop_ack = 10;
    int prepare_stub_ack = 30;
  };
  CcpRoot(const zyn::net::Endpoint& database, const Timeouts& timeouts, int down = 180, int down_for_long = 900) {
    EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                    "<rpcCliListeningEndpoint>unix://" + path() + "/query.sock</rpcCliListeningEndpoint>");
    EditProxyConfig("<cavedb>tcp://127.0.0.1:2480</cavedb>", "<cavedb>" + database.uri() + "</cavedb>");
    EditProxyConfig("<connectTimeout>10</connectTimeout>",
                    "<connectTimeout>10</connectTimeout><vmhStartAckTimeout>" + std::to_string(timeouts.start_ack) +
                        "</vmhStartAckTimeout><vmhStopAckTimeout>" + std::to_string(timeouts.stop_ack) +
                        "</vmhStopAckTimeout><vmhPreparestubAckTimeout>" + std::to_string(timeouts.prepare_stub_ack) +
                        "</vmhPreparestubAckTimeout>");
    WriteCatalogue(down, down_for_long);
  }
  void WriteControllerInfo(const std::string& text) const { Write("etc/quorix/zyn/controller-info.xml", text); }
  // The node type the issue file names.
  void SetNodeType(const std::string& type) const {
    std::string issue = Read("etc/zyn_issue");
    const size_t at = issue.find("node-type: ");
    if (at == std::string::npos) throw std::runtime_error("issue file has no node type");
    issue.replace(at, issue.find('\n', at) - at, "node-type: " + type);
    Write("etc/zyn_issue", issue);
  }

 private:
  void WriteCatalogue(int down, int down_for_long) const {
    std::ifstream in(ZYN_EVENTS_CATALOGUE);
    std::stringstream text;
    text << in.rdbuf();
    std::string catalogue = text.str();
    SetThreshold(catalogue, "\"ccp_connection_down\"", down);
    SetThreshold(catalogue, "\"ccp_connection_down_for_long\"", down_for_long);
    Write("opt/quorix/zyn-monitoring/python/zyn_monitoring/events.json", catalogue);
  }
  // Replaces the value of the first "threshold" member after `entry`.
  static void SetThreshold(std::string& catalogue, const std::string& entry, int seconds) {
    const size_t at = catalogue.find(entry);
    const size_t key = catalogue.find("\"threshold\"", at);
    if (at == std::string::npos || key == std::string::npos) throw std::runtime_error("catalogue has no " + entry);
    const size_t value = catalogue.find_first_of("0123456789", key);
    const size_t end = catalogue.find_first_not_of("0123456789", value);
    catalogue.replace(value, end - value, std::to_string(seconds));
  }
};

// The line of the daemon's log that shows the handshake client of `uuid`
// entering `state`.
inline std::string EnteredState(const std::string& uuid, const std::string& state) {
  return "VersionMastershipHandshakeClientV2[" + uuid + " " + state + "]";
}

}  // namespace zyn::ZynProxy::testing
