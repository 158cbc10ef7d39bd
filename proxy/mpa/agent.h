// The management-plane agent's objects that start-up builds: the hub
// connector, the TCP forwarding frontends, the security-context update
// handler and the agent (MPA) itself, with the constructors and operations
// start-up calls. The agent defines them; until it does, start-up skips the
// steps that build them (logging that it does).
//
// FrontendProviderMap: frontend to its master flag; keyed by the provider's
// pointer value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/ua_connection.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::mpa {

class AphConnectionManager : public UAconnection {
 public:
  AphConnectionManager(AsioZynProvider& provider, const std::string& private_key_file,
                       const std::string& certificate_file, uint32_t connect_timeout_ms, uint32_t max_connect_delay_s,
                       boost::shared_ptr<AphConfigManager> config);
};

class ForwardingFrontendProvider {
 public:
  ForwardingFrontendProvider(AsioZynProvider& provider, const std::string& listening_url);
  ~ForwardingFrontendProvider();
};

using FrontendProviderMap = boost::unordered_map<boost::shared_ptr<ForwardingFrontendProvider>, bool,
                                                 boost::hash<boost::shared_ptr<ForwardingFrontendProvider>>>;

class TnSecurityContextUpdateHandler {
 public:
  // `options`: runtime update enabled, transaction-log compaction interval.
  TnSecurityContextUpdateHandler(const std::string& txn_log_file, const std::string& certificate_file,
                                 const std::string& private_key_file, std::pair<bool, uint32_t> options,
                                 AsioZynProvider& provider);
};

class MPA {
 public:
  MPA(AsioZynProvider& provider, boost::shared_ptr<UAconnection> connector, const std::string& path,
      const FrontendProviderMap& frontends, boost::shared_ptr<IntentCertCache> cache,
      boost::shared_ptr<AphConfigManager> config, boost::shared_ptr<TnSecurityContextUpdateHandler> handler,
      bool no_exit, const zyn::net::Endpoint& forwarding_endpoint);
  ~MPA();
  // With `print_build_number` prints the agent's build number and succeeds
  // without further initialisation; false when the program's build number
  // cannot be read.
  bool Init(const std::string& hub_info_endpoint, bool print_build_number);
  // Starts the agent thread.
  void Start();
  // Interrupts the agent thread and joins it.
  void Stop();
};

}  // namespace zyn::mpa
