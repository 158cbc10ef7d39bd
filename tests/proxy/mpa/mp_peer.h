// zyn::mpa::testing::MpPeer: the management plane as the test hub plays it.
// It answers discovery from a scenario (a ConfigurationMsg in protobuf text
// form, read from a file) and, on commands, calls the node's messaging
// service over the node's latest connection to the hub. Each call prints
// one line when it ends:
//
//   reply <command> <status text> [<detail>]
//
// Commands (one a line on the hub's stdin):
//   scenario FILE             answer discovery with FILE's configuration
//   config FILE               unified configuration update with FILE
//   config-direct FILE        the direct configuration-update call
//   heartbeats MS HASH        unified heartbeats every MS ms carrying HASH,
//                             on the node's latest connection from MS ms
//                             after it came (as the management plane's
//                             timer starts with the node's session)
//   heartbeats-off            stops them
//   heartbeat-direct          one direct heartbeat without a hash
//   hint [MP_UUID]            unified reassignment hint
//   ping                      unified ping
//   cert prepare V CERT KEY   client-certificate update, PREPARE of version
//                             V with the PEM files CERT and KEY
//   cert commit V | cert abort V
//
// Discovery requests print "discovery blacklist=<n>" followed by the uuid of
// each MP the request asks to avoid, a space before each. Calls carry the
// client id given (default: the hub's uuid). Threads: commands come from
// the hub's main thread, answers and heartbeats run on the hub's loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorix/zyn/messaging/messaging.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::mpa::testing {

class MpPeer : public quorix::zyn::messaging::DiscoveryService::Service {
 public:
  using Print = std::function<void(const std::string&)>;

  MpPeer(rpc::peer::PeerNode& node, std::string client_id, Print print);
  ~MpPeer() override;

  // Reads the scenario; false when the file does not parse.
  bool LoadScenario(const std::string& path);
  // True when `line` was one of MpPeer's commands.
  bool Command(const std::string& line);

  rpc::Status RpcMsgHandler(const rpc::ServerContext& context, const quorix::zyn::messaging::GenericUnifiedMsg& request,
                            rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg> responder) override;

 private:
  using Stub = quorix::zyn::messaging::MessagingClientService::Stub;
  std::shared_ptr<Stub> NewStub(std::string* error);
  void SendUnified(const std::string& name, const quorix::zyn::messaging::FrameworkHostUnifiedMsg& message);
  void StopHeartbeats();

  rpc::peer::PeerNode& node_;
  const std::string client_id_;
  const Print print_;
  std::mutex mutex_;
  quorix::zyn::messaging::ConfigurationMsg scenario_;
  bool has_scenario_ = false;
  std::atomic<bool> heartbeating_{false};
  std::thread heartbeat_thread_;
};

}  // namespace zyn::mpa::testing
