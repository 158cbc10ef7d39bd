// ControllerInfoFixture: a ConfigManager loaded from a proxy configuration
// file in a temp dir whose controller-info file, node key and node
// certificate (the test PKI's client pair) are there too, with a recording
// CCP-session store client registered. Helpers write controller-info files,
// count configuration replays on a running provider, and hold the
// controller-info file's lock from another process (LockHolder).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "proxy/ccp/cavedb_client.h"
#include "proxy/config_manager.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/platform/net/net_harness.h"
#include "tests/support/lock_holder.h"

namespace zyn::ZynProxy::testing {

inline const std::string kTnUuid = "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One child of the connection list; a TLS one presents `pem` (by default
// the test PKI's server certificate).
inline std::string Controller(const std::string& uuid, const std::string& inner, bool ssl = false,
                              const std::string& pem = "") {
  std::string text = "<c><uuid>" + uuid + "</uuid>" + inner;
  if (ssl) {
    text += "<sslEnabled>true</sslEnabled><pemKey>" +
            (pem.empty() ? ReadFile(zyn::net::testing::TestPki::Get().server_cert) : pem) + "</pemKey>";
  }
  return text + "</c>";
}

// Records what the configuration manager asks of the database.
class RecordingCavedb : public CavedbClient {
 public:
  void RequestCcpSession() override { ++session_requests; }
  void UpdateFqdn(std::vector<CcpConfig> controllers) override { fqdn_updates.push_back(std::move(controllers)); }
  void FlushDesiredConfig() override { ++flushes; }
  void WriteCcpSession(const quorix::zyn::UuidMsg&, uint32_t, uint64_t, const std::vector<CcpConfig>&) override {
    ++session_writes;
  }
  int session_requests = 0;
  int flushes = 0;
  int session_writes = 0;
  std::vector<std::vector<CcpConfig>> fqdn_updates;
};

class ControllerInfoFixture : public ::testing::Test {
 protected:
  ControllerInfoFixture() {
    const auto& pki = zyn::net::testing::TestPki::Get();
    WriteProxyConfig(proxy_config_path(), info_path());
    std::filesystem::copy_file(pki.client_key, key_path());
    std::filesystem::copy_file(pki.client_cert, cert_path());
    if (!config_.LoadProxyConfig(proxy_config_path())) throw std::runtime_error("proxy configuration not loaded");
    config_.RegisterCavedbClient(cavedb_);
  }

  // A proxy configuration file at `path` whose controller-info file is
  // `info`, with the node key and certificate of the temp dir.
  void WriteProxyConfig(const std::string& path, const std::string& info) const {
    std::ofstream(path) << "<config><proxy><configManager><ccpConnectionAlarmConfig/><ccpConnectionConfig/>"
                        << "<configFile>" << info << "</configFile><hostPrivateKeyFile>" << key_path()
                        << "</hostPrivateKeyFile><hostCertificateFile>" << cert_path() << "</hostCertificateFile>"
                        << "</configManager><ssl/><endpoints/></proxy><mock/>"
                        << "<log><outputToConsole>false</outputToConsole></log></config>";
  }

  void WriteControllerInfo(const std::string& children, bool transport_node = true) {
    WriteControllerInfoTo(info_path(), children, transport_node);
  }
  static void WriteControllerInfoTo(const std::string& path, const std::string& children, bool transport_node = true) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <connectionList>" << children
        << "</connectionList>\n";
    if (transport_node) out << "  <transportNode><UUID>" << kTnUuid << "</UUID></transportNode>\n";
    out << "  <maintenanceMode>false</maintenanceMode>\n</config>\n";
  }

  ConfigManager& config() { return config_; }
  RecordingCavedb& cavedb() { return *cavedb_; }
  const zyn::net::testing::TempDir& dir() const { return dir_; }
  std::string info_path() const { return dir_.File("controller-info.xml"); }
  std::string proxy_config_path() const { return dir_.File("zyn-proxy.xml"); }
  std::string key_path() const { return dir_.File("host-privkey.pem"); }
  std::string cert_path() const { return dir_.File("host-cert.pem"); }

 private:
  zyn::net::testing::TempDir dir_;
  ConfigManager config_{1235};
  boost::shared_ptr<RecordingCavedb> cavedb_ = boost::make_shared<RecordingCavedb>();
};

// A running provider registered with `config`, and a connector reload
// callback that counts its runs on the provider's loop.
class ReplayCounter {
 public:
  explicit ReplayCounter(ConfigManager& config) : config_(config) {
    provider_.RunAsync();
    config_.RegisterProvider(&provider_);
    config_.RegisterConfigChangeCallback([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++runs_;
      cv_.notify_all();
    });
  }
  ~ReplayCounter() {
    config_.RegisterConfigChangeCallback(nullptr);
    config_.RegisterProvider(nullptr);
    provider_.StopAndWait();
  }
  bool WaitFor(int runs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, zyn::net::testing::kDeadline, [&] { return runs_ >= runs; });
  }
  AsioZynProvider& provider() { return provider_; }

 private:
  ConfigManager& config_;
  AsioZynProvider provider_{"replay-test"};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int runs_ = 0;
};

using zyn::testing::LockHolder;

}  // namespace zyn::ZynProxy::testing
