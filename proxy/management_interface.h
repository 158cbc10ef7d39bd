// zyn::managementinterface: the start-up probe that tells whether the node
// is managed over IPv4 only, IPv6 only or both, and the process-wide
// ManagementInterface that keeps the answer.
//
// ManagementInterface::GetInstance constructs the one instance on its first
// call (thread-safe): it reads the node type from the issue file and picks
// the probe of that node type (ManagerNode, EdgeNode, KvoNode, or none).
// Start-up runs FetchManagementInterfaceType once on the main thread before
// other threads exist; afterwards the answer is only read, from any thread.
//
// The probes run the node's tools (/sbin/ip, /usr/bin/netstat,
// /usr/bin/curl, /bin/hvtool) by their absolute path under the root
// directory (ZYN_ROOT), without a shell and with an empty environment. Each
// command has one overall deadline; a command still running then is killed
// and reaped, and output beyond a generous cap ends it too. No failure of a
// probe is fatal: it contributes nothing to the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace zyn::managementinterface {

enum ManagementInterfaceType : uint32_t {
  IPV4_ONLY = 0,
  IPV6_ONLY = 1,
  DUAL_STACK = 2,
};

// The answer from the two flags of the edge and hypervisor probes.
ManagementInterfaceType TypeFromFlags(bool ipv4, bool ipv6);

// True when `address` parses as IPv6 and is not link-local (fe80::/10).
bool IsUsableIpv6(const std::string& address);

// The abstract probe.
class Node {
 public:
  // A command running longer than this is killed.
  static constexpr std::chrono::milliseconds kCommandDeadline{60000};
  // Standard output or error beyond this many bytes ends the command.
  static constexpr size_t kMaxOutput = 1 << 20;

  virtual ~Node() = default;
  // Runs argv[0] (an absolute path) with `argv` and an empty environment,
  // feeding `input` to its standard input and collecting its standard
  // output and error into `out` and `err`. Returns the exit status (0-255),
  // 127 when the program cannot be run, -1 when the command failed
  // otherwise (killed, deadline reached, output too large, no pipes or
  // fork); `out` and `err` are empty after a deadline or overflow.
  virtual int ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                         std::string& err, std::chrono::milliseconds deadline = kCommandDeadline);
  virtual ManagementInterfaceType GetNodeManagementInterfaceData() = 0;

  // The JSON text as a property tree; empty when it does not parse.
  boost::property_tree::ptree BuildPTree(const std::string& json);
  // The three error lines of a failed command.
  void LogCommandFailure(const std::string& label, int result, const std::string& out, const std::string& err);

  // `path` of a node tool under the root directory.
  static std::string ToolPath(const char* path);
};

class ManagerNode : public Node {
 public:
  ManagementInterfaceType GetNodeManagementInterfaceData() override;
};

class EdgeNode : public Node {
 public:
  ManagementInterfaceType GetNodeManagementInterfaceData() override;
  bool IsNAPIReady();
  void CheckForIPv4AndIPv6Enablement(const std::string& json, bool& ipv4, bool& ipv6);
  // True when `address` is a dynamic, autoconfigured address of the node.
  bool GetIpv6DynamicFlag(const std::string& address);
};

class KvoNode : public Node {
 public:
  ManagementInterfaceType GetNodeManagementInterfaceData() override;
  bool GetManagementInterface(const std::string& json, std::optional<std::string>& name);
  bool GetManagementTag(const std::string& json);
  bool IsIPv4Enabled(const std::string& json, const std::string& name);
  bool IsIPv6Enabled(const std::string& json, const std::string& name);
};

class ManagementInterface {
 public:
  static ManagementInterface& GetInstance();

  // The probe for `node_type`; null when the node type has none.
  static std::unique_ptr<Node> MakeNode(const std::string& node_type);

  void FetchManagementInterfaceType();
  void SetType(ManagementInterfaceType type) { type_ = type; }
  ManagementInterfaceType type() const { return type_; }
  bool IsIPv6Enabled() const { return type_ != IPV4_ONLY; }
  void Init() {}
  // The node type of the issue file at `path`; empty when it has none.
  std::string ReadNodeType(const std::string& path) const;

 private:
  ManagementInterface();

  std::unique_ptr<Node> node_;
  std::atomic<ManagementInterfaceType> type_{IPV4_ONLY};
};

}  // namespace zyn::managementinterface
