// zyn_test_health_agent: the test health agent (TestHealthAgent) as a
// program, the node's health agent in the system cast.
//
//   zyn_test_health_agent --listen URI
//
// Serves quorix.zyn.sha.ShaPm on URI, prints "listening <uri>" once it
// serves and then reads commands on stdin, one a line, until "quit" or the
// end of stdin:
//
//   registrations        "count N": the registrations received so far
//   heartbeats           "count N": the heartbeats received so far
//   wait-registration    waits (bounded) for a first registration: "ok" or
//                        "timeout"
//   collect HANDLER KEY  sends a collect-metric request to HANDLER on the
//                        newest registration and waits for its
//                        acknowledgement: "ok <the metric on one line>"
//
// Other answers: "error <reason>". Exit status 0 after quit, 1 on bad
// options, 2 when URI cannot be served.
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include "proto/util/message_text.h"
#include "tests/services/sha/test_health_agent.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace {

using zyn::sha::testing::TestHealthAgent;
using zyn::testing::PrintLine;

std::string Command(TestHealthAgent& agent, const std::string& line) {
  std::istringstream in(line);
  std::string verb, handler, key;
  in >> verb >> handler >> key;
  if (verb == "registrations") return "count " + std::to_string(agent.registrations().size());
  if (verb == "heartbeats") return "count " + std::to_string(agent.heartbeats().size());
  if (verb == "wait-registration") return agent.WaitForRegistrations(1) ? "ok" : "timeout";
  if (verb == "collect" && !key.empty()) {
    const size_t before = agent.acks().size();
    if (!agent.Send(handler, 1, key, "req")) return "error no registration";
    if (!agent.WaitForAcks(before + 1)) return "error no acknowledgement";
    return "ok " + zyn::proto::ToString(agent.acks().back().metric());
  }
  return "error unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  zyn::testing::Flags flags;
  flags.Value("--listen", &listen);
  if (!flags.Parse(argc, argv) || listen.empty()) {
    std::fprintf(stderr, "usage: zyn_test_health_agent --listen URI\n");
    return 1;
  }
  try {
    TestHealthAgent agent(listen);
    PrintLine("listening " + listen);
    zyn::testing::ReadCommands([&](const std::string& line) { PrintLine(Command(agent, line)); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_test_health_agent: %s\n", e.what());
    return 2;
  }
  return 0;
}
