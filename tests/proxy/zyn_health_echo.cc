// zyn_health_echo: echoes through the daemon-health service of a daemon.
//
//   zyn_health_echo URI [TEXT] [--count N]
//
// Connects to URI, sends TEXT (default "ping") N times (default 1) and
// prints "echo <answer>" for the last answer. Exit status 0 when every echo
// came back with the text, 1 on bad options, 2 otherwise.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/proxy/health_echo.h"
#include "tests/support/flags.h"

int main(int argc, char** argv) {
  std::string uri, text = "ping";
  int64_t count = 1;
  std::vector<std::string> words;
  zyn::testing::Flags flags;
  flags.Number("--count", &count).Words(&words);
  const bool parsed = flags.Parse(argc, argv) && words.size() <= 2;
  if (!words.empty()) uri = words[0];
  if (words.size() > 1) text = words[1];
  if (!parsed || uri.empty() || count < 1) {
    std::cerr << "usage: zyn_health_echo URI [TEXT] [--count N]\n";
    return 1;
  }
  zyn::rpc::peer::PeerNode node(zyn::rpc::peer::PeerNode::Options{});
  std::string answer;
  for (int64_t i = 0; i < count; ++i) {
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
