// Handover time of the controller connectivity: from a NEW_MASTER push of
// the active controller to the new master's handshake client becoming
// Active in the daemon (PREPARE_STUB to the new master, STOP to the old
// one, START to the new one, each acknowledged at once), over 50
// handovers back and forth between two test controllers. Prints p50, p99,
// minimum and maximum in milliseconds.
//
//   ccp_handover_bench [handovers]
//
// The daemon, the two controllers and the database run as processes of
// their own, in a network namespace of the benchmark's own when one can be
// made (so the daemon's fixed port 4096 meets no other run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/proxy/ccp/ccp_harness.h"

using namespace zyn::ZynProxy::testing;

int main(int argc, char** argv) {
  const int handovers = argc > 1 ? std::atoi(argv[1]) : 50;
  const bool isolated = EnterOwnNetworkNamespace();
  Database database;
  TestController a(kUuidA);
  TestController b(kUuidB);
  CcpRoot root(database.endpoint(), CcpRoot::Timeouts{});
  root.WriteControllerInfo(
      ControllerInfo({ControllerEntry(kUuidA, a.endpoint()), ControllerEntry(kUuidB, b.endpoint())}));
  // Attach to A first, wherever the daemon connects first.
  if (!b.Command("master " + std::string(kUuidA))) return 1;
  zyn::proxy::testing::ProxyProcess proxy(root, {});
  if (!proxy.WaitFor(EnteredState(kUuidA, "DataSyncStart") + " Changing state to Active")) {
    std::fprintf(stderr, "the daemon did not attach to A\n%s", proxy.Stdout().c_str());
    return 1;
  }
  if (!b.Command("master " + std::string(kUuidB))) return 1;

  std::vector<double> ms;
  TestController* from = &a;
  TestController* to = &b;
  for (int i = 0; i < handovers; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!from->Command("newmaster " + to->uuid())) {
      std::fprintf(stderr, "handover %d: no stream to push on\n", i);
      return 1;
    }
    if (!proxy.WaitFor(EnteredState(to->uuid(), "DataSyncStart") + " Changing state to Active")) {
      std::fprintf(stderr, "handover %d did not complete\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // The old master is let go before the next push, so each handover
    // starts from one attached controller.
    if (!from->WaitFor("connection down")) {
      std::fprintf(stderr, "handover %d: the old master kept its connection\n", i);
      return 1;
    }
    std::swap(from, to);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf(
      "handover NEW_MASTER -> new master Active over %zu handovers%s: p50 %.2f ms, p99 %.2f ms, min %.2f ms, "
      "max %.2f ms\n",
      ms.size(), isolated ? "" : " (shared network namespace)", at(0.5), at(0.99), ms.front(), ms.back());
  proxy.Signal(SIGTERM);
  return proxy.Finish() == std::optional<int>(0) ? 0 : 1;
}
