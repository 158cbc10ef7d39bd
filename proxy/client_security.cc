// ConfigManager: the client TLS contexts for the controllers, the HTTP-proxy
// list and the controllers' addresses.
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/thread/lock_guard.hpp>

#include "platform/net/approved_tls.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_manager.h"
#include "proxy/config_manager.h"
#include "proxy/log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace pt = boost::property_tree;

namespace {

// How long the names of one controller-info file may take to resolve, all
// together; a name not resolved by then counts as failed.
constexpr auto kResolveTimeout = std::chrono::seconds(5);

// One name lookup on a thread of its own. The thread owns its share of the
// state, so a caller that stops waiting leaves it to finish and clean up.
class Lookup {
 public:
  // The lookup starts at construction, so several objects built in a row resolve in parallel.
  Lookup(std::string host, int family) : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
    state_->family = family;
    // The lambda holds its own shared_ptr and Run is static, so the thread never touches the
    // Lookup itself, which may be moved or destroyed while the resolver still works.
    std::thread([state = state_] { Run(*state); }).detach();
  }
  // The address, or empty when the lookup failed or is not done by
  // `deadline`.
  std::string Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate covers spurious wake-ups and a lookup that finished before the wait began. It
    // is checked even when the deadline has passed, so a finished result is still returned.
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done; })) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Failed to resolve: %s", state_->host.c_str());
      return std::string();
    }
    return state_->address;
  }

 private:
  // host and family are set before the thread starts and only read afterwards; done and address
  // are guarded by the mutex.
  struct State {
    std::string host;
    int family = AF_INET;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string address;
  };

  static void Run(State& state) {
    // Resolved without the lock: wait_until must retake the mutex to return, so holding it here
    // would stretch the caller's deadline to the length of the lookup.
    const std::string address = Resolve(state.host, state.family);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.address = address;
    state.done = true;
    state.cv.notify_all();
  }

  static std::string Resolve(const std::string& host, int family) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("Resolving %s address for fqdn: %s", family == AF_INET6 ? "ipv6" : "ipv4", host.c_str());
    addrinfo hints{};
    // Both families are requested and the loop below picks the wanted one. A name with IPv6
    // addresses only, asked for as AF_INET, therefore gives an empty result.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out addresses of a family that this host has no address configured for.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Failed to resolve: %s", host.c_str());
      return std::string();
    }
    if (results == nullptr) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Failed to resolve IP address for fqdn: %s", host.c_str());
      return std::string();
    }
    std::string address;
    // Takes the first address of the family that converts to text; one that fails to convert is
    // passed over.
    for (const addrinfo* ai = results; ai != nullptr && address.empty(); ai = ai->ai_next) {
      if (ai->ai_family != family) continue;
      char text[NI_MAXHOST] = "";
      // NI_NUMERICHOST yields the numeric form, without a reverse name lookup.
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
        address = text;
      }
    }
    freeaddrinfo(results);
    if (!address.empty()) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put(family == AF_INET6 ? "Resolved ipv6 address (%s) for fqdn: %s"
                                  : "Resolved ipv4 address (%s) for fqdn: %s",
               address.c_str(), host.c_str());
    }
    return address;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// Reads the host key and certificate from their files at each call, so a context built after a
// renewal carries the new pair. Any exception is logged and becomes nullptr, which
// ResetClientSecurityContext takes as failure.
zyn::net::SecurityContextPtr ConfigManager::BuildClientSecurityContext(
    const std::vector<zyn::net::X509CertificatePtr>& certificates) {
  try {
    zyn::net::CertificateValidationPolicy policy;
    // The controller's certificate is checked against its own trust store,
    // not against the name it is reached by (an address or an fqdn).
    policy.check_peer_name = 0;
    zyn::net::NetSecurityContext::Builder builder(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS_CURVES);
    builder.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(host_private_key_file_));
    builder.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(host_certificate_file_));
    for (const auto& certificate : certificates) builder.TrustStore_AddCertificate(certificate);
    builder.SetCertificateValidationPolicy(policy);
    return builder.release();
  } catch (const std::exception& e) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0001")
        .put("Caught exception in building proxy SSL context: %s", e.what());
    return nullptr;
  }
}

bool ConfigManager::ResetClientSecurityContext() {
  // Two rebuilds (main thread and command-server thread) never interleave
  // their installs.
  boost::lock_guard<boost::mutex> serial(tls_mutex_);
  std::vector<CcpConfig> controllers;
  AsioZynProvider* provider = nullptr;
  {
    // The records are copied under mutex_ and the contexts built without it, so reading PEM files
    // does not hold up other users of the configuration. The lock order is tls_mutex_, then
    // mutex_.
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Nothing is installed in listening mode or before a provider is set; both count as success.
    if (listening_mode_) return true;
    controllers = controllers_;
    provider = provider_;
  }
  if (provider == nullptr) return true;
  // All are built before any is installed: a failure leaves every
  // controller with the context it had.
  std::vector<std::pair<std::string, zyn::net::SecurityContextPtr>> built;
  for (const auto& record : controllers) {
    if (!record.ssl_enabled) continue;
    zyn::net::SecurityContextPtr context = BuildClientSecurityContext(record.certificates);
    // Returns before the install loop, so contexts already built are simply dropped.
    if (!context) return false;
    built.emplace_back(UuidToText(record.uuid), std::move(context));
  }
  // Contexts are filed under the text form of the controller's UUID.
  for (auto& [uuid, context] : built) provider->net().security_manager().reset_client_context(uuid, context);
  return true;
}

bool ConfigManager::LoadHttpProxyConfig(const std::string& path) {
  pt::ptree tree;
  // An unread file returns false, while a file without the list node throws; callers must handle
  // both. In either case the current proxies stay.
  if (!ReadConfigXml(path, "http proxy config", tree)) return false;
  const auto list = tree.get_child_optional("config.httpProxiesList");
  if (!list) throw std::runtime_error(path + ": No such node (config.httpProxiesList)");
  std::vector<zyn::net::Endpoint> proxies;
  for (const auto& [name, child] : *list) {
    (void)name;
    // A child without an endpoint gives the empty default and is skipped below, so one bad entry
    // does not discard the rest.
    const std::string text = child.get<std::string>("endpoint", "");
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Found http proxy endpoint %s", text.c_str());
    if (text.empty()) continue;
    auto endpoint = zyn::net::Endpoint::Parse(text);
    if (!endpoint) {
      ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0103").put("Invalid http proxy endpoint %s skipped", text.c_str());
      continue;
    }
    proxies.push_back(std::move(*endpoint));
  }
  // Shuffles the list in place, swapping each entry with the one at j, which must lie inside the
  // list. Starting at 1 leaves a list of one or none untouched.
  for (uint32_t i = 1; i < proxies.size(); ++i) {
    const uint32_t j = GenerateRandomBytes(i + 1);
    if (j != i) std::swap(proxies[i], proxies[j]);
  }
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Only the list is replaced; the rotation index stays. GetNextHttpProxyEndpoint brings it into
  // range: index 4 with a new list of two gives (4 + 1) % 2 = 1.
  http_proxies_.second = std::move(proxies);
  return true;
}

std::optional<zyn::net::Endpoint> ConfigManager::GetNextHttpProxyEndpoint() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  auto& [index, proxies] = http_proxies_;
  // Also keeps the modulo below from dividing by zero.
  if (proxies.empty()) return std::nullopt;
  // Advances before reading: with three proxies and index 0, successive calls return entries 1, 2,
  // 0.
  index = static_cast<uint32_t>((index + 1) % proxies.size());
  return proxies[index];
}

void ConfigManager::ResolveControllerFqdns(std::vector<CcpConfig>& controllers) {
  // Every name is looked up at once; the file's names together get one
  // deadline.
  struct Pending {
    // Points into the caller's vector, which must not grow or shrink until the results are
    // written.
    std::string* target;
    Lookup lookup;
  };
  std::vector<Pending> pending;
  for (auto& record : controllers) {
    // A configured address takes precedence: the name is looked up only when the address of that
    // family is empty.
    if (record.server.empty() && !record.fqdn.empty())
      pending.push_back({&record.resolved_ipv4, Lookup(record.fqdn, AF_INET)});
    if (record.server_v6.empty() && !record.fqdn_v6.empty()) {
      pending.push_back({&record.resolved_ipv6, Lookup(record.fqdn_v6, AF_INET6)});
    }
  }
  // Fixed once, after all lookups have started, so ten dead names cost about 5 s together, not 5 s
  // each.
  const auto deadline = std::chrono::steady_clock::now() + kResolveTimeout;
  // A failed or late lookup writes an empty string over whatever the field held.
  for (auto& p : pending) *p.target = p.lookup.Wait(deadline);
}

std::string ConfigManager::ResolveFqdn(const std::string& host, int family, std::chrono::milliseconds timeout) {
  // Blocks the caller for up to the timeout; the lookup thread may outlive the call.
  return Lookup(host, family).Wait(std::chrono::steady_clock::now() + timeout);
}

bool ConfigManager::GetCcpEndpoint(const std::string& uuid_text, const std::string& address) {
  const auto uuid = UuidFromText(uuid_text);
  boost::lock_guard<boost::mutex> lock(mutex_);
  for (auto& record : controllers_) {
    if (record.uuid != uuid) continue;
    boost::system::error_code ec;
    // Accepts only a literal address and does no name lookup. Text that does not parse leaves the
    // record unchanged.
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Failed to resolve: %s", address.c_str());
      return false;
    }
    // The address's own family chooses the field; the other family's stored address is kept.
    if (ip.is_v4()) {
      record.resolved_ipv4 = address;
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("resolved to ipv4: %s", address.c_str());
    } else {
      record.resolved_ipv6 = address;
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("resolved to ipv6: %s", address.c_str());
    }
    return true;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0104").put("Failed to find ccp config for %s", uuid_text.c_str());
  return false;
}

}  // namespace zyn::ZynProxy
