// zyn_health_peer: the local parties the daemon-health manager watches and
// reports to, as one test program over the project's RPC.
//
//   zyn_health_peer daemon NAME URI       DaemonHealth, announcing NAME
//   zyn_health_peer threat URI            ThreatStateService, announcing
//                                         "threat-detector"
//   zyn_health_peer controller UUID URI   AgentStatusMonitor, announcing UUID
//
// Options after those: --id ID (repeatable) announces ID as well; --upstream
// URI also holds a connection to URI (kept up), on which it announces its
// ids and services like on every connection, printing "upstream <id>" each
// time that connection comes up: a local process claiming names of the
// daemon it connects to.
//
// It serves URI (port 0 takes an ephemeral port; a unix socket's directory is
// created), prints "listening <uri>" and then reads commands from stdin, one
// a line, answering each with "ok" or "error <reason>"; it ends on "quit" or
// at the end of stdin:
//
//   answer          answer every call at once (the start)
//   slow MS         answer each call after MS milliseconds
//   hang            leave calls unanswered
//   fail CODE       answer calls with status CODE (a wire code, 1-15)
//   close           close every connection (clients reconnect)
//   count           print "count N", the calls received so far
//   state S [E:T]…  (threat) answer with state S and threats of entity type E
//                   and threat type T
//
// A controller prints "report <hex>" for each report it receives: the
// report's serialised bytes in hex.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/run_and_wait.h"
#include "quorix/zyn/daemon/daemon.zyn.h"
#include "quorix/zyn/sha/threat_state.zyn.h"
#include "rpc/connection/connection_info.h"
#include "rpc/transport/connection_keeper.h"
#include "rpc/transport/server_builder.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace zyn::ZynProxy::health_peer {

namespace {

using zyn::testing::PrintLine;
using zyn::testing::ReadCommands;

// How calls are answered; shared by the services, changed by commands.
class Behaviour {
 public:
  enum class Mode { ANSWER, SLOW, HANG, FAIL };

  explicit Behaviour(zyn::TimerFactory& factory) : factory_(factory) {}

  void Set(Mode mode, int64_t delay_ms = 0, int32_t code = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    delay_ms_ = delay_ms;
    code_ = code;
  }
  uint64_t received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Calls `answer` or `fail` as the mode says (hung calls keep their
  // answer, never run, until Release).
  void Serve(std::function<void()> answer, std::function<void(const rpc::Status&)> fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    switch (mode_) {
      case Mode::ANSWER:
        answer();
        return;
      case Mode::FAIL:
        fail(rpc::Status(code_));
        return;
      case Mode::HANG:
        hung_.push_back(std::move(answer));
        return;
      case Mode::SLOW: {
        const uint64_t id = ++last_timer_;
        timers_[id] = factory_.Schedule(delay_ms_ * 1000000, [this, id, answer] {
          answer();
          zyn::TimerHandle done;
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = timers_.find(id);
          if (it == timers_.end()) return;
          done = std::move(it->second);
          timers_.erase(it);
        });
        return;
      }
    }
  }
  // Drops every pending answer; on the loop, before it stops.
  void Release() {
    std::map<uint64_t, zyn::TimerHandle> timers;
    std::vector<std::function<void()>> hung;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers.swap(timers_);
      hung.swap(hung_);
    }
  }

 private:
  zyn::TimerFactory& factory_;
  std::mutex mutex_;
  Mode mode_ = Mode::ANSWER;
  int64_t delay_ms_ = 0;
  int32_t code_ = 0;
  uint64_t received_ = 0;
  uint64_t last_timer_ = 0;
  std::map<uint64_t, zyn::TimerHandle> timers_;
  std::vector<std::function<void()>> hung_;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

class HealthService : public quorix::zyn::daemon::DaemonHealth::Service {
 public:
  explicit HealthService(Behaviour& behaviour) : behaviour_(behaviour) {}
  rpc::Status Echo(const rpc::ServerContext&, const quorix::zyn::daemon::EchoMsg& request,
                   rpc::Responder<quorix::zyn::daemon::EchoMsg> responder) override {
    behaviour_.Serve([request, responder] { responder.Complete(request); },
                     [responder](const rpc::Status& status) { responder.Done(status); });
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  Behaviour& behaviour_;
};

class ThreatService : public quorix::zyn::sha::ThreatStateService::Service {
 public:
  explicit ThreatService(Behaviour& behaviour) : behaviour_(behaviour) {}
  void SetState(const quorix::zyn::sha::TnThreatStateMsg& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  rpc::Status GetThreatState(const rpc::ServerContext&, const quorix::zyn::sha::TnThreatStateRequestMsg&,
                             rpc::Responder<quorix::zyn::sha::TnThreatStateMsg> responder) override {
    quorix::zyn::sha::TnThreatStateMsg state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state = state_;
    }
    behaviour_.Serve([state, responder] { responder.Complete(state); },
                     [responder](const rpc::Status& status) { responder.Done(status); });
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  Behaviour& behaviour_;
  std::mutex mutex_;
  quorix::zyn::sha::TnThreatStateMsg state_;
};

class ControllerService : public quorix::zyn::daemon::AgentStatusMonitor::Service {
 public:
  explicit ControllerService(Behaviour& behaviour) : behaviour_(behaviour) {}
  rpc::Status Report(const rpc::ServerContext&, const quorix::zyn::daemon::AgentStatusReportMsg& request,
                     rpc::Responder<quorix::zyn::daemon::AgentStatusResponseMsg> responder) override {
    PrintLine("report " + Hex(request.SerializeAsString()));
    behaviour_.Serve([responder] { responder.Complete(quorix::zyn::daemon::AgentStatusResponseMsg()); },
                     [responder](const rpc::Status& status) { responder.Done(status); });
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  Behaviour& behaviour_;
};

std::optional<long long> Number(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int Usage() {
  std::cerr << "usage: zyn_health_peer (daemon NAME URI | threat URI | controller UUID URI) [--id ID]... "
               "[--upstream URI]\n";
  return 1;
}

void CloseConnections(zyn::AsioZynProvider& provider) {
  std::vector<uint32_t> ids;
  provider.rpc().transport().EnumerateConnections([&](const rpc::ConnectionInfo& info) { ids.push_back(info.id); });
  for (uint32_t id : ids) provider.rpc().transport().CloseConnection(id);
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string role = argv[1];
  std::string id, uri;
  int next = 0;
  if ((role == "daemon" || role == "controller") && argc >= 4) {
    id = argv[2];
    uri = argv[3];
    next = 4;
  } else if (role == "threat") {
    id = "threat-detector";
    uri = argv[2];
    next = 3;
  } else {
    return Usage();
  }
  std::vector<std::string> ids{id};
  std::string upstream;
  zyn::testing::Flags flags;
  flags.Values("--id", &ids).Value("--upstream", &upstream);
  if (!flags.Parse(argc, argv, next)) return Usage();
  std::string why;
  std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(uri, &why);
  if (!endpoint) {
    std::cerr << "zyn_health_peer: bad endpoint " << uri << ": " << why << "\n";
    return 1;
  }
  const std::string unix_prefix = "unix://";
  if (uri.compare(0, unix_prefix.size(), unix_prefix) == 0) {
    const std::filesystem::path path(uri.substr(unix_prefix.size()));
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::filesystem::remove(path, ignored);
  }
  zyn::AsioZynProvider::Options options;
  options.loop.ignore_sigpipe = true;
  zyn::AsioZynProvider provider(options, "health-peer");
  Behaviour behaviour(provider.timers());
  HealthService health(behaviour);
  ThreatService threat(behaviour);
  ControllerService controller(behaviour);
  rpc::ServiceBase* service = &health;
  if (role == "threat") service = &threat;
  if (role == "controller") service = &controller;
  provider.RunAsync();
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  std::unique_ptr<rpc::ZynRpcServer> server;
  std::optional<rpc::ConnectionKeeper> keeper;
  bool served = false;
  std::string bound;
  RunAndWait(
      provider.dispatcher(),
      [&] {
        rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
        for (const std::string& each : ids) builder.AddLocalEndpointId(each);
        builder.RegisterService(service);
        builder.AddListeningEndpoint(*endpoint, zyn::net::ConnectionOptions(), rpc::RpcConnectionOptions());
        server = builder.BuildStarted();
        if (server->error()) {
          for (const auto& failure : server->failures()) why += failure.reason + "; ";
          return;
        }
        bound = provider.net().GetListeningEndpoint(*endpoint).uri();
        served = true;
        if (!upstream.empty()) {
          keeper = provider.rpc()
                       .NewConnectionKeeperBuilder(zyn::net::Endpoint(upstream))
                       .setRetryPolicy(zyn::RetryPolicy(50, 500, 2.0, zyn::RetryPolicy::kUnlimited))
                       .setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy(50)))
                       .setConnectCallback(
                           [](const rpc::ConnectionInfo& info) { PrintLine("upstream " + std::to_string(info.id)); })
                       .build();
          keeper->Connect();
        }
      },
      deadline());
  int status = 0;
  if (!served) {
    std::cerr << "zyn_health_peer: cannot serve " << uri << ": " << why << "\n";
    status = 2;
  } else {
    PrintLine("listening " + bound);
    ReadCommands([&](const std::string& line) {
      std::istringstream in(line);
      std::string verb, arg;
      in >> verb >> arg;
      std::string answer = "ok";
      if (verb == "answer") {
        behaviour.Set(Behaviour::Mode::ANSWER);
      } else if (verb == "hang") {
        behaviour.Set(Behaviour::Mode::HANG);
      } else if (verb == "slow" && Number(arg)) {
        behaviour.Set(Behaviour::Mode::SLOW, *Number(arg));
      } else if (verb == "fail" && Number(arg) && *Number(arg) >= 1 && *Number(arg) <= 15) {
        behaviour.Set(Behaviour::Mode::FAIL, 0, static_cast<int32_t>(*Number(arg)));
      } else if (verb == "close") {
        RunAndWait(
            provider.dispatcher(), [&] { CloseConnections(provider); }, deadline());
      } else if (verb == "count") {
        answer = "count " + std::to_string(behaviour.received());
      } else if (verb == "state" && role == "threat" && Number(arg)) {
        quorix::zyn::sha::TnThreatStateMsg state;
        state.set_state(static_cast<quorix::zyn::sha::TnThreatStateMsg::TnState>(*Number(arg)));
        std::string pair;
        while (in >> pair) {
          const size_t colon = pair.find(':');
          auto* threat_msg = state.add_threats();
          threat_msg->set_entity_type(
              static_cast<quorix::zyn::sha::TnThreatMsg::TnThreatEntityType>(std::stoi(pair.substr(0, colon))));
          if (colon != std::string::npos) {
            threat_msg->set_threat_type(
                static_cast<quorix::zyn::sha::TnThreatMsg::TnThreatType>(std::stoi(pair.substr(colon + 1))));
          }
        }
        threat.SetState(state);
      } else {
        answer = "error unknown command: " + line;
      }
      PrintLine(answer);
    });
  }
  RunAndWait(
      provider.dispatcher(),
      [&] {
        behaviour.Release();
        keeper.reset();
        server.reset();
      },
      deadline());
  provider.Shutdown();
  return status;
}

}  // namespace zyn::ZynProxy::health_peer

int main(int argc, char** argv) { return zyn::ZynProxy::health_peer::Main(argc, argv); }
