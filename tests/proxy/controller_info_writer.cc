// Switches maintenance mode through a ConfigManager and kills itself
// (SIGKILL) when the controller-info rewrite reaches the given step:
//   zyn_controller_info_writer PROXY_CONFIG on|off STEP
#include <csignal>
#include <cstring>
#include <string>

#include "proxy/config_manager.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  zyn::ZynProxy::ConfigManager config(1235);
  if (!config.LoadProxyConfig(argv[1]) || !config.LoadControllerInfo("")) return 2;
  const std::string step = argv[3];
  config.SetRewriteHook([&](const char* name) {
    if (step == name) raise(SIGKILL);
  });
  config.ReloadControllerInfo(std::strcmp(argv[2], "on") == 0);
  return 3;
}
