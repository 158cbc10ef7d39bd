/*
 * Builds and removes the peers' networks by running ip and nft commands through the shell. The
 * constructor numbers the roles from 1 and records each thing it creates, so that Cleanup can undo
 * a partial set-up as well as a full one. Namespace names and addresses are derived from a role's
 * number, which the later calls look up in index_.
 */
#include "bench/system/peer_networks.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <signal.h>
#include <unistd.h>

namespace zyn::system::soak {
namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// For set-up steps, where going on would leave a broken network; Run above instead reports failure
// to its caller. The tool's error output stays visible here.
void Must(const std::string& command) {
  if (std::system((command + " 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Removes the namespaces of earlier soaks whose process is gone.
void RemoveStale() {
  // With the error code overload a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zsoak-", 0) != 0) continue;
    // For "zsoak-1234-2" the number starts after six characters and ends at the dash, giving 1234.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 6));
    // Signal 0 only tests for existence; EPERM means the process exists but belongs to another
    // user, so its namespace stays.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    Run("ip netns delete " + name);
  }
}

}  // namespace

PeerNetworks::PeerNetworks(const std::vector<std::string>& roles)
    : prefix_("zsoak-" + std::to_string(::getpid()) + "-") {
  RemoveStale();
  try {
    Must("nft add table inet zsoak");
    // Set at once, so that a failure in any later step still removes the table.
    table_ = true;
    // The single quotes keep the shell from reading the braces and the semicolon.
    Must("nft 'add set inet zsoak cut { type ipv4_addr; }'");
    Must("nft 'add chain inet zsoak in { type filter hook input priority 0; }'");
    Must("nft 'add chain inet zsoak out { type filter hook output priority 0; }'");
    Must("nft add rule inet zsoak in ip saddr @cut drop");
    Must("nft add rule inet zsoak out ip daddr @cut drop");
    int n = 1;
    for (const std::string& role : roles) {
      const int index = n++;
      const std::string ns = Namespace(index);
      const std::string near = "vs" + std::to_string(index);
      const std::string far = "vp" + std::to_string(index);
      const std::string net = "10.231." + std::to_string(index) + ".";
      Must("ip netns add " + ns);
      created_.push_back(ns);
      Must("ip link add " + near + " type veth peer name " + far);
      Must("ip link set " + far + " netns " + ns);
      Must("ip addr add " + net + "1/24 dev " + near);
      Must("ip link set " + near + " up");
      Must("ip -n " + ns + " addr add " + net + "2/24 dev " + far);
      Must("ip -n " + ns + " link set " + far + " up");
      Must("ip -n " + ns + " link set lo up");
      index_[role] = index;
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the undo must happen here.
    Cleanup();
    throw;
  }
}

PeerNetworks::~PeerNetworks() { Cleanup(); }

// Uses Run, so one failed removal neither throws from the destructor nor stops the others.
void PeerNetworks::Cleanup() {
  for (const std::string& ns : created_) Run("ip netns delete " + ns);
  created_.clear();
  if (table_) Run("nft delete table inet zsoak");
  table_ = false;
}

std::string PeerNetworks::Namespace(int index) const { return prefix_ + std::to_string(index); }

int PeerNetworks::IndexOf(const std::string& role) const {
  const auto it = index_.find(role);
  if (it == index_.end()) throw std::invalid_argument("no network for " + role);
  return it->second;
}

std::vector<std::string> PeerNetworks::LaunchPrefix(const std::string& role) const {
  return {"/usr/sbin/ip", "netns", "exec", Namespace(IndexOf(role))};
}

std::string PeerNetworks::PeerAddress(const std::string& role) const {
  return "10.231." + std::to_string(IndexOf(role)) + ".2";
}

bool PeerNetworks::Cut(const std::string& role) {
  return Run("nft 'add element inet zsoak cut { " + PeerAddress(role) + " }'");
}

// False also when the address isn't in the set, as after a Cut that failed.
bool PeerNetworks::Mend(const std::string& role) {
  return Run("nft 'delete element inet zsoak cut { " + PeerAddress(role) + " }'");
}

}  // namespace zyn::system::soak
