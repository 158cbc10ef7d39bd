/*
 * Runs the management-plane agent on one boost thread, from the version check at start-up to the
 * release of the forwarding engine. Init comes before Start, because the build number and
 * hub-information endpoint it stores are passed to the engine that Run builds. Run goes through
 * two polling waits, for the node uuid and for the hub list, and their sleeps are boost
 * interruption points, which lets Stop end them early. The engine pointer is shared with callers
 * of engine() and is guarded by engine_lock_.
 */
#include "proxy/mpa/agent.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"
#include "proxy/mpa/forwarding_engine.h"
#include "proxy/mpa/log.h"
#include "services/provider/asio_zyn_provider.h"

#ifndef ZYN_PRODUCT_VERSION_MAJOR
// The major number alone guards this block, so a build that defines it must define the other three
// as well, or CompiledProductVersion does not compile.
#define ZYN_PRODUCT_VERSION_MAJOR 4
#define ZYN_PRODUCT_VERSION_MINOR 2
#define ZYN_PRODUCT_VERSION_MAINTENANCE 0
#define ZYN_PRODUCT_VERSION_PATCH 0
#endif
#ifndef ZYN_MPA_BUILD_NUMBER
#define ZYN_MPA_BUILD_NUMBER 1
#endif

namespace zyn::mpa {

namespace {

constexpr uint64_t kQueueCapacity = 255;
constexpr const char* kHostConfigFile = "/etc/quorix/zyn/host-cfg.xml";
constexpr const char* kIssueFile = "/etc/zyn_issue";
// Waiting lines are logged every this many seconds of waiting.
constexpr int64_t kWaitLogPeriodS = 900;

std::string ExpectedVersionText() {
  const ProductVersion v = CompiledProductVersion();
  return "version: " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.maintenance) +
         "." + std::to_string(v.patch);
}

std::string ThreadIdText(const boost::thread::id& id) {
  if (id == boost::thread::id()) return "{Not-any-thread}";
  std::ostringstream out;
  out << std::hex << id;
  return out.str();
}

}  // namespace

ProductVersion CompiledProductVersion() {
  return ProductVersion{ZYN_PRODUCT_VERSION_MAJOR, ZYN_PRODUCT_VERSION_MINOR, ZYN_PRODUCT_VERSION_MAINTENANCE,
                        ZYN_PRODUCT_VERSION_PATCH};
}

int32_t AgentBuildNumber() { return ZYN_MPA_BUILD_NUMBER; }

std::string VersionLine(int32_t build_number) {
  const ProductVersion v = CompiledProductVersion();
  return "ZYN Version " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.maintenance) + "." + std::to_string(v.patch) +
         " [ZYN build: " + std::to_string(build_number) + ", MPA build: " + std::to_string(AgentBuildNumber()) + "]";
}

// The provider is held by reference and must outlive the agent, while the frontend map is copied
// and the endpoint is kept as its URI text.
MPA::MPA(AsioZynProvider& provider, boost::shared_ptr<HubConnector> connector, const std::string& tn_uuid,
         const FrontendProviderMap& frontends, boost::shared_ptr<IntentCertCache> cache,
         boost::shared_ptr<AphConfigManager> config, boost::shared_ptr<TnSecurityContextUpdateHandler> handler,
         bool no_exit, const zyn::net::Endpoint& forwarding_endpoint)
    : provider_(provider),
      connection_(std::move(connector)),
      tn_uuid_(tn_uuid),
      frontends_(frontends),
      stub_forwarding_endpoint_(forwarding_endpoint.uri()),
      intent_cert_cache_(std::move(cache)),
      aph_config_manager_(std::move(config)),
      security_context_handler_(std::move(handler)),
      no_exit_(no_exit) {
  // The connector may be null here. It gets the same cache object that Run later gives the engine.
  if (connection_) connection_->SetIntentCertCache(intent_cert_cache_);
}

// An exception leaving a destructor ends the process, so what Stop throws is caught here: its own
// self-join error, or an interruption, since boost's join is an interruption point for the calling
// thread.
MPA::~MPA() {
  try {
    Stop();
  } catch (const boost::thread_interrupted&) {
    ZYN_MPA_LOG(zyn::DEBUG).put("~MPA(): boost::thread_interrupted exception in stop()");
  } catch (...) {
    ZYN_MPA_LOG(zyn::DEBUG).put("~MPA(): unknown exception in stop()");
  }
}

int32_t MPA::ReadBuildNumber(bool log) {
  const std::string path = RootPath(kIssueFile);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (log) {
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0107").put("ZYN issue file: %s doesn't exist.", path.c_str());
    }
    return 0;
  }
  if (log) {
    ZYN_MPA_LOG(zyn::DEBUG).put("Read from ZYN issue file: %s", path.c_str());
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    if (log) {
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0107").put("Cannot read from ZYN issue file: %s", path.c_str());
    }
    return 0;
  }
  const size_t dot = line.rfind('.');
  if (dot == std::string::npos) {
    if (log) {
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0107").put("Cannot find build number from line: %s", line.c_str());
    }
    return 0;
  }
  const std::string head = line.substr(0, dot);
  const std::string expected = ExpectedVersionText();
  if (head != expected) {
    if (log) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0112")
          .put("ZYN version \"%s\" is not equal to MPA version \"%s\".", head.c_str(), expected.c_str());
    }
    // Of the failures here this is the one that makes Init return false; the others give 0, with
    // which the agent still starts.
    return -1;
  }
  const std::string tail = line.substr(dot + 1);
  try {
    size_t used = 0;
    const long value = std::stol(tail, &used, 10);
    // A negative tail becomes 0, which keeps -1 reserved for the version mismatch, and the upper
    // bound keeps the cast below in range.
    if (value < 0 || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
  } catch (const std::exception&) {
    // stol throws when the tail does not begin with a number or the number exceeds long, so a line
    // that ends in its last dot also gives 0.
    return 0;
  }
}

bool MPA::Init(const std::string& hub_info_endpoint, bool print_build_number) {
  if (print_build_number) {
    // Printed, then the agent initialises as usual: the hub-information
    // endpoint must be set for the engine's services.
    std::printf("MPA build: %d\n", AgentBuildNumber());
    std::fflush(stdout);
  }
  build_number_ = ReadBuildNumber();
  if (build_number_ < 0) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0107").put("Cannot get ZYN build number.");
    return false;
  }
  ZYN_MPA_LOG(zyn::INFO).put("%s", VersionLine(build_number_).c_str());
  aph_info_endpoint_ = hub_info_endpoint;
  if (!security_context_handler_) {
    ZYN_MPA_LOG(zyn::INFO).put("MPA: no security-context update handler; runtime certificate updates are off");
    return true;
  }
  return security_context_handler_->Init();
}

void MPA::Start() {
  // thread_ has no lock, so Start and Stop must not run at the same time.
  if (thread_) return;
  thread_ = std::make_unique<boost::thread>([this] { ThreadEntry(); });
}

void MPA::Stop() {
  if (!thread_) return;
  // Checked before the interrupt, so a call from the agent thread throws without leaving an
  // interruption pending on itself.
  if (thread_->get_id() == boost::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "boost thread: trying joining itself");
  }
  thread_->interrupt();
  thread_->join();
  thread_.reset();
  // The pointer is moved out under the lock and released after it, so if this is the last
  // reference the engine is destroyed without engine_lock_ held. A caller that still holds a
  // pointer from engine() keeps the engine alive beyond Stop.
  boost::shared_ptr<ForwardingEngine> engine;
  {
    std::lock_guard<std::mutex> lock(engine_lock_);
    engine.swap(engine_);
  }
  engine.reset();
}

boost::shared_ptr<ForwardingEngine> MPA::engine() const {
  std::lock_guard<std::mutex> lock(engine_lock_);
  return engine_;
}

void MPA::ThreadEntry() {
  try {
    Run();
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception; without its own handler an
    // ordinary Stop would fall into the last one and end the daemon with status 1.
    ZYN_MPA_LOG(zyn::INFO).put("MPA interrupted");
  } catch (const std::exception& e) {
    // Nothing of the agent works any more: the daemon stops rather than
    // running on without its management-plane link.
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0101").put("MPA thread failed: %s. Stopping zyn-proxy", e.what());
    provider_.StopWithStatus(1);
  } catch (...) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0101").put("MPA thread failed: unknown exception. Stopping zyn-proxy");
    provider_.StopWithStatus(1);
  }
}

void MPA::Run() {
  ZYN_MPA_LOG(zyn::INFO).put("MPA: started on thread_id %s", ThreadIdText(boost::this_thread::get_id()).c_str());
  // A uuid given to the constructor skips this wait. Otherwise a normal return means that tn_uuid_
  // is set.
  if (tn_uuid_.empty()) WaitForNodeUuid(RootPath(kHostConfigFile), poll_interval_);
  if (aph_config_manager_->HasValidAphConfig()) {
    ZYN_MPA_LOG(zyn::INFO).put("MPA: APH config already initialized. Continuing execution.");
  } else {
    ZYN_MPA_LOG(zyn::INFO).put("MPA: Check for APH config in the config file.");
    int64_t waited_ms = 0;
    while (!aph_config_manager_->CheckAphConfigFile()) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(poll_interval_.count()));
      waited_ms += poll_interval_.count();
      // At the default 10000 ms this is first true after 90 sleeps, when waited_ms reaches 900000.
      if (waited_ms % (kWaitLogPeriodS * 1000) == 0) {
        ZYN_MPA_LOG(zyn::INFO).put("MPA: Waiting for config file to get created ...");
      }
    }
    if (!no_exit_) {
      // The daemon restarts with the hub list; the ordinary shut-down runs.
      ZYN_MPA_LOG(zyn::INFO).put("MPA: APH config successfully retrieved. Terminating tnProxy.");
      provider_.StopWithStatus(0);
      return;
    }
    ZYN_MPA_LOG(zyn::INFO).put("MPA: APH config successfully retrieved. Found no_exit_ flag. Continuing execution.");
  }
  // A successful Init leaves build_number_ at 0 or above, so the cast to unsigned keeps its value;
  // the -1 of a mismatch would turn into 4294967295.
  auto engine = boost::make_shared<ForwardingEngine>(
      tn_uuid_, aph_config_manager_, provider_, connection_, frontends_, aph_info_endpoint_, stub_forwarding_endpoint_,
      security_context_handler_, static_cast<uint32_t>(build_number_), kQueueCapacity);
  engine->RegisterConnectionCallbacks();
  {
    // Published before the blocking run below, so engine() can return it while the engine works.
    std::lock_guard<std::mutex> lock(engine_lock_);
    engine_ = engine;
  }
  engine->SetIntentCertCache(intent_cert_cache_);
  const bool started = engine->Run();
  // The engine's run returns at FIN, or when its dispatch loop ended on an
  // error: the daemon would then answer the management plane's heartbeats
  // and acknowledge updates that nothing applies any more, so it stops.
  const ForwardingEngine::State state = engine->LockState(10);
  if (state != ForwardingEngine::FIN) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0101")
        .put("MPA: forwarding engine stopped in state %s%s. Stopping zyn-proxy", ForwardingEngine::StateToString(state),
             started ? "" : " before it started");
    provider_.StopWithStatus(1);
  }
}

void MPA::WaitForNodeUuid(const std::string& path, std::chrono::milliseconds interval) {
  int64_t elapsed_ms = 0;
  for (;;) {
    std::string error;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      error = std::error_code(errno, std::generic_category()).message();
    } else {
      try {
        boost::property_tree::ptree tree;
        std::istringstream in(ReadBoundedFile(path));
        boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
        // The default value makes a missing config.uuid element look like an empty one, and both
        // lead to another round.
        const std::string uuid = tree.get<std::string>("config.uuid", "");
        if (!uuid.empty()) {
          tn_uuid_ = uuid;
          ZYN_MPA_LOG(zyn::INFO).put("Found UUID %s in %s", uuid.c_str(), path.c_str());
          return;
        }
        error = "Empty uuid in config.";
      } catch (const boost::property_tree::xml_parser_error& e) {
        // This type derives from std::exception, so its handler must stand first for the line
        // number to reach the log.
        error = path + ": " + e.message() + " at line " + std::to_string(e.line());
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // elapsed_ms is 0 in the first round, so the first failure is logged at once and, at 10000 ms
    // per round, each 90th round after it.
    if (elapsed_ms % (kWaitLogPeriodS * 1000) == 0) {
      ZYN_MPA_LOG(zyn::INFO).put("MPA: Waiting for node uuid in %s. %s", path.c_str(), error.c_str());
    }
    boost::this_thread::sleep_for(boost::chrono::milliseconds(interval.count()));
    elapsed_ms += interval.count();
  }
}

}  // namespace zyn::mpa
