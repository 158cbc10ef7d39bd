#include "tests/proxy/mpa/mp_peer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"

namespace zyn::mpa::testing {

namespace msg = quorix::zyn::messaging;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Prints the call's end; owns itself until then.
template <class Response>
class PrintingObserver : public rpc::CallObserver<Response> {
 public:
  PrintingObserver(std::string name, MpPeer::Print print, std::shared_ptr<void> keep)
      : name_(std::move(name)), print_(std::move(print)), keep_(std::move(keep)) {}
  void Next(const Response& response) override { detail_ = Detail(response); }
  void CallStatus(const rpc::Status& status) override {
    print_("reply " + name_ + " " + status.StatusStr() + (detail_.empty() ? "" : " " + detail_));
    delete this;
  }

 private:
  static std::string Detail(const msg::GenericUnifiedMsg& response) {
    msg::FrameworkMpUnifiedMsg unified;
    if (!response.has_payload()) return "no-payload";
    if (!unified.ParseFromString(response.payload())) return "unparsable";
    std::string detail = unified.object_type();
    if (unified.has_client_security_ctx_update_response()) {
      const auto& r = unified.client_security_ctx_update_response();
      detail += std::string(" success=") + (r.success() ? "true" : "false");
      if (r.has_error()) detail += " error=" + r.error();
    }
    if (unified.has_heartbeat_response()) {
      detail += " id=" + std::to_string(unified.heartbeat_response().heartbeat_id());
    }
    return detail;
  }
  template <class Other>
  static std::string Detail(const Other&) {
    return "answered";
  }

  std::string name_;
  MpPeer::Print print_;
  std::shared_ptr<void> keep_;
  std::string detail_;
};

}  // namespace

MpPeer::MpPeer(rpc::peer::PeerNode& node, std::string client_id, Print print)
    : node_(node), client_id_(std::move(client_id)), print_(std::move(print)) {
  (void)msg::FrameworkHostUnifiedMsg::descriptor();
  (void)msg::FrameworkMpUnifiedMsg::descriptor();
  (void)msg::ConfigurationMsg::descriptor();
}

MpPeer::~MpPeer() { StopHeartbeats(); }

bool MpPeer::LoadScenario(const std::string& path) {
  msg::ConfigurationMsg configuration;
  if (!google::protobuf::TextFormat::ParseFromString(ReadFile(path), &configuration)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  scenario_ = configuration;
  has_scenario_ = true;
  return true;
}

rpc::Status MpPeer::RpcMsgHandler(const rpc::ServerContext&, const msg::GenericUnifiedMsg& request,
                                  rpc::Responder<msg::GenericUnifiedMsg> responder) {
  msg::FrameworkMpUnifiedMsg asked;
  asked.ParseFromString(request.payload());
  // The count, then the MPs the node asks to avoid.
  std::string line = "discovery blacklist=" + std::to_string(asked.discovery_request().blacklisted_mps_size());
  for (const auto& mp : asked.discovery_request().blacklisted_mps()) line += " " + MsgToUuidText(mp);
  print_(line);
  msg::FrameworkHostUnifiedMsg answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_scenario_) return rpc::Status(rpc::StatusCode::UNAVAILABLE, "no scenario");
    answer.set_object_type("com.quorix.zyn.messaging.DiscoveryResponseMsg");
    *answer.mutable_discovery_response()->mutable_configuration() = scenario_;
  }
  msg::GenericUnifiedMsg generic;
  generic.set_payload(answer.SerializeAsString());
  responder.Complete(generic);
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

std::shared_ptr<MpPeer::Stub> MpPeer::NewStub(std::string* error) {
  const auto connections = node_.connections();
  if (connections.empty()) {
    *error = "no connection";
    return nullptr;
  }
  auto channel = node_.OpenChannel(connections.back(), Stub::kFullName, error);
  if (!channel) return nullptr;
  rpc::ClientContext context;
  context.set_client_id(client_id_);
  return std::make_shared<Stub>("test-mp", connections.back()->GetRemoteEndpoint().uri(), context, channel);
}

void MpPeer::SendUnified(const std::string& name, const msg::FrameworkHostUnifiedMsg& message) {
  std::string error;
  auto stub = NewStub(&error);
  if (!stub) {
    print_("reply " + name + " NO_STUB " + error);
    return;
  }
  msg::GenericUnifiedMsg generic;
  generic.set_payload(message.SerializeAsString());
  stub->GenericUnifiedMsg(generic, new PrintingObserver<msg::GenericUnifiedMsg>(name, print_, stub));
}

void MpPeer::StopHeartbeats() {
  heartbeating_ = false;
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

bool MpPeer::Command(const std::string& line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return false;
  const std::string& verb = words[0];
  if (verb == "scenario" && words.size() == 2) {
    print_(LoadScenario(words[1]) ? "scenario loaded" : "scenario unreadable");
    return true;
  }
  if ((verb == "config" || verb == "config-direct") && words.size() == 2) {
    msg::ConfigurationMsg configuration;
    if (!google::protobuf::TextFormat::ParseFromString(ReadFile(words[1]), &configuration)) {
      print_("reply " + verb + " UNREADABLE");
      return true;
    }
    if (verb == "config") {
      msg::FrameworkHostUnifiedMsg unified;
      unified.set_object_type("com.quorix.zyn.messaging.ConfigurationMsg");
      *unified.mutable_configuration() = configuration;
      SendUnified(verb, unified);
      return true;
    }
    std::string error;
    auto stub = NewStub(&error);
    if (!stub) {
      print_("reply " + verb + " NO_STUB " + error);
      return true;
    }
    stub->MessagingConfigurationUpdated(configuration, new PrintingObserver<quorix::zyn::VoidMsg>(verb, print_, stub));
    return true;
  }
  if (verb == "heartbeat-direct") {
    std::string error;
    auto stub = NewStub(&error);
    if (!stub) {
      print_("reply " + verb + " NO_STUB " + error);
      return true;
    }
    stub->Heartbeat(msg::HeartbeatMsg(), new PrintingObserver<msg::HeartbeatResponseMsg>(verb, print_, stub));
    return true;
  }
  if (verb == "heartbeats" && words.size() == 3) {
    StopHeartbeats();
    const auto period = std::chrono::milliseconds(std::stoll(words[1]));
    const std::string hash = words[2];
    heartbeating_ = true;
    heartbeat_thread_ = std::thread([this, period, hash] {
      uint64_t id = 0;
      // The node's latest connection as last seen, and when its next
      // heartbeat is due: a new connection's first comes a period after it
      // is seen, not before the node can have attached.
      std::shared_ptr<rpc::RpcConnection> current;
      std::chrono::steady_clock::time_point due;
      while (heartbeating_) {
        const auto connections = node_.connections();
        const auto now = std::chrono::steady_clock::now();
        if (connections.empty()) {
          current.reset();
        } else if (connections.back() != current) {
          current = connections.back();
          due = now + period;
        } else if (now >= due) {
          msg::FrameworkHostUnifiedMsg unified;
          unified.set_object_type("com.quorix.zyn.messaging.HeartbeatMsg");
          unified.mutable_heartbeat()->set_heartbeat_id(++id);
          unified.mutable_heartbeat()->set_session_id("session");
          unified.mutable_heartbeat()->set_configuration_hash(hash);
          SendUnified("heartbeat", unified);
          due = now + period;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    print_("heartbeats on");
    return true;
  }
  if (verb == "heartbeats-off") {
    StopHeartbeats();
    print_("heartbeats off");
    return true;
  }
  if (verb == "hint") {
    msg::FrameworkHostUnifiedMsg unified;
    unified.set_object_type("com.quorix.zyn.messaging.ReassignHintMsg");
    unified.mutable_reassign_hint();
    if (words.size() == 2) {
      // "high-low" halves in hexadecimal of the MP to avoid.
      const std::string text = words[1];
      std::string hex;
      for (char c : text) {
        if (c != '-') hex += c;
      }
      if (hex.size() == 32) {
        unified.mutable_reassign_hint()->mutable_mp_uuid()->set_high(std::stoull(hex.substr(0, 16), nullptr, 16));
        unified.mutable_reassign_hint()->mutable_mp_uuid()->set_low(std::stoull(hex.substr(16), nullptr, 16));
      }
    }
    SendUnified(verb, unified);
    return true;
  }
  if (verb == "ping") {
    msg::FrameworkHostUnifiedMsg unified;
    unified.set_object_type("com.quorix.zyn.messaging.PingRequestMsg");
    unified.mutable_ping_request();
    SendUnified(verb, unified);
    return true;
  }
  if (verb == "cert" && words.size() >= 3) {
    msg::FrameworkHostUnifiedMsg unified;
    unified.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateRequestMsg");
    auto* request = unified.mutable_client_security_ctx_update_request();
    request->set_version(std::stoull(words[2]));
    if (words[1] == "prepare" && words.size() == 5) {
      request->set_msg_type(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
      request->set_certificate(ReadFile(words[3]));
      request->set_private_key(ReadFile(words[4]));
    } else if (words[1] == "commit") {
      request->set_msg_type(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT);
    } else if (words[1] == "abort") {
      request->set_msg_type(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT);
    } else {
      return false;
    }
    SendUnified("cert-" + words[1], unified);
    return true;
  }
  return false;
}

}  // namespace zyn::mpa::testing
