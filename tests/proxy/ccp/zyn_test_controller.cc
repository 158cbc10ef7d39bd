// zyn_test_controller: a controller of the central control plane as the
// node's proxy sees it, for the daemon's tests and the handover benchmark.
//
//   zyn_test_controller --uuid UUID [--listen URI] [--cert F --key F --ca F]
//                       [--first-generation on|off] [--connect URI]
//                       [--endpoint-id ID]
//
// Serves quorix.zyn.handshake.VersionMastershipHandshakeV2, the agent-status
// reports (quorix.zyn.daemon.AgentStatusMonitor) and (unless
// "--first-generation off") the first-generation
// quorix.zyn.handshake.VersionMastershipHandshake on URI (default
// "tcp://127.0.0.1:0"; "ssl://..." with the certificate options), announces
// UUID (or ID) as its endpoint id, and prints "listening <uri>" once it
// serves.
// With --connect it also connects out to URI (a node in listening mode) and
// prints "connected" or "connect failed <reason>".
// Every request is recorded on stdout as one line: "recv version <tn>",
// "recv master <tn>" (first generation: "recv v1 version <tn>", "recv v1
// master <tn>"), "recv datasync <TYPE> <tn>", "recv report <the
// agent-status report on one line>", "stream open",
// "stream end <status>", and "connection up" / "connection down". Commands
// on stdin, one a line, each answered "ok" or "error <reason>":
//
//   master UUID        what GetMaster names (default: this controller)
//   connect URI        connects out to URI
//   ack TYPE MODE      how TYPE (prepare, start, stop) is acknowledged:
//                      "now" (default), "drop" (never), "delay MS" or
//                      "wrong" (with another response type)
//   newmaster UUID     pushes NEW_MASTER naming UUID on the open stream
//   end stream         ends the stream of every open DataSync call, keeping
//                      the connection (the node's call sees its channel end)
//   end master on|off  ends the stream of each mastership query (of either
//                      generation) instead of answering it, keeping the
//                      connection
//   drop               closes every connection
//   quit               ends the program (so does the end of stdin)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/daemon/daemon.zyn.h"
#include "quorix/zyn/handshake/handshake.zyn.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace zyn::ZynProxy::test_controller {

namespace hs = quorix::zyn::handshake;

using zyn::testing::PrintLine;
using zyn::testing::ReadCommands;

struct AckMode {
  enum Kind { NOW, DROP, DELAY, WRONG } kind = NOW;
  int delay_ms = 0;
};

// The scripted behaviour and the open streams; shared by the loop thread
// (handlers) and the command thread.
class Script {
 public:
  explicit Script(std::string uuid) : uuid_(std::move(uuid)), master_(uuid_) {}

  std::string master() {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_;
  }
  void set_master(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = uuid;
  }
  AckMode mode(hs::DataSyncRequestMsg::RequestType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_[type];
  }
  void set_mode(hs::DataSyncRequestMsg::RequestType type, AckMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_[type] = mode;
  }
  void Open(uint64_t id, rpc::Responder<hs::DataSyncResponseMsg> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.insert_or_assign(id, std::move(responder));
  }
  void Close(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(id);
  }
  // Sends `response` on every open stream; how many there were.
  size_t Push(const hs::DataSyncResponseMsg& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& stream : streams_) stream.second.Send(response);
    return streams_.size();
  }
  // Closes the channel of every open stream, the connection kept; how many
  // there were.
  size_t EndStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& stream : streams_) EndChannel(stream.second.call());
    return streams_.size();
  }
  bool end_master() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_master_;
  }
  void set_end_master(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_master_ = on;
  }
  // Ends the stream `call` is on, without a status: the peer's calls on it
  // end as the channel goes down.
  static void EndChannel(const boost::intrusive_ptr<rpc::RpcCall>& call) {
    if (call && call->channel()) call->channel()->Close(rpc::CloseReason::CLOSED_BY_USER);
  }

 private:
  const std::string uuid_;
  std::mutex mutex_;
  std::string master_;
  std::map<int, AckMode> modes_;
  std::map<uint64_t, rpc::Responder<hs::DataSyncResponseMsg>> streams_;
  bool end_master_ = false;
};

const char* RequestTypeName(int type) {
  switch (type) {
    case hs::DataSyncRequestMsg::PREPARE_STUB:
      return "PREPARE_STUB";
    case hs::DataSyncRequestMsg::START:
      return "START";
    case hs::DataSyncRequestMsg::STOP:
      return "STOP";
  }
  return "UNSET";
}

class DataSyncHandler : public rpc::StreamHandler<hs::DataSyncRequestMsg, hs::DataSyncResponseMsg> {
 public:
  DataSyncHandler(Script& script, uint64_t id) : script_(script), id_(id) {}

  rpc::Status Start() override {
    script_.Open(id_, responder());
    PrintLine("stream open");
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  rpc::Status OnRequest(const hs::DataSyncRequestMsg& request) override {
    const auto type = request.request_type();
    PrintLine(std::string("recv datasync ") + RequestTypeName(type) + " " + MsgToUuidText(request.transport_node()));
    hs::DataSyncResponseMsg answer;
    switch (type) {
      case hs::DataSyncRequestMsg::PREPARE_STUB:
        answer.set_response_type(hs::DataSyncResponseMsg::PREPARE_STUB_ACK);
        break;
      case hs::DataSyncRequestMsg::START:
        answer.set_response_type(hs::DataSyncResponseMsg::START_ACK);
        break;
      case hs::DataSyncRequestMsg::STOP:
        answer.set_response_type(hs::DataSyncResponseMsg::STOP_ACK);
        break;
      default:
        return rpc::Status(rpc::StatusCode::SUCCESS);
    }
    const AckMode mode = script_.mode(type);
    if (mode.kind == AckMode::DROP) return rpc::Status(rpc::StatusCode::SUCCESS);
    if (mode.kind == AckMode::WRONG) {
      answer.set_response_type(type == hs::DataSyncRequestMsg::STOP ? hs::DataSyncResponseMsg::START_ACK
                                                                    : hs::DataSyncResponseMsg::STOP_ACK);
    }
    const rpc::Responder<hs::DataSyncResponseMsg> responder = this->responder();
    if (mode.kind == AckMode::DELAY) {
      // A scripted late answer: a thread of its own that keeps the call.
      std::thread([responder, answer, delay = mode.delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        responder.Send(answer);
      }).detach();
      return rpc::Status(rpc::StatusCode::SUCCESS);
    }
    responder.Send(answer);
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  // The node finished its side (after STOP_ACK): this side ends too.
  rpc::Status RemoteStatus(const rpc::Status& status) override {
    PrintLine("stream finished " + status.ToString());
    responder().Done(rpc::Status(rpc::StatusCode::SUCCESS));
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  rpc::Status CallStatus(const rpc::Status& status) override {
    script_.Close(id_);
    PrintLine("stream end " + status.ToString());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  Script& script_;
  const uint64_t id_;
};

class HandshakeService : public hs::VersionMastershipHandshakeV2::Service {
 public:
  explicit HandshakeService(Script& script) : script_(script) {}

  rpc::Status ExchangeVersion(const rpc::ServerContext&, const hs::VersionExchangeRequestMsg& request,
                              rpc::Responder<hs::VersionExchangeResponseMsg> responder) override {
    PrintLine("recv version " + MsgToUuidText(request.transport_node()) + " versions " +
              std::to_string(request.protocol_versions_size()));
    responder.Complete(hs::VersionExchangeResponseMsg());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  rpc::Status GetMaster(const rpc::ServerContext&, const hs::MastershipRequestMsg& request,
                        rpc::Responder<hs::MastershipResponseMsg> responder) override {
    PrintLine("recv master " + MsgToUuidText(request.transport_node()));
    if (script_.end_master()) {
      Script::EndChannel(responder.call());
      return rpc::Status(rpc::StatusCode::SUCCESS);
    }
    hs::MastershipResponseMsg answer;
    *answer.mutable_master() = UuidTextToMsgOrNil(script_.master());
    responder.Complete(answer);
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  std::unique_ptr<rpc::StreamHandler<hs::DataSyncRequestMsg, hs::DataSyncResponseMsg>> DataSync() override {
    return std::make_unique<DataSyncHandler>(script_, ++streams_);
  }

 private:
  Script& script_;
  uint64_t streams_ = 0;
};

// The first generation: the version exchange and the mastership query only.
class FirstGenerationService : public hs::VersionMastershipHandshake::Service {
 public:
  explicit FirstGenerationService(Script& script) : script_(script) {}

  rpc::Status ExchangeVersion(const rpc::ServerContext&, const hs::VersionExchangeRequestMsg& request,
                              rpc::Responder<hs::VersionExchangeResponseMsg> responder) override {
    PrintLine("recv v1 version " + MsgToUuidText(request.transport_node()) + " versions " +
              std::to_string(request.protocol_versions_size()));
    responder.Complete(hs::VersionExchangeResponseMsg());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

  rpc::Status GetMaster(const rpc::ServerContext&, const hs::MastershipRequestMsg& request,
                        rpc::Responder<hs::MastershipResponseMsg> responder) override {
    PrintLine("recv v1 master " + MsgToUuidText(request.transport_node()));
    if (script_.end_master()) {
      Script::EndChannel(responder.call());
      return rpc::Status(rpc::StatusCode::SUCCESS);
    }
    hs::MastershipResponseMsg answer;
    *answer.mutable_master() = UuidTextToMsgOrNil(script_.master());
    responder.Complete(answer);
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  Script& script_;
};

// The master controller's side of the node's agent-status reports: each is
// recorded and answered.
class AgentStatusService : public quorix::zyn::daemon::AgentStatusMonitor::Service {
 public:
  rpc::Status Report(const rpc::ServerContext&, const quorix::zyn::daemon::AgentStatusReportMsg& report,
                     rpc::Responder<quorix::zyn::daemon::AgentStatusResponseMsg> responder) override {
    PrintLine("recv report " + report.ShortDebugString());
    responder.Complete(quorix::zyn::daemon::AgentStatusResponseMsg());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }
};

// Connects out to `uri`; the line that says how it went.
std::string ConnectOut(rpc::peer::PeerNode& node, const std::string& uri) {
  std::string error;
  if (node.Connect(zyn::net::Endpoint(uri), &error)) return "connected";
  return "connect failed " + error;
}

std::optional<hs::DataSyncRequestMsg::RequestType> TypeOf(const std::string& name) {
  if (name == "prepare") return hs::DataSyncRequestMsg::PREPARE_STUB;
  if (name == "start") return hs::DataSyncRequestMsg::START;
  if (name == "stop") return hs::DataSyncRequestMsg::STOP;
  return std::nullopt;
}

std::string Command(Script& script, rpc::peer::PeerNode& node, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b, c;
  in >> verb >> a >> b >> c;
  if (verb == "master" && ParseUuid(a)) {
    script.set_master(a);
    return "ok";
  }
  if (verb == "ack") {
    const auto type = TypeOf(a);
    if (!type) return "error unknown type " + a;
    AckMode mode;
    if (b == "now" || b.empty()) {
      mode.kind = AckMode::NOW;
    } else if (b == "drop") {
      mode.kind = AckMode::DROP;
    } else if (b == "wrong") {
      mode.kind = AckMode::WRONG;
    } else if (b == "delay" && !c.empty()) {
      mode.kind = AckMode::DELAY;
      mode.delay_ms = std::stoi(c);
    } else {
      return "error unknown mode " + b;
    }
    script.set_mode(*type, mode);
    return "ok";
  }
  if (verb == "newmaster" && ParseUuid(a)) {
    hs::DataSyncResponseMsg push;
    push.set_response_type(hs::DataSyncResponseMsg::NEW_MASTER);
    *push.mutable_uuid() = UuidTextToMsgOrNil(a);
    return script.Push(push) ? "ok" : "error no stream";
  }
  if (verb == "end" && a == "stream") return script.EndStreams() ? "ok" : "error no stream";
  if (verb == "end" && a == "master" && (b == "on" || b == "off")) {
    script.set_end_master(b == "on");
    return "ok";
  }
  if (verb == "connect" && !a.empty()) {
    const std::string result = ConnectOut(node, a);
    return result == "connected" ? "ok" : "error " + result;
  }
  if (verb == "drop") {
    node.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
    return "ok";
  }
  return "error unknown command";
}

int Main(int argc, char** argv) {
  std::string uuid, listen = "tcp://127.0.0.1:0", cert, key, ca, connect, endpoint_id;
  bool first_generation = true;
  zyn::testing::Flags flags;
  flags.Value("--uuid", &uuid)
      .Value("--listen", &listen)
      .Value("--cert", &cert)
      .Value("--key", &key)
      .Value("--ca", &ca)
      .Value("--endpoint-id", &endpoint_id)
      .Value("--connect", &connect)
      .Value("--first-generation", [&](const std::string& value) {
        first_generation = value != "off";
        return true;
      });
  if (!flags.Parse(argc, argv)) {
    std::cerr << "zyn_test_controller: " << flags.error() << "\n";
    return 1;
  }
  if (!ParseUuid(uuid)) {
    std::cerr << "usage: zyn_test_controller --uuid UUID [--listen URI] [--cert F --key F --ca F]\n";
    return 1;
  }
  Script script(uuid);
  HandshakeService service(script);
  FirstGenerationService first(script);
  AgentStatusService reports;
  rpc::peer::PeerNode::Options options;
  options.name = "controller";
  options.endpoint_ids = {endpoint_id.empty() ? uuid : endpoint_id};
  rpc::peer::PeerNode node(options);
  node.SetEventCallback(
      [](rpc::peer::PeerNode::Event event, const std::shared_ptr<rpc::RpcConnection>&, rpc::CloseReason) {
        PrintLine(event == rpc::peer::PeerNode::Event::CONNECTED ? "connection up" : "connection down");
      });
  if (!cert.empty()) node.UseTls(cert, key, ca.empty() ? cert : ca);
  node.RegisterService(&service);
  if (first_generation) node.RegisterService(&first);
  node.RegisterService(&reports);
  try {
    PrintLine("listening " + node.Listen(listen).uri());
  } catch (const std::exception& e) {
    std::cerr << "zyn_test_controller: " << e.what() << "\n";
    return 2;
  }
  if (!connect.empty()) PrintLine(ConnectOut(node, connect));
  ReadCommands([&](const std::string& line) { PrintLine(Command(script, node, line)); });
  return 0;
}

}  // namespace zyn::ZynProxy::test_controller

int main(int argc, char** argv) { return zyn::ZynProxy::test_controller::Main(argc, argv); }
