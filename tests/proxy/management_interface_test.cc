// The management-interface probe over the node's real tools: ip, netstat
// and curl (linked into the test's root) in a network namespace of the test
// (loopback and a veth pair with static, dynamic and link-local addresses),
// a node API served on 127.0.0.1:7441 inside it, and a fake hypervisor
// tool. The namespace tests skip where no namespace can be made.
#include "proxy/management_interface.h"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/net/net_harness.h"

namespace zyn::managementinterface {
namespace {

namespace fs = std::filesystem;
using zyn::net::testing::TempDir;

// The real ip, netstat and curl under the root's fixed paths, the fake
// hypervisor tool answering from files in "<root>/hv", and ZYN_ROOT set to
// the root while it lives.
class ProbeRoot {
 public:
  // The finished tree is what the probes see through ZYN_ROOT, so it is complete before the
  // variable is set. Passing false leaves usr/bin/netstat out, which makes a node whose netstat is
  // missing.
  explicit ProbeRoot(bool with_netstat = true) {
    Link("/bin/ip", "sbin/ip");
    if (with_netstat) Link("/usr/bin/netstat", "usr/bin/netstat");
    Link("/usr/bin/curl", "usr/bin/curl");
    // The script below picks its answer by position: $5 is the verb and $8 the interface name, so
    // one word has to stand between the verb and -i. For verb tag and name vmk0 it prints
    // hv/tag-vmk0.json. A file the test did not write makes cat fail, and an unknown verb exits
    // with 3, so both look like a failing tool.
    fs::create_directories(File("hv"));
    // argv: --formatter=json network ip interface VERB ... [-i NAME]
    Write("bin/hvtool",
          "#!/bin/sh\nd=" + File("hv") +
              "\ncase \"$5\" in\n list) exec /bin/cat $d/list.json;;\n ipv4) exec /bin/cat $d/ipv4-$8.json;;\n"
              " ipv6) exec /bin/cat $d/ipv6.json;;\n tag) exec /bin/cat $d/tag-$8.json;;\nesac\nexit 3\n");
    // A file written through ofstream has no execute bit, and without it the script could not be
    // run as a program.
    fs::permissions(File("bin/hvtool"), fs::perms::owner_all);
    // The environment belongs to the whole process, so only one ProbeRoot may live at a time: a
    // second would redirect the first, and its end would clear the variable for both.
    setenv("ZYN_ROOT", temp_.path().c_str(), 1);
  }
  // The body runs before temp_ is destroyed, so the variable is gone before the directory it names
  // is given up.
  ~ProbeRoot() { unsetenv("ZYN_ROOT"); }
  std::string File(const std::string& relative) const { return temp_.path() + "/" + relative; }
  void Write(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(File(relative)).parent_path());
    std::ofstream(File(relative)) << text;
  }

 private:
  // The target is the host's absolute path and need not exist for the link to be made, so a tool
  // the host lacks shows up only when a probe runs it.
  void Link(const std::string& target, const std::string& relative) {
    fs::create_directories(fs::path(File(relative)).parent_path());
    fs::create_symlink(target, File(relative));
  }
  TempDir temp_;
};

// ExecuteCmd through a probe object.
class AnyNode : public Node {
 public:
  // The value is never looked at: tests that use this class call only ExecuteCmd.
  ManagementInterfaceType GetNodeManagementInterfaceData() override { return IPV4_ONLY; }
};

// One command and what it must leave behind. Output is checked by size, so large outputs need no
// expected text; its content is compared only when there is input, which the command must then
// echo unchanged.
struct CommandCase {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  int result;
  size_t out_size;
  std::string err;
};

class ExecuteCmdTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ExecuteCmdTest, RunsWithoutAShellAndCollectsBothStreams) {
  const CommandCase& c = GetParam();
  AnyNode node;
  // Both strings start filled, so a call that appended to them or left them untouched would fail
  // the checks.
  std::string out = "stale", err = "stale";
  EXPECT_EQ(node.ExecuteCmd(c.argv, c.input, out, err), c.result);
  EXPECT_EQ(out.size(), c.out_size);
  EXPECT_EQ(err, c.err);
  // The size alone would not do here: "hello" and the initial "stale" are both 5 bytes long.
  if (!c.input.empty()) {
    EXPECT_EQ(out, c.input);
  }
}

// 100000 bytes exceed the usual 64 KiB pipe buffer on Linux, so that case passes only if the
// output is drained while the child still runs. Together the two head cases place the cap between
// 100000 and 2000000 bytes, and going over it gives -1 with no output rather than a cut-off one. A
// program that cannot be found gives 127, as a shell would.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExecuteCmdTest,
    ::testing::Values(
        CommandCase{"MissingProgram", {"/nonexistent/tool", "-v"}, "", 127, 0, ""},
        CommandCase{"ExitStatusAndStderr", {"/bin/sh", "-c", "echo oops >&2; exit 3"}, "", 3, 0, "oops\n"},
        CommandCase{"LargeOutputCollectedWhole", {"/usr/bin/head", "-c", "100000", "/dev/zero"}, "", 0, 100000, ""},
        CommandCase{"InputReachesTheChild", {"/bin/cat"}, "hello", 0, 5, ""},
        CommandCase{"EmptyEnvironment", {"/usr/bin/env"}, "", 0, 0, ""},
        CommandCase{"OutputBeyondTheCapFails", {"/usr/bin/head", "-c", "2000000", "/dev/zero"}, "", -1, 0, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(ExecuteCmdDeadlineTest, AHangingToolIsKilledAndReapedAtItsDeadline) {
  TempDir dir;
  const std::string pid_file = dir.File("pid");
  AnyNode node;
  std::string out, err;
  // The shell records its own pid and then replaces itself with sleep through exec, so the number
  // in the file is that of the process still hanging when the 300 ms run out.
  EXPECT_EQ(node.ExecuteCmd({"/bin/sh", "-c", "echo partial; echo $$ > " + pid_file + "; exec /bin/sleep 1000"}, "",
                            out, err, std::chrono::milliseconds(300)),
            -1);
  // The child did print "partial" before it hung; a call that times out hands back none of it.
  EXPECT_EQ(out, "");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Signal 0 only asks whether the pid exists. A killed but unreaped child would still be found,
  // so ESRCH shows that it was waited for as well.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Edge and kvo need the exact name: a suffix or even a trailing space gives no probe. Several
// different names lead to the manager probe.
TEST(MakeNodeTest, NodeTypePicksTheProbe) {
  const std::map<std::string, std::string> cases = {{"zyn-manager-appliance", "manager"},
                                                    {"my-global-manager", "manager"},
                                                    {"zyn-cluster-control-plane", "manager"},
                                                    {"zyn-edge", "edge"},
                                                    {"zyn-kvo", "kvo"},
                                                    {"zyn-edge-1", ""},
                                                    {"zyn-kvo ", ""},
                                                    {"zyn-bms", ""},
                                                    {"", ""}};
  for (const auto& [type, expected] : cases) {
    const auto node = ManagementInterface::MakeNode(type);
    std::string got;
    // A dynamic_cast of a null pointer gives null, so a type without a probe leaves the text
    // empty.
    if (dynamic_cast<ManagerNode*>(node.get())) got = "manager";
    if (dynamic_cast<EdgeNode*>(node.get())) got = "edge";
    if (dynamic_cast<KvoNode*>(node.get())) got = "kvo";
    EXPECT_EQ(got, expected) << "'" << type << "'";
  }
}

// Each entry of files becomes one answer of the fake tool. An interface or verb without a file
// makes the tool fail, so a case lists just the answers its probe is meant to need.
struct KvoCase {
  const char* name;
  std::map<std::string, std::string> files;  // under hv/
  ManagementInterfaceType expected;
};

class KvoProbeTest : public ::testing::TestWithParam<KvoCase> {};

TEST_P(KvoProbeTest, AnswersFromTheManagementInterface) {
  ProbeRoot root;
  for (const auto& [name, text] : GetParam().files) root.Write("hv/" + name, text);
  KvoNode node;
  EXPECT_EQ(node.GetNodeManagementInterfaceData(), GetParam().expected);
}

const char* kOneInterface = R"([{"Name":"vmk0"}])";
// The wanted tag comes second, so a probe that looked only at the first tag would miss it.
const char* kManagementTag = R"({"Tags":["VMotion","Management"]})";

// An empty IPv4 address counts as none. IPv6 entries count only for the tagged interface: one for
// vmk9 and one naming no interface leave the result at IPV4_ONLY. The last two cases provide no
// addresses at all, so their IPV4_ONLY is the fallback and not something read from the tool.
INSTANTIATE_TEST_SUITE_P(
    Hypervisor, KvoProbeTest,
    ::testing::Values(
        KvoCase{"Ipv4Only",
                {{"list.json", kOneInterface},
                 {"tag-vmk0.json", kManagementTag},
                 {"ipv4-vmk0.json", R"([{"Name":"vmk0","IPv4 Address":"10.0.0.5"}])"},
                 {"ipv6.json", "[]"}},
                IPV4_ONLY},
        KvoCase{"Ipv6Only",
                {{"list.json", kOneInterface},
                 {"tag-vmk0.json", kManagementTag},
                 {"ipv4-vmk0.json", R"([{"Name":"vmk0","IPv4 Address":""}])"},
                 {"ipv6.json",
                  R"([{"Interface":"vmk0","Address":"fe80::1"},{"Interface":"vmk0","Address":"2001:db8::5"}])"}},
                IPV6_ONLY},
        KvoCase{"SecondInterfaceCarriesTheTag",
                {{"list.json", R"([{"Name":"vmk0"},{"Name":"vmk1"}])"},
                 {"tag-vmk0.json", R"({"Tags":["VMotion"]})"},
                 {"tag-vmk1.json", kManagementTag},
                 {"ipv4-vmk1.json", R"([{"Name":"vmk1","IPv4 Address":"10.0.0.6"}])"},
                 {"ipv6.json", R"([{"Interface":"vmk1","Address":"2001:db8::6"}])"}},
                DUAL_STACK},
        KvoCase{"OtherInterfacesIpv6Ignored",
                {{"list.json", kOneInterface},
                 {"tag-vmk0.json", kManagementTag},
                 {"ipv4-vmk0.json", R"([{"Name":"vmk0","IPv4 Address":"10.0.0.5"}])"},
                 {"ipv6.json", R"([{"Interface":"vmk9","Address":"2001:db8::9"},{"Address":"2001:db8::8"}])"}},
                IPV4_ONLY},
        KvoCase{"NoManagementTag", {{"list.json", kOneInterface}, {"tag-vmk0.json", R"({"Tags":[]})"}}, IPV4_ONLY},
        KvoCase{"ListNotJson", {{"list.json", "not json"}}, IPV4_ONLY}),
    [](const ::testing::TestParamInfo<KvoCase>& info) { return std::string(info.param.name); });

// The root and its files have to be in place before the first GetInstance. The instance outlives
// the test, so another test using it in the same process would start from the type fetched here.
TEST(ManagementInterfaceTest, SingletonReadsTheIssueFileAndRunsItsProbeOnce) {
  ProbeRoot root;
  root.Write("etc/zyn_issue", "version: 1\nnode-type: zyn-kvo\nnode-type: zyn-edge\n");
  root.Write("hv/list.json", kOneInterface);
  root.Write("hv/tag-vmk0.json", kManagementTag);
  root.Write("hv/ipv4-vmk0.json", R"([{"Name":"vmk0","IPv4 Address":"10.0.0.5"}])");
  root.Write("hv/ipv6.json", R"([{"Interface":"vmk0","Address":"2001:db8::5"}])");
  ManagementInterface& mi = ManagementInterface::GetInstance();
  EXPECT_EQ(&mi, &ManagementInterface::GetInstance());
  // The files already describe a dual-stack node, but the answer stays false until the fetch has
  // run.
  EXPECT_FALSE(mi.IsIPv6Enabled());
  mi.FetchManagementInterfaceType();
  EXPECT_EQ(mi.type(), DUAL_STACK);
  EXPECT_TRUE(mi.IsIPv6Enabled());
  // With two node-type lines the first one counts; a file that does not exist gives an empty type.
  EXPECT_EQ(mi.ReadNodeType(root.File("etc/zyn_issue")), "zyn-kvo");
  EXPECT_EQ(mi.ReadNodeType(root.File("etc/absent")), "");
}

// The test's own network namespace: loopback up and a veth pair whose v0
// holds 10.9.0.1, the static 2001:db8::1, the dynamic autoconfigured
// 2001:db8::10 and link-local addresses. Duplicate address detection is
// off, so the flags ip prints are the addresses' own.
class Namespace {
 public:
  // The setup runs once per process and its result, failure included, is remembered. There is no
  // way back, so whatever runs later on this thread stays in the new namespace.
  static bool Enter() {
    static const bool entered = [] {
      // On Linux this moves only the calling thread. Commands and threads started from it
      // afterwards inherit the namespace, which is how the tools and the NodeApi thread end up in
      // it too.
      if (unshare(CLONE_NEWNET) != 0) return false;
      return Run("/bin/ip link set lo up") && Run("/bin/ip link add v0 type veth peer name v1") &&
             Run("echo 0 > /proc/sys/net/ipv6/conf/v0/accept_dad") && Run("/bin/ip link set v0 up") &&
             Run("/bin/ip link set v1 up") && Run("/bin/ip -4 addr add 10.9.0.1/24 dev v0");
    }();
    return entered;
  }
  // A finite lifetime makes ip list the second address as dynamic, while the first, without one,
  // is permanent. Adding an address that is already there fails, so a flush has to come first.
  static bool AddGlobalIpv6() {
    return Run("/bin/ip -6 addr add 2001:db8::1/64 dev v0") &&
           Run("/bin/ip -6 addr add 2001:db8::10/64 dev v0 mngtmpaddr valid_lft 3000 preferred_lft 3000");
  }
  static bool FlushGlobalIpv6() { return Run("/bin/ip -6 addr flush dev v0 scope global"); }

 private:
  // The shell is needed for the redirection into /proc. Zero means that the shell ran and the
  // command succeeded.
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
};

// Serves `body` to every request on 127.0.0.1:7441 and keeps the requests.
class NodeApi {
 public:
  // Must be built after Namespace::Enter, since a socket belongs to the namespace of the thread
  // that creates it. The socket listens before the thread starts, so a client may connect as soon
  // as the constructor returns.
  explicit NodeApi(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The server closes each connection first, which can leave the port in TIME_WAIT; without this
    // option the next test's bind could then fail.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7441);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:7441");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~NodeApi() {
    // Shutting the listening socket down makes the blocked accept4 fail, which ends Serve. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // may still accept on it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char chunk[1024];
      // The headers may arrive in pieces, so the whole text so far is searched each time. If the
      // client stops early, what came is still recorded and answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      {
        // Recorded before the reply goes out, so a client that has its answer is sure to be
        // counted in requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      if (write(client, reply.data(), reply.size()) < 0) {
      }
      close(client);
    }
  }

  // Not changed after construction, so Serve reads it without the lock; mutex_ guards only
  // requests_.
  std::string body_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Namespace::Enter()) GTEST_SKIP() << "no network namespace can be made here";
    // An earlier test may have left the addresses or removed them. Flushing and adding again gives
    // every test the same two, and a failure here keeps the test body from running.
    ASSERT_TRUE(Namespace::FlushGlobalIpv6());
    ASSERT_TRUE(Namespace::AddGlobalIpv6());
  }
};

TEST_F(NamespaceTest, ManagerNodeIsDualStackExactlyWhenAGlobalIpv6AddressExists) {
  ProbeRoot root;
  ManagerNode node;
  EXPECT_EQ(node.GetNodeManagementInterfaceData(), DUAL_STACK);
  ASSERT_TRUE(Namespace::FlushGlobalIpv6());
  // v0 still has its link-local address, so that one does not count. The same node object gives a
  // new answer, so it reads the addresses on each call.
  EXPECT_EQ(node.GetNodeManagementInterfaceData(), IPV4_ONLY);
}

TEST_F(NamespaceTest, DynamicFlagIsReadPerAddress) {
  ProbeRoot root;
  EdgeNode node;
  EXPECT_TRUE(node.GetIpv6DynamicFlag("2001:db8::10"));
  // The static address is a prefix of the dynamic one's text.
  EXPECT_FALSE(node.GetIpv6DynamicFlag("2001:db8::1"));
  EXPECT_FALSE(node.GetIpv6DynamicFlag("2001:db8::99"));
}

struct EdgeCase {
  const char* name;
  const char* body;
  ManagementInterfaceType expected;
};

// Combines the namespace setup with parameters; WithParamInterface is used because TestWithParam
// would bring in a second Test base.
class EdgeProbeTest : public NamespaceTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeProbeTest, AnswersFromTheNodeApi) {
  ProbeRoot root;
  NodeApi api(GetParam().body);
  EdgeNode node;
  EXPECT_EQ(node.GetNodeManagementInterfaceData(), GetParam().expected);
  const auto requests = api.requests();
  // One request exactly: the probe does not ask again even when the body is not JSON.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /api/v1/node/configuration HTTP/1.1\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << requests[0];
}

// The result depends on the API's body and on v0 together: 2001:db8::1 and 2001:db8::10 are
// reported alike, but only the first counts, because ip shows the second as dynamic. An empty
// element is passed over and the search goes on. The last two cases end in the IPV4_ONLY fallback.
INSTANTIATE_TEST_SUITE_P(
    NodeApi, EdgeProbeTest,
    ::testing::Values(
        EdgeCase{"Ipv4Only", R"({"management_interface":{"ip_addresses":[{"ip_address":"10.9.0.1"}]}})", IPV4_ONLY},
        EdgeCase{
            "LinkLocalIgnored",
            R"({"management_interface":{"ip6_addresses":[{"ip6_address":"fe80::1"}],"ip_addresses":[{"ip_address":"10.9.0.1"}]}})",
            IPV4_ONLY},
        EdgeCase{
            "StaticGlobalAddress",
            R"({"management_interface":{"ip6_addresses":[{"ip6_address":"2001:db8::1"}],"ip_addresses":[{"ip_address":"10.9.0.1"}]}})",
            DUAL_STACK},
        EdgeCase{
            "DynamicAutoconfiguredAddressIgnored",
            R"({"management_interface":{"ip6_addresses":[{"ip6_address":"2001:db8::10"}],"ip_addresses":[{"ip_address":"10.9.0.1"}]}})",
            IPV4_ONLY},
        EdgeCase{"EmptyElementThenAUsableOne",
                 R"({"management_interface":{"ip6_addresses":[{"ip6_address":""},{"ip6_address":"2001:db8::1"}]}})",
                 IPV6_ONLY},
        EdgeCase{"NoManagementInterface", R"({"other":{}})", IPV4_ONLY}, EdgeCase{"NotJson", "<html>", IPV4_ONLY}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST_F(NamespaceTest, EdgeWithoutNetstatGivesUpWithoutAskingTheNodeApi) {
  ProbeRoot root(/*with_netstat=*/false);
  NodeApi api(R"({"management_interface":{"ip_addresses":[{"ip_address":"10.9.0.1"}]}})");
  EdgeNode node;
  EXPECT_EQ(node.GetNodeManagementInterfaceData(), IPV4_ONLY);
  // The body would also give IPV4_ONLY, so only the absence of requests shows that the probe
  // stopped before asking.
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace zyn::managementinterface
