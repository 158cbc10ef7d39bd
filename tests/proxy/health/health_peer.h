// zyn::ZynProxy::testing::HealthPeer: a zyn_health_peer process (a watched
// daemon, the threat detector or a controller receiving agent-status
// reports) driven through its stdin, for the health tests. Reports come back
// parsed.
//
// One thread uses a HealthPeer at a time.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/zyn/daemon/daemon.pb.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::ZynProxy::testing {

class HealthPeer {
 public:
  // `args` after the program: "daemon NAME URI", "threat URI" or
  // "controller UUID URI", then any options (--id, --upstream). Throws when
  // the peer does not serve.
  explicit HealthPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZYN_HEALTH_PEER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<rpc::peer::PeerProcess>(argv);
    auto line = process_->WaitFor("listening ");
    if (!line) throw std::runtime_error("zyn_health_peer did not serve " + args.back());
    uri_ = line->substr(std::string("listening ").size());
  }

  // Sends a command; true when the peer answered it with "ok" (or, for
  // count, with its count).
  bool Command(const std::string& line) {
    if (!process_->Send(line)) return false;
    for (;;) {
      auto answer = process_->ReadLine();
      if (!answer) return false;
      if (answer->rfind("report ", 0) == 0) {
        reports_.push_back(Parse(*answer));
        continue;
      }
      if (answer->rfind("upstream ", 0) == 0) {
        ++upstreams_;
        continue;
      }
      last_answer_ = *answer;
      return *answer == "ok" || answer->rfind("count ", 0) == 0;
    }
  }

  // Calls received so far.
  uint64_t Count() {
    if (!Command("count")) return 0;
    return std::stoull(last_answer_.substr(6));
  }

  // The next report received (reports read earlier first); nullopt at the
  // deadline.
  std::optional<quorix::zyn::daemon::AgentStatusReportMsg> NextReport(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (next_ < reports_.size()) return reports_[next_++];
    auto line = process_->WaitFor("report ", timeout);
    if (!line) return std::nullopt;
    reports_.push_back(Parse(*line));
    return reports_[next_++];
  }
  // Reports taken with NextReport or read along with command answers.
  size_t reports_read() const { return reports_.size(); }

  // Waits until the upstream connection has come up `count` times in all.
  bool WaitUpstream(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    while (upstreams_ < count) {
      auto line = process_->WaitFor("upstream ", timeout);
      if (!line) return false;
      ++upstreams_;
    }
    return true;
  }

  // Kills the peer (SIGKILL) and reaps it.
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Finish();
  }

  const std::string& uri() const { return uri_; }

 private:
  static quorix::zyn::daemon::AgentStatusReportMsg Parse(const std::string& line) {
    const std::string hex = line.substr(std::string("report ").size());
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    quorix::zyn::daemon::AgentStatusReportMsg report;
    report.ParseFromString(bytes);
    return report;
  }

  std::unique_ptr<rpc::peer::PeerProcess> process_;
  std::string uri_;
  std::string last_answer_;
  std::vector<quorix::zyn::daemon::AgentStatusReportMsg> reports_;
  size_t next_ = 0;
  size_t upstreams_ = 0;
};

}  // namespace zyn::ZynProxy::testing
