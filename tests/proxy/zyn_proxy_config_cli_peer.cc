// zyn_proxy_config_cli_peer: serves the configuration query service with a
// fixed controller connector and handshake, for the query tests.
//
//   zyn_proxy_config_cli_peer PROXY_CONFIG (cluster|other) [CLIENT_STATE]
//
// Loads PROXY_CONFIG and its controller-info file; "cluster" uses the
// handshake-client constructor (state CLIENT_STATE, none when absent),
// "other" the manager constructor with two controllers in a handover.
// Prints "serving" once listening and runs until its stdin closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "proxy/config_manager.h"
#include "proxy/proxy_config_cli_server.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/fixed_connector.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zyn_proxy_config_cli_peer PROXY_CONFIG (cluster|other) [CLIENT_STATE]\n";
    return 1;
  }
  auto config = boost::make_shared<zyn::ZynProxy::ConfigManager>(1235);
  if (!config->LoadProxyConfig(argv[1])) return 1;
  config->LoadControllerInfo(std::string());
  zyn::AsioZynProvider provider("config-cli-peer");
  auto connector = boost::make_shared<zyn::ZynProxy::testing::FixedConnector>();
  std::unique_ptr<zyn::ZynProxy::ProxyConfigCliServer> server;
  if (std::string(argv[2]) == "cluster") {
    zyn::ZynProxy::HandshakeClientView client;
    if (argc > 3) {
      const int state = std::stoi(argv[3]);
      client.state = [state] { return state; };
    }
    server = std::make_unique<zyn::ZynProxy::ProxyConfigCliServer>(provider, connector, config, client);
  } else {
    zyn::ZynProxy::HandshakeManagerView manager;
    manager.states = [] { return std::map<std::string, int>{{"ccp-active", 10}, {"ccp-passive", 4}}; };
    server = std::make_unique<zyn::ZynProxy::ProxyConfigCliServer>(provider, connector, config, manager);
  }
  server->Start();
  provider.RunAsync();
  std::printf("serving\n");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  provider.StopAndWait();
  server.reset();
  return 0;
}
