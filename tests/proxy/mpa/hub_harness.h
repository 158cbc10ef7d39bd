// Test helpers of the agent's tests: self-signed certificates made with the
// openssl command, a zyn_test_hub process (HubProcess), a recorder of a
// connector's events.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "proxy/mpa/ua_connection.h"
#include "rpc/wire/status.h"
#include "tests/platform/net/net_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::mpa::testing {

struct CertPair {
  std::string cert;
  std::string key;
  std::string pem;  // the certificate's text
};

// A self-signed EC P-256 certificate for the address `ip` named `name` in
// the directory `dir`.
inline CertPair SelfSigned(const std::string& dir, const std::string& name, const std::string& ip) {
  CertPair pair{dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem", {}};
  zyn::net::testing::RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=" +
      name + " -addext subjectAltName=IP:" + ip + " -keyout " + pair.key + " -out " + pair.cert + " 2>/dev/null");
  pair.pem = zyn::net::testing::RunCommand("cat " + pair.cert);
  return pair;
}

// The same for 127.0.0.1 in `dir`.
inline CertPair SelfSigned(const zyn::testing::TempDir& dir, const std::string& name) {
  return SelfSigned(dir.path(), name, "127.0.0.1");
}

// A zyn_test_hub child: started with `args` after --uuid, waited for until
// it listens.
class HubProcess {
 public:
  HubProcess(const std::string& uuid, const std::vector<std::string>& args) : uuid_(uuid) {
    std::vector<std::string> argv{ZYN_TEST_HUB_PATH, "--uuid", uuid};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<zyn::net::testing::ChildProcess>(argv);
    const std::optional<std::string> out = child_->WaitForOutput("relay-target ");
    if (!out) throw std::runtime_error("zyn_test_hub did not start: " + child_->output());
    const size_t at = out->find("listening ");
    endpoint_ = zyn::net::Endpoint(out->substr(at + 10, out->find('\n', at) - at - 10));
  }
  ~HubProcess() {
    if (!killed_) child_->WriteStdin("quit\n");
    child_->Wait();
  }
  // One command line on the hub's stdin.
  void Send(const std::string& line) { child_->WriteStdin(line + "\n"); }
  // Occurrences of `text` in the output so far.
  size_t Count(const std::string& text) const {
    const std::string out = child_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitForCount(const std::string& text, size_t n,
                    std::chrono::milliseconds timeout = zyn::testing::kWaitDeadline) {
    return zyn::testing::WaitUntil([&] { return Count(text) >= n; }, timeout);
  }
  void Kill() {
    killed_ = true;
    child_->Kill();
  }
  // Closes every connection of the hub.
  void CloseAll() {
    child_->WriteStdin("close\n");
    child_->WaitForOutput("closed-all");
  }
  // Count of "connected" lines so far.
  size_t connections() const {
    const std::string out = child_->output();
    size_t n = 0;
    for (size_t at = out.find("connected "); at != std::string::npos; at = out.find("connected ", at + 1)) ++n;
    return n;
  }
  bool WaitForConnections(size_t n) {
    return zyn::testing::WaitUntil([&] { return connections() >= n; });
  }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }
  const std::string& uuid() const { return uuid_; }
  std::string output() const { return child_->output(); }

 private:
  std::string uuid_;
  bool killed_ = false;
  std::unique_ptr<zyn::net::testing::ChildProcess> child_;
  zyn::net::Endpoint endpoint_;
};

// The up, down and failed callbacks of a connector, as lines "up <uuid>",
// "down <uuid>", "failed <uuid>".
class EventRecorder {
 public:
  void Register(UAconnection& connection) {
    connection.RegisterConnectionUpCallback(
        [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t) { Add("up " + uuid); },
        ConnectionModule::MPA);
    connection.RegisterConnectionDownCallback([this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t,
                                                     zyn::rpc::CloseReason) { Add("down " + uuid); },
                                              ConnectionModule::MPA);
    connection.RegisterConnectionFailedCallback(
        [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t,
               zyn::rpc::ConnectionKeeper::FailureReason) { Add("failed " + uuid); },
        ConnectionModule::MPA);
  }
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(waiter_.mutex());
      events_.push_back(event);
    }
    waiter_.Notify();
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    return CountLocked(event);
  }
  bool WaitFor(const std::string& event, size_t n = 1) {
    return waiter_.WaitFor([&] { return CountLocked(event) >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    return events_;
  }

 private:
  size_t CountLocked(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  zyn::testing::Waiter waiter_;
  std::vector<std::string> events_;
};

// A connector that connects nothing; counts the hubs it is asked for.
class NullConnector : public HubConnector {
 public:
  void APHInfoReload(const std::vector<AphInfo>& added, const std::vector<AphInfo>&, uint64_t) override {
    reloads += added.size();
  }
  std::string GetHubUuidOfConnection(uint32_t) override { return {}; }
  std::atomic<size_t> reloads{0};
};

}  // namespace zyn::mpa::testing
