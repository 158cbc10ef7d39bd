/*
 * Finds out whether a node's management interface has IPv4, IPv6 or both, by running local tools
 * and parsing what they print. The constructor picks a Node subclass from the node type once;
 * FetchManagementInterfaceType then asks that object and stores its answer. The subclasses run
 * their tools through ExecuteCmd, and the edge and KVO ones read JSON through BuildPTree and
 * collect two flags that TypeFromFlags combines. Everything runs on the caller's thread, which can
 * be held for a long time by commands and sleeps.
 */
#include "proxy/management_interface.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "platform/process/process_runner.h"
#include "platform/root/issue_file.h"
#include "platform/root/root_path.h"
#include "proxy/log.h"

namespace zyn::managementinterface {

namespace pt = boost::property_tree;
using ZynProxy::management_interface_log_level;

#define MI_LOG(level) ZYN_LOG(management_interface_log_level, (level)).subcomp("management-interface")
#define MI_ERROR() MI_LOG(LibraryLogLevel::ERROR).tag("MI0000")

namespace {

constexpr const char* kIp = "/sbin/ip";
constexpr const char* kNetstat = "/usr/bin/netstat";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kHvtool = "/bin/hvtool";
constexpr int kNapiTries = 100;

}  // namespace

// Neither flag set also gives IPV4_ONLY, so a node whose lookups failed looks the same as one that
// has only IPv4.
ManagementInterfaceType TypeFromFlags(bool ipv4, bool ipv6) {
  if (ipv4 && ipv6) return DUAL_STACK;
  if (ipv6) return IPV6_ONLY;
  return IPV4_ONLY;
}

// False for text that is not an IPv6 address and for link-local ones, whose first ten bits are
// those of fe80::/10. The mask keeps the top two bits of the second byte: 0xbf & 0xc0 is 0x80, so
// fe bf is refused, while 0xc0 & 0xc0 is 0xc0, so fe c0 passes.
bool IsUsableIpv6(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::string Node::ToolPath(const char* path) { return RootPath(path); }

// Returns the program's exit code, 127 when it cannot be run, and -1 for an empty argv, a failed
// start, a signal, the deadline, too much output or an I/O failure. out and err are cleared first,
// so callers may reuse the same strings for several commands.
int Node::ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& out, std::string& err,
                     std::chrono::milliseconds deadline) {
  out.clear();
  err.clear();
  if (argv.empty()) return -1;
  RunOptions options;
  options.spawn.argv = argv;
  // Makes the environment present but empty, which differs from leaving the optional unset. The
  // commands here are given as paths and do not depend on a PATH lookup.
  options.spawn.env.emplace();
  options.input = input;
  options.deadline = deadline;
  options.output_cap = kMaxOutput;
  RunResult run = RunProcess(options);
  // Incomplete input is only logged; the outcome below alone decides the result.
  if (!run.input_complete) {
    MI_ERROR().put("ManagementInterface: ExecuteCmd %s: Input failed. Input=%s, Err=%s\n", "ExecuteCmd", input.c_str(),
                   std::strerror(run.input_error));
  }
  using Outcome = RunResult::Outcome;
  switch (run.outcome) {
    // The output gathered before the signal is kept for the caller's failure log, although the
    // result is still -1. Cases that break meet at the error line after the switch.
    case Outcome::kSignaled:
      out = std::move(run.out);
      err = std::move(run.err);
      break;
    case Outcome::kExited:
      out = std::move(run.out);
      err = std::move(run.err);
      return run.exit_code;
    case Outcome::kCannotRun:
      // What a shell reports for a program it cannot run.
      return 127;
    case Outcome::kStartFailed:
      MI_ERROR().put("ManagementInterface: ExecuteCmd %s: Pipe or fork failed. Err=%s\n", "ExecuteCmd",
                     std::strerror(run.error));
      return -1;
    case Outcome::kDeadline:
      MI_LOG(LibraryLogLevel::WARNING).put("timeout invoked on select");
      break;
    case Outcome::kOutputCap:
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: ExecuteCmd output exceeds %zu bytes", kMaxOutput);
      break;
    case Outcome::kIoFailed:
      MI_LOG(LibraryLogLevel::WARNING).put("Could not read from command, error string [%s]", std::strerror(run.error));
      break;
  }
  MI_ERROR().put("ManagementInterface: ExecuteCmd %s: process terminated abnormally, outcome=%s, signal=%d\n",
                 "ExecuteCmd", OutcomeName(run.outcome), run.signal);
  return -1;
}

// Unreadable JSON gives an empty tree instead of an exception, so callers see it as missing keys
// or a loop with no elements.
pt::ptree Node::BuildPTree(const std::string& json) {
  pt::ptree tree;
  try {
    std::istringstream in(json);
    pt::read_json(in, tree);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: BuildPTree failed - reason: %s", e.what());
    return pt::ptree();
  }
  return tree;
}

void Node::LogCommandFailure(const std::string& label, int result, const std::string& out, const std::string& err) {
  MI_ERROR().put("ManagementInterface: Failed %s with ret: %d", label.c_str(), result);
  MI_ERROR().put("ManagementInterface: Failed %s with error: %s", label.c_str(), err.c_str());
  MI_ERROR().put("ManagementInterface: Failed %s with response: %s", label.c_str(),
                 out.empty() ? "empty" : out.c_str());
}

// Takes IPv4 for granted and looks only for IPv6, so the answer is DUAL_STACK or IPV4_ONLY and
// never IPV6_ONLY. A failed command counts as no IPv6.
ManagementInterfaceType ManagerNode::GetNodeManagementInterfaceData() {
  std::string out, err;
  // The scope filter leaves link-local addresses out, which is why any output at all is enough
  // below.
  const int rc = ExecuteCmd({ToolPath(kIp), "-6", "addr", "show", "scope", "global"}, "", out, err);
  ManagementInterfaceType answer = IPV4_ONLY;
  if (rc != 0) {
    LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV6", rc, out, err);
  } else if (out.empty()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: ManagerNode response is empty");
  } else {
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: ManagerNode dualStackEnabled true");
    answer = DUAL_STACK;
  }
  MI_LOG(LibraryLogLevel::INFO)
      .put("ManagementInterface: ManagerNode dualStackEnabled value: %d", answer == DUAL_STACK ? 1 : 0);
  return answer;
}

// Polls until a listener on the port shows up, sleeping one second after each listing that lacks
// it. With 100 such listings the caller is held for at least 100 seconds before it gets false.
bool EdgeNode::IsNAPIReady() {
  for (int attempt = 0; attempt < kNapiTries; ++attempt) {
    std::string out, err;
    // -n prints ports as numbers, which the text search below relies on; -l and -t narrow the list
    // to listening TCP sockets.
    const int rc = ExecuteCmd({ToolPath(kNetstat), "-lnt"}, "", out, err);
    if (rc != 0) {
      LogCommandFailure("netstat -lnt failed", rc, out, err);
      continue;
    }
    if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: netstat -lnt empty response");
      continue;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Both texts must stand on the same line, so that the state belongs to the socket with that
      // port.
      if (line.find(":7441") != std::string::npos && line.find("LISTEN") != std::string::npos) {
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: NAPI server is ready...");
        return true;
      }
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: NAPI server is not yet available, waiting to start");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

// A server that is not ready, a failed request and an empty answer all leave both flags false,
// which ends as IPV4_ONLY.
ManagementInterfaceType EdgeNode::GetNodeManagementInterfaceData() {
  bool ipv4 = false, ipv6 = false;
  if (!IsNAPIReady()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: IsNAPIReady() failed");
  } else {
    std::string out, err;
    // No shell takes quotes off, so the header goes without them.
    const int rc = ExecuteCmd({ToolPath(kCurl), "-v", "-H", "Content-Type: application/json", "-X", "GET",
                               "http://127.0.0.1:7441/api/v1/node/configuration"},
                              "", out, err);
    // curl writes its -v trace to stderr, so out holds only the response body. Without -f it exits
    // with 0 on an HTTP error status too, so an error body can reach the parser, which sets no
    // flag when management_interface is missing.
    if (rc != 0) {
      LogCommandFailure("NAPI curl ExecuteCmd failed", rc, out, err);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EDGECLI_API_IPv6 empty response");
    } else {
      CheckForIPv4AndIPv6Enablement(out, ipv4, ipv6);
    }
  }
  MI_LOG(LibraryLogLevel::INFO)
      .put("ManagementInterface: EDGE: isIPv4Enabled: %d isIPv6Enabled: %d", ipv4 ? 1 : 0, ipv6 ? 1 : 0);
  return TypeFromFlags(ipv4, ipv6);
}

// Sets each flag at the first address that qualifies and never clears one, so the caller must pass
// both as false. IPv6 is looked at first; if an exception comes later, a flag already set stays
// set.
void EdgeNode::CheckForIPv4AndIPv6Enablement(const std::string& json, bool& ipv4, bool& ipv6) {
  try {
    const pt::ptree tree = BuildPTree(json);
    // Throws when the key is missing, including for the empty tree that BuildPTree returns on bad
    // JSON; the catch below then ends the check. The reference points into tree, which must
    // outlive it.
    const pt::ptree& management = tree.get_child("management_interface");
    if (const auto list = management.get_child_optional("ip6_addresses")) {
      for (const auto& [key, element] : *list) {
        (void)key;
        // The default makes a missing key look like an empty address, so one odd element is
        // skipped instead of ending the whole check by an exception.
        const std::string address = element.get<std::string>("ip6_address", "");
        if (address.empty()) {
          MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: Individual IPv6(ip6_address) is empty");
          continue;
        }
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: Edge new IPv6 address found = %s", address.c_str());
        unsigned char bytes[16];
        // IsUsableIpv6 parses again, but it cannot tell malformed text from a link-local address;
        // this check gives the two their own log lines.
        const int parsed = inet_pton(AF_INET6, address.c_str(), bytes);
        if (parsed != 1) {
          MI_LOG(LibraryLogLevel::INFO)
              .put("ManagementInterface: EDGE inet_pton failure for IPv6 %s, error: %d", address.c_str(), parsed);
          continue;
        }
        if (!IsUsableIpv6(address)) {
          MI_LOG(LibraryLogLevel::INFO)
              .put("ManagementInterface: EDGE Ignoring Link Local IPv6 address %s", address.c_str());
          continue;
        }
        // An autoconfigured address does not count as configured, but a later one in the list
        // still may. Each candidate that gets this far costs one run of the ip tool.
        if (GetIpv6DynamicFlag(address)) continue;
        MI_LOG(LibraryLogLevel::INFO)
            .put("ManagementInterface: EDGE Configured IPv6 with address: %s", address.c_str());
        ipv6 = true;
        break;
      }
    } else {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: IPv6(ip6_addresses) node empty");
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: EDGE: isIPv6Enabled value is = %d", ipv6 ? 1 : 0);
    if (const auto list = management.get_child_optional("ip_addresses")) {
      for (const auto& [key, element] : *list) {
        (void)key;
        // Any non-empty text counts; unlike the IPv6 addresses it is not parsed.
        if (element.get<std::string>("ip_address", "").empty()) {
          MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: individual ip4(ip_address) is empty");
          continue;
        }
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: isIPv4Enabled true");
        ipv4 = true;
        break;
      }
    } else {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: IPv4(ip_addresses) empty");
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: EDGE: isIPv4Enabled value is = %d", ipv4 ? 1 : 0);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: Caught exception in EdgeNode::CheckForIPv4AndIPv6Enablement() - reason: %s",
                   e.what());
  }
}

// True only when the address is listed with global scope and both the dynamic and mngtmpaddr
// flags. A failed command, empty output or an address not listed gives false, and the caller then
// counts the address as configured.
bool EdgeNode::GetIpv6DynamicFlag(const std::string& address) {
  std::string out, err;
  const int rc = ExecuteCmd({ToolPath(kIp), "-6", "addr", "show", "dynamic"}, "", out, err);
  if (rc != 0) {
    LogCommandFailure("SHOW_DYNAMIC_IPv6", rc, out, err);
    return false;
  }
  if (out.empty()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode::GetIpv6DynamicFlag output is empty");
    return false;
  }
  // One address per "inet6" line: "inet6 ADDR/PREFIX scope global dynamic
  // mngtmpaddr ..."; the flags are those of that line only.
  unsigned char wanted[16];
  if (inet_pton(AF_INET6, address.c_str(), wanted) != 1) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, prefix;
    // Passes over lines that do not start with an address entry, such as the interface headers and
    // lifetime lines that ip prints around them.
    if (!(words >> word) || word != "inet6" || !(words >> prefix)) continue;
    // Cuts the prefix length off: "::5/64" becomes "::5". Without a slash, find gives npos and the
    // whole word is kept.
    const std::string text = prefix.substr(0, prefix.find('/'));
    unsigned char listed[16];
    // Compares the 16 bytes and not the text, because one address can be spelt in several ways,
    // with zeros shortened or letters in either case.
    if (inet_pton(AF_INET6, text.c_str(), listed) != 1 || std::memcmp(listed, wanted, sizeof wanted) != 0) continue;
    bool global = false, dynamic = false, mngtmpaddr = false;
    std::string previous;
    while (words >> word) {
      // The word counts only directly after "scope", which is what previous is kept for; the other
      // two flags stand alone.
      if (previous == "scope" && word == "global") global = true;
      if (word == "dynamic") dynamic = true;
      if (word == "mngtmpaddr") mngtmpaddr = true;
      previous = word;
    }
    if (global && dynamic && mngtmpaddr) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: EDGE Ignoring IPV6_DYNAMIC_AUTOCONF_FLAG ipv6 address %s", address.c_str());
      return true;
    }
    // The first line that lists the address decides; later ones are not read.
    return false;
  }
  return false;
}

namespace {

const char* const kHvtoolPrefix[] = {"--formatter=json", "network", "ip", "interface"};

// Puts the tool and its fixed words before the given ones: {"list"} becomes hvtool
// --formatter=json network ip interface list.
std::vector<std::string> HvtoolCommand(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv{Node::ToolPath(kHvtool)};
  for (const char* word : kHvtoolPrefix) argv.emplace_back(word);
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

}  // namespace

// Lists the interfaces, finds the one tagged for management and asks for its addresses. The IPv4
// and IPv6 queries are independent, so a failure of one leaves only its own flag false. An
// exception drops both flags and answers IPV4_ONLY.
ManagementInterfaceType KvoNode::GetNodeManagementInterfaceData() {
  bool ipv4 = false, ipv6 = false;
  try {
    std::string out, err;
    const int rc = ExecuteCmd(HvtoolCommand({"list"}), "", out, err);
    std::optional<std::string> name;
    if (rc != 0) {
      LogCommandFailure("KVO_CMD_IP_INTERFACE_LIST", rc, out, err);
    } else if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_LIST empty response");
    } else if (!GetManagementInterface(out, name) || !name) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: management is not found");
    } else {
      const int rc4 = ExecuteCmd(HvtoolCommand({"ipv4", "get", "-i", *name}), "", out, err);
      if (rc4 != 0) {
        LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV4", rc4, out, err);
      } else if (out.empty()) {
        MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_IPV4 empty response");
      } else {
        ipv4 = IsIPv4Enabled(out, *name);
      }
      // This command takes no interface name, so IsIPv6Enabled has to pick the management
      // interface's entries out of the answer.
      const int rc6 = ExecuteCmd(HvtoolCommand({"ipv6", "address", "list"}), "", out, err);
      if (rc6 != 0) {
        LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV6", rc6, out, err);
      } else if (out.empty()) {
        MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_IPV6 empty response");
      } else {
        ipv6 = IsIPv6Enabled(out, *name);
      }
    }
    MI_LOG(LibraryLogLevel::INFO)
        .put("ManagementInterface: KVO: isIPv4Enabled: %d isIPv6Enabled: %d", ipv4 ? 1 : 0, ipv6 ? 1 : 0);
    return TypeFromFlags(ipv4, ipv6);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: Caught exception in KvoNode::GetNodeManagementInterfaceData() - reason: %s",
                   e.what());
    return IPV4_ONLY;
  }
}

// Asks for the tags of each named interface in turn and stops at the first with the management
// tag. An interface whose query fails or prints nothing is passed over, and name is written only
// when the result is true.
bool KvoNode::GetManagementInterface(const std::string& json, std::optional<std::string>& name) {
  const pt::ptree list = BuildPTree(json);
  // read_json turns the elements of a JSON array into children with empty keys, so only the
  // element matters here and in the loops below.
  for (const auto& [key, element] : list) {
    (void)key;
    const std::string candidate = element.get<std::string>("Name", "");
    if (candidate.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KvoNode::GetManagementInterface Name tag empty");
      continue;
    }
    std::string out, err;
    const int rc = ExecuteCmd(HvtoolCommand({"tag", "get", "-i", candidate}), "", out, err);
    if (rc != 0) {
      LogCommandFailure("KVO_CMD_IP_INTERFACE_TAG", rc, out, err);
      continue;
    }
    if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KvoNode::GetManagementInterface empty response");
      continue;
    }
    if (GetManagementTag(out)) {
      MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::GetManagementInterface true");
      name = candidate;
      return true;
    }
  }
  return false;
}

bool KvoNode::GetManagementTag(const std::string& json) {
  const pt::ptree tree = BuildPTree(json);
  const auto tags = tree.get_child_optional("Tags");
  if (!tags) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO node GetManagementTag(), tags node is empty");
    return false;
  }
  for (const auto& [key, tag] : *tags) {
    (void)key;
    // A plain string in the array is held as the child's own data. The match is exact, including
    // case.
    if (tag.data() == "Management") {
      MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: Kvo [Management] tag found for the management interface");
      return true;
    }
  }
  return false;
}

bool KvoNode::IsIPv4Enabled(const std::string& json, const std::string& name) {
  bool enabled = false;
  // The loop keeps the temporary tree alive until it ends, so the references to its elements stay
  // valid.
  for (const auto& [key, element] : BuildPTree(json)) {
    (void)key;
    // Property-tree paths split at dots only, so the space is part of a single key. An entry
    // counts when it has an address and carries the wanted name.
    const std::string address = element.get<std::string>("IPv4 Address", "");
    if (address.empty() || element.get<std::string>("Name", "") != name) continue;
    MI_LOG(LibraryLogLevel::INFO)
        .put("ManagementInterface: KVO node IPv4 is enabled with address: %s", address.c_str());
    enabled = true;
    break;
  }
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::IsIPv4Enabled value is = %d", enabled ? 1 : 0);
  return enabled;
}

// True at the first entry of the named interface whose address parses and is not link-local.
// Unlike the edge node's check, it does not ask whether the address is dynamic.
bool KvoNode::IsIPv6Enabled(const std::string& json, const std::string& name) {
  bool enabled = false;
  for (const auto& [key, element] : BuildPTree(json)) {
    (void)key;
    const auto address = element.get_optional<std::string>("Address");
    const auto interface = element.get_optional<std::string>("Interface");
    if (!address || !interface || *interface != name) continue;
    unsigned char bytes[16];
    // inet_pton accepts a bare address only; an entry with a prefix length, such as "/64", would
    // be skipped here.
    const int parsed = inet_pton(AF_INET6, address->c_str(), bytes);
    if (parsed != 1) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: KVO inet_pton failure for ipv6 %s, error: %d", address->c_str(), parsed);
      continue;
    }
    if (!IsUsableIpv6(*address)) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: KVO Ignoring Link Local ipv6 address %s", address->c_str());
      continue;
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KVO IPv6 is enabled with address = %s", address->c_str());
    enabled = true;
    break;
  }
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::IsIPv6Enabled value is = %d", enabled ? 1 : 0);
  return enabled;
}

// The two manager names match anywhere in the type, the others only as a whole: "zyn-manager-x"
// makes a ManagerNode, while "zyn-edge-x" is unknown and gives null.
std::unique_ptr<Node> ManagementInterface::MakeNode(const std::string& node_type) {
  if (node_type.find("zyn-manager") != std::string::npos || node_type.find("global-manager") != std::string::npos ||
      node_type == "zyn-cluster-control-plane") {
    return std::make_unique<ManagerNode>();
  }
  if (node_type == "zyn-edge") return std::make_unique<EdgeNode>();
  if (node_type == "zyn-kvo") return std::make_unique<KvoNode>();
  MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: Unknown nodeType");
  return nullptr;
}

ManagementInterface::ManagementInterface() {
  const std::string node_type = ReadNodeType(RootPath("/etc/zyn_issue"));
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: nodeType: %s", node_type.c_str());
  // May be null for an unknown type, so node_ must be checked before use. The choice is not made
  // again later.
  node_ = MakeNode(node_type);
}

ManagementInterface& ManagementInterface::GetInstance() {
  // Built on the first call, which C++ makes safe between threads, so the node type is read once
  // per process.
  static ManagementInterface instance;
  return instance;
}

void ManagementInterface::FetchManagementInterfaceType() {
  // With an unknown node type the stored type stays as it was.
  if (!node_) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: FetchManagementInterfaceType node_ nullptr");
    return;
  }
  SetType(node_->GetNodeManagementInterfaceData());
}

std::string ManagementInterface::ReadNodeType(const std::string& path) const { return ReadNodeTypeLine(path); }

}  // namespace zyn::managementinterface
