// What a controller that keeps answering wrongly costs the daemon: one test
// controller whose acknowledgement of a DataSync request has the wrong
// type (by default "ack prepare wrong"), the daemon attached to it, and
// over a window of wall time (5 s by default) the handshake restarts, the
// daemon's CPU seconds, its log lines and the CCP-session writes the
// database received. A well-behaved controller ("ack prepare now") gives
// the baseline.
//
//   ccp_retry_storm_bench [seconds] [ack-type ack-mode]
//
// The daemon, the controller and the database run as processes of their
// own, in a network namespace of the benchmark's own when one can be made.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/proxy/ccp/ccp_harness.h"

using namespace zyn::ZynProxy::testing;

namespace {

// User plus system CPU seconds of process `pid`.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 onward; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t Count(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string type = argc > 3 ? argv[2] : "prepare";
  const std::string mode = argc > 3 ? argv[3] : "wrong";
  const bool isolated = EnterOwnNetworkNamespace();
  Database database;
  TestController a(kUuidA);
  if (!a.Command("ack " + type + " " + mode)) return 1;
  CcpRoot root(database.endpoint(), CcpRoot::Timeouts{});
  root.WriteControllerInfo(ControllerInfo({ControllerEntry(kUuidA, a.endpoint())}));
  zyn::proxy::testing::ProxyProcess proxy(root, {});
  const std::string init = EnteredState(kUuidA, "Starting") + " Init connId";
  if (!proxy.WaitFor(init)) {
    std::fprintf(stderr, "the daemon did not start a handshake with A\n%s", proxy.Stdout().c_str());
    return 1;
  }
  const size_t first = proxy.lines().size();
  const int writes_before = database.Count("modify");
  const double cpu_before = CpuSeconds(proxy.pid());
  // Reads (and keeps) the daemon's lines for the whole window.
  proxy.WaitFor("a line no daemon prints", std::chrono::seconds(seconds));
  const double cpu = CpuSeconds(proxy.pid()) - cpu_before;
  const int writes = database.Count("modify") - writes_before;
  const auto& lines = proxy.lines();
  std::printf("ack %s %s over %d s%s: %zu handshake restarts, %.2f CPU-seconds, %zu log lines, %d session writes\n",
              type.c_str(), mode.c_str(), seconds, isolated ? "" : " (shared network namespace)",
              Count(lines, first, init), cpu, lines.size() - first, writes);
  proxy.Signal(SIGTERM);
  proxy.Finish();
  return 0;
}
