// The management-plane agent's objects that start-up builds: the hub
// connector (aph_connection_manager.h), the TCP forwarding frontends
// (forwarding_frontend_provider.h), the security-context update handler and
// the agent (MPA) itself, which owns the agent thread.
//
// MPA: start-up constructs it on the main thread, calls Init, Start, and
// after the main loop Stop. The agent thread waits for the node's uuid (the
// host configuration file, polled), then for a hub list (the appliance-info
// file, polled); a hub list found only after waiting ends the daemon with
// status 0 through the provider's stop mechanism (the ordinary shut-down
// runs). With a hub list it builds the forwarding engine and runs it until
// the engine ends or Stop interrupts the thread. An exception escaping the
// thread's body is logged and stops the daemon with a non-zero status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "platform/net/endpoint.h"
#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/aph_connection_manager.h"
#include "proxy/mpa/forwarding_frontend_provider.h"
#include "proxy/mpa/security_context_update_handler.h"
#include "proxy/mpa/ua_connection.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::mpa {

class ForwardingEngine;

// The product version compiled into the agent, and the agent's own build
// number (build settings).
struct ProductVersion {
  int major;
  int minor;
  int maintenance;
  int patch;
};
ProductVersion CompiledProductVersion();
int32_t AgentBuildNumber();
// "ZYN Version <major>.<minor>.<maintenance>.<patch> [ZYN build: <n>, MPA
// build: <m>]": the line the agent logs at start-up and the command
// socket's "version" answers.
std::string VersionLine(int32_t build_number);

class MPA {
 public:
  MPA(AsioZynProvider& provider, boost::shared_ptr<HubConnector> connector, const std::string& tn_uuid,
      const FrontendProviderMap& frontends, boost::shared_ptr<IntentCertCache> cache,
      boost::shared_ptr<AphConfigManager> config, boost::shared_ptr<TnSecurityContextUpdateHandler> handler,
      bool no_exit, const zyn::net::Endpoint& forwarding_endpoint);
  ~MPA();

  MPA(const MPA&) = delete;
  MPA& operator=(const MPA&) = delete;

  // With `print_build_number` prints "MPA build: <n>" first. False when the
  // issue file names another product version, or the handler fails.
  bool Init(const std::string& hub_info_endpoint, bool print_build_number);
  // Starts the agent thread (once).
  void Start();
  // Interrupts the agent thread, joins it and releases the engine. Throws
  // when called from the agent thread itself.
  void Stop();

  // The build number of the issue file's first line: 0 when the file is
  // missing, unreadable or malformed, -1 when it names another version.
  // `log`: say why.
  static int32_t ReadBuildNumber(bool log = true);

  // How often the host configuration and appliance-info files are polled
  // (10 s). Before Start.
  void SetPollInterval(std::chrono::milliseconds interval) { poll_interval_ = interval; }

  int32_t build_number() const { return build_number_; }
  const std::string& aph_info_endpoint() const { return aph_info_endpoint_; }
  // The engine, once the agent thread built it (for tests).
  boost::shared_ptr<ForwardingEngine> engine() const;

 private:
  void ThreadEntry();
  void Run();
  void WaitForNodeUuid(const std::string& path, std::chrono::milliseconds interval);

  AsioZynProvider& provider_;
  boost::shared_ptr<HubConnector> connection_;
  std::string tn_uuid_;
  FrontendProviderMap frontends_;
  int32_t build_number_ = 0;
  std::string aph_info_endpoint_;
  std::string stub_forwarding_endpoint_;
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
  boost::shared_ptr<AphConfigManager> aph_config_manager_;
  boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler_;
  std::unique_ptr<boost::thread> thread_;
  mutable std::mutex engine_lock_;
  boost::shared_ptr<ForwardingEngine> engine_;
  bool no_exit_;
  std::chrono::milliseconds poll_interval_{10000};
};

}  // namespace zyn::mpa
