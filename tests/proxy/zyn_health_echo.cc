// zyn_health_echo: echoes through the daemon-health service of a daemon.
//
//   zyn_health_echo URI [TEXT] [--count N]
//
// Connects to URI, sends TEXT (default "ping") N times (default 1) and
// prints "echo <answer>" for the last answer. Exit status 0 when every echo
// came back with the text, 1 on bad options, 2 otherwise.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/proxy/health_echo.h"

int main(int argc, char** argv) {
  std::string uri, text = "ping";
  long count = 1;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::stol(argv[++i]);
    } else if (positional == 0) {
      uri = arg;
      ++positional;
    } else if (positional == 1) {
      text = arg;
      ++positional;
    } else {
      std::cerr << "usage: zyn_health_echo URI [TEXT] [--count N]\n";
      return 1;
    }
  }
  if (uri.empty() || count < 1) {
    std::cerr << "usage: zyn_health_echo URI [TEXT] [--count N]\n";
    return 1;
  }
  zyn::rpc::peer::PeerNode node(zyn::rpc::peer::PeerNode::Options{});
  std::string answer;
  for (long i = 0; i < count; ++i) {
    std::string error;
    auto echoed = zyn::proxy::testing::HealthEcho(node, uri, text, &error);
    if (!echoed || *echoed != text) {
      std::cerr << "zyn_health_echo: " << (echoed ? "wrong answer '" + *echoed + "'" : error) << "\n";
      return 2;
    }
    answer = *echoed;
  }
  std::printf("echo %s\n", answer.c_str());
  return 0;
}
