// The agent attached to the management plane, with two zyn_test_hub hubs
// (hub A hosting the master MP) and local daemons as zyn_test_peer clients:
//
//   - unary Echo calls of B bytes (default 1 KiB), one at a time, to
//     "zyn://<hub A>" through the daemon's 127.0.0.1:4096, against the same
//     calls made directly to hub A: calls per second, p50 and p99;
//   - one server stream of M messages of S bytes (default 2,000 of 16 KiB),
//     through the daemon and direct: MiB/s;
//   - failover: hub A SIGKILLed in RDY, the time until the daemon is in RDY
//     again on hub B (its "WAIT -> RDY" line), over K kills (default 20):
//     p50 and p99.
//
//   attach_bench [--calls N] [--size B] [--kills K]
//
// Runs in a network namespace of its own (the daemon holds :4096).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/proxy_process.h"

namespace {

namespace msg = quorix::zyn::messaging;
using zyn::mpa::testing::AphFile;
using zyn::mpa::testing::Hub;
using zyn::mpa::testing::HubProcess;
using zyn::proxy::testing::ProxyProcess;
using zyn::proxy::testing::ProxyRoot;

constexpr const char* kHubA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kHubB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kMpA = "aaaaaaaa-1111-4000-8000-00000000000a";
constexpr const char* kMpB = "bbbbbbbb-1111-4000-8000-00000000000b";

// Splits a result line at white space and each word at its first '='. "unary rate=100 p50_us=3"
// gives rate and p50_us; the word without '=' is dropped. Values stay text, and a repeated key
// keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// Runs one test client to its end and returns its figures. Success is judged by a "unary " or
// "stream " result in the output, not by an exit status; stderr is merged in so that the exception
// carries the client's own message.
std::map<std::string, std::string> Client(const std::string& connect, const std::string& destination,
                                          const std::string& mode) {
  std::string command = std::string(ZYN_TEST_PEER_PATH) + " --connect " + connect;
  // Left out for the direct runs, which talk to hub A itself and need no onward address.
  if (!destination.empty()) command += " --destination " + destination;
  const std::string out = zyn::net::testing::RunCommand(command + " " + mode + " 2>&1");
  if (out.find("unary ") == std::string::npos && out.find("stream ") == std::string::npos) {
    throw std::runtime_error("client failed: " + out);
  }
  return Fields(out);
}

// Writes a configuration listing both hubs, each with its one MP entity. The flag only moves the
// master mark: true puts it on hub A's MP, false on hub B's. Hubs, ports and uuids are the same in
// both variants, so switching files changes nothing but the master.
void WriteScenario(const std::string& path, uint16_t a_port, uint16_t b_port, bool a_master) {
  msg::ConfigurationMsg configuration;
  for (const auto& [uuid, port, mp, master] :
       {std::tuple{kHubA, a_port, kMpA, a_master}, std::tuple{kHubB, b_port, kMpB, !a_master}}) {
    msg::ApplProxyCfgMsg* entry = configuration.add_appl_proxy_cfg();
    *entry->mutable_uuid() = zyn::UuidTextToMsgOrNil(uuid);
    entry->mutable_ipv4()->add_addresses()->set_address(0x7f000001);
    entry->set_port(port);
    msg::EntityInfoMsg* entity = entry->add_entities();
    entity->set_entity_type(msg::EntityInfoMsg::MP);
    *entity->mutable_entity_uuid() = zyn::UuidTextToMsgOrNil(mp);
    entity->set_is_master(master);
  }
  configuration.set_configuration_hash("h");
  std::string text;
  google::protobuf::TextFormat::PrintToString(configuration, &text);
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // hub is told to read it.
  std::ofstream(path) << text;
}

// Two hubs and the daemon attached to hub A.
struct Setup {
  // The order matters: both ports are chosen first because each scenario names both hubs, the
  // files are written before the hubs that load them, and the appliance file is written before the
  // daemon starts. The constructor returns only once the daemon has reported RDY, so callers can
  // send calls at once.
  Setup() {
    a_port = zyn::net::testing::FreePort();
    b_port = zyn::net::testing::FreePort();
    WriteScenario(dir.File("a.cfg"), a_port, b_port, true);
    WriteScenario(dir.File("b.cfg"), a_port, b_port, false);
    a = std::make_unique<HubProcess>(
        kHubA, std::vector<std::string>{"--listen", "tcp://127.0.0.1:" + std::to_string(a_port), "--scenario",
                                        dir.File("a.cfg")});
    // Hub B also starts with a.cfg, so both hubs agree that hub A's MP is the master. The failover
    // loop switches hub B to b.cfg later.
    b = std::make_unique<HubProcess>(
        kHubB, std::vector<std::string>{"--listen", "tcp://127.0.0.1:" + std::to_string(b_port), "--scenario",
                                        dir.File("a.cfg")});
    AphFile file;
    file.hubs.push_back(
        Hub{kHubA, "127.0.0.1", "", "", "", std::to_string(a_port), "false", "", {{"MP", kMpA, "true"}}});
    file.hubs.push_back(
        Hub{kHubB, "127.0.0.1", "", "", "", std::to_string(b_port), "false", "", {{"MP", kMpB, "false"}}});
    root.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    proxy = std::make_unique<ProxyProcess>(root, std::vector<std::string>{});
    if (!proxy->WaitFor("ForwardingEngine: State transition 'WAIT' -> 'RDY'", std::chrono::seconds(60))) {
      throw std::runtime_error("the daemon did not attach");
    }
  }
  // Members are destroyed in reverse: first the daemon, then the hubs, and last the directories
  // holding the files they were given.
  zyn::testing::TempDir dir;
  ProxyRoot root;
  uint16_t a_port = 0, b_port = 0;
  std::unique_ptr<HubProcess> a, b;
  std::unique_ptr<ProxyProcess> proxy;
};

// Index q * (n - 1), rounded down. With 20 kills, p50 takes index 9 and p99 index 18 (0.99 * 19 =
// 18.81), the second largest. The list must not be empty, as n - 1 would wrap around; main checks
// this before calling.
double At(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 20000, size = 1024, kills = 20;
  // Arguments are read in pairs. An unknown flag is skipped together with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (flag == "--calls")
      calls = value;
    else if (flag == "--size")
      size = value;
    else if (flag == "--kills")
      kills = value;
  }
  try {
    {
      // Lives in a block of its own, so this daemon has released port 4096 before the failover
      // rounds start theirs.
      Setup setup;
      const std::string unary = "--calls " + std::to_string(calls) + " --size " + std::to_string(size);
      const std::string stream = "--stream 2000 --size 16384";
      const std::string direct = "tcp://127.0.0.1:" + std::to_string(setup.a_port);
      auto via = Client("tcp://127.0.0.1:4096", std::string("zyn://") + kHubA, unary);
      auto straight = Client(direct, "", unary);
      auto via_stream = Client("tcp://127.0.0.1:4096", std::string("zyn://") + kHubA, stream);
      auto straight_stream = Client(direct, "", stream);
      std::printf("unary Echo calls of %ld bytes, %ld calls:\n", size, calls);
      std::printf("  %-26s %10s %10s %10s\n", "", "calls/s", "p50 us", "p99 us");
      std::printf("  %-26s %10s %10s %10s\n", "through zyn-proxy :4096", via["rate"].c_str(), via["p50_us"].c_str(),
                  via["p99_us"].c_str());
      std::printf("  %-26s %10s %10s %10s\n", "direct to the hub", straight["rate"].c_str(), straight["p50_us"].c_str(),
                  straight["p99_us"].c_str());
      std::printf("server stream of 2000 x 16 KiB: through zyn-proxy %s MiB/s, direct %s MiB/s\n",
                  via_stream["mib_per_s"].c_str(), straight_stream["mib_per_s"].c_str());
    }
    std::vector<double> failover_ms;
    for (long k = 0; k < kills; ++k) {
      // Each round needs a new set, since the kill leaves hub A dead. Starting it is not part of
      // the measured time.
      Setup setup;
      // Hub B must name its own MP as master before hub A dies. Waiting for its confirmation keeps
      // the loading of the scenario out of the failover time.
      setup.b->Send("scenario " + setup.dir.File("b.cfg"));
      if (!setup.b->WaitForCount("scenario loaded", 1)) throw std::runtime_error("hub B took no scenario");
      // Taken just before the signal, so the figure covers the kill, the daemon noticing it and
      // the new attachment.
      const auto killed = std::chrono::steady_clock::now();
      setup.a->Kill();
      // A failover slower than 60 seconds ends the whole program with status 2 and is not recorded
      // as a sample.
      if (!setup.proxy->WaitFor("ForwardingEngine: State transition 'WAIT' -> 'RDY'", std::chrono::seconds(60))) {
        throw std::runtime_error("no failover");
      }
      failover_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
    }
    // With --kills 0 there are no samples, so the line is left out.
    if (!failover_ms.empty()) {
      std::printf("failover (master's hub killed -> RDY on the other), %ld kills: p50 %.1f ms, p99 %.1f ms\n", kills,
                  At(failover_ms, 0.5), At(failover_ms, 0.99));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "attach_bench: %s\n", e.what());
    return 2;
  }
}
