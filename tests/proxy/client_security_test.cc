// The client TLS contexts for the controllers against a real TLS listener
// (our network layer with the test PKI's server pair), and the certificate
// and key monitor on a running event loop.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "proxy/cert_key_monitor.h"
#include "tests/platform/net/net_harness.h"
#include "tests/platform/net/test_proxy.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/rpc/log_watch.h"

namespace zyn::ZynProxy {
namespace {

using testing::Controller;
using testing::ControllerInfoFixture;
using testing::ReadFile;
using testing::ReplayCounter;
namespace nt = zyn::net::testing;

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";

// A TLS listener presenting the server pair and trusting the PKI's CA.
class Controllers {
  // Port 0 lets the system choose a free port. This text stays the key for looking up and stopping
  // the listener, while endpoint_ holds the real port to connect to.
  static constexpr const char* kListen = "ssl://127.0.0.1:0";

 public:
  Controllers() {
    const auto& pki = nt::TestPki::Get();
    zyn::net::NetSecurityContext::Builder builder(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS_CURVES);
    builder.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(pki.server_key))
        .UseCertificate(zyn::net::X509Certificate::FromPemFileNew(pki.server_cert))
        .TrustStore_AddCertificate(zyn::net::X509Certificate::FromPemFileNew(pki.ca_cert)[0]);
    // Installed before Listen, so that the first connection already finds the server's certificate
    // and key.
    transport_->security_manager().default_server_context(builder.release());
    const zyn::net::Endpoint listen(kListen);
    if (transport_->Listen(listen, {}, accepts_.Callback())) throw std::runtime_error("cannot listen");
    endpoint_ = transport_->GetListeningEndpoint(listen);
  }
  // The accepted connections go on the loop, before it and its io_context.
  ~Controllers() {
    // Runs on the loop's thread and waits for it. Listening stops first, so no connection can join
    // the queue after it was cleared.
    loop_.RunSync([this] {
      transport_->StopListening(zyn::net::Endpoint(kListen));
      accepts_.Clear();
    });
  }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

 private:
  // Declared first because the transport is built on its io_context; members go in reverse order,
  // so the loop outlasts the transport and the queue.
  nt::Loop loop_;
  std::shared_ptr<zyn::net::AsioNetTransport> transport_ = std::make_shared<zyn::net::AsioNetTransport>(loop_.io());
  nt::AcceptQueue accepts_;
  zyn::net::Endpoint endpoint_;
};

class ClientSecurityTest : public ControllerInfoFixture {
 protected:
  // Connects to the listener with the context installed for `uuid`.
  boost::system::error_code ConnectAs(ReplayCounter& provider, const std::string& uuid) {
    zyn::net::ConnectionOptions options;
    // The contexts are installed under the controller's uuid, so this name selects which
    // certificate the client will accept.
    options.client_security_context = uuid;
    options.connect_timeout_ms = 10000;
    boost::system::error_code ec;
    auto connection = provider.provider().net().NewConnection(controllers_.endpoint(), options, ec);
    // A null connection means it could not even be set up, and ec holds the reason. An empty code
    // means the handshake succeeded, so EXPECT_FALSE on the result expects a working connection.
    if (!connection) return ec;
    ec = nt::ConnectSync(connection);
    connection->Close(zyn::net::CloseReason::LOCAL);
    return ec;
  }
  zyn::net::SecurityContextPtr Installed(ReplayCounter& provider, const std::string& uuid) {
    // Null when no context is installed under this uuid.
    return provider.provider().net().security_manager().client_context(uuid);
  }

  Controllers controllers_;
};

TEST_F(ClientSecurityTest, ControllerCertificateDecidesWhetherTheConnectionComesUp) {
  // A server certificate the listener does not present. Controller kB is configured with it, so
  // its handshake must fail against the same listener that kA reaches.
  const std::string other = ReadFile(nt::TestPki::Get().other_server_cert);
  WriteControllerInfo(Controller(kA, "<server>127.0.0.1</server>", true) +
                      Controller(kB, "<server>127.0.0.1</server>", true, other) +
                      Controller("cccccccc-0000-4000-8000-000000000003", "<server>127.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  EXPECT_TRUE(config().tls_enabled());
  ReplayCounter provider(config());
  // Comes after the ReplayCounter, whose provider holds the network layer that receives the
  // contexts.
  ASSERT_TRUE(config().ResetClientSecurityContext());
  EXPECT_FALSE(ConnectAs(provider, kA));
  EXPECT_TRUE(ConnectAs(provider, kB));
  // A plain controller gets no context.
  EXPECT_FALSE(Installed(provider, "cccccccc-0000-4000-8000-000000000003"));
}

TEST_F(ClientSecurityTest, ConnectionsRotateThroughTheHttpProxies) {
  WriteControllerInfo(Controller(kA, "<server>127.0.0.1</server>", true));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  nt::TestProxy first("HTTP/1.1 200 Connection established"), second("HTTP/1.1 200 Connection established");
  const std::string path = dir().File("http-proxy.xml");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(path) << "<config><httpProxiesList><p><endpoint>" << first.endpoint().uri() << "</endpoint></p><p>"
                      << "<endpoint>" << second.endpoint().uri() << "</endpoint></p></httpProxiesList></config>";
  ASSERT_TRUE(config().LoadHttpProxyConfig(path));
  ReplayCounter provider(config());
  ASSERT_TRUE(config().ResetClientSecurityContext());
  // The tunnel must be asked for the listener's host and port, not the proxy's own.
  const std::string connect = "CONNECT " + controllers_.endpoint().host() + ":" +
                              std::to_string(controllers_.endpoint().port()) + " HTTP/1.1\r\n";
  std::vector<std::string> used;
  for (int i = 0; i < 2; ++i) {
    const auto proxy = config().GetNextHttpProxyEndpoint();
    ASSERT_TRUE(proxy);
    used.push_back(proxy->uri());
    zyn::net::ConnectionOptions options;
    options.client_security_context = kA;
    options.http_proxy = *proxy;
    options.connect_timeout_ms = 10000;
    boost::system::error_code ec;
    auto connection = provider.provider().net().NewConnection(controllers_.endpoint(), options, ec);
    ASSERT_TRUE(connection) << ec.message();
    // The TLS handshake runs through the tunnel, so success shows that the proxy really passed the
    // bytes on to the listener.
    EXPECT_FALSE(nt::ConnectSync(connection));
    nt::TestProxy& through = *proxy == first.endpoint() ? first : second;
    // rfind from position 0 finds the text just at the very start, which makes this a prefix check
    // on the recorded request.
    EXPECT_EQ(through.request().rfind(connect, 0), 0u) << through.request();
    connection->Close(zyn::net::CloseReason::LOCAL);
  }
  // With two proxies configured, two calls in a row must not return the same one.
  EXPECT_NE(used[0], used[1]);
}

TEST_F(ClientSecurityTest, UnreadableNodeKeyInstallsNoContextAtAll) {
  WriteControllerInfo(Controller(kA, "<server>127.0.0.1</server>", true) +
                      Controller(kB, "<server>127.0.0.1</server>", true));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ReplayCounter provider(config());
  ASSERT_TRUE(config().ResetClientSecurityContext());
  // The pointers are kept so that the checks below compare the very same objects; a context
  // rebuilt with equal content would not pass.
  const auto first = Installed(provider, kA);
  const auto second = Installed(provider, kB);
  ASSERT_TRUE(first && second);
  // Both controllers need the node's key, so the rebuild fails and must leave the two old contexts
  // in place instead of replacing or dropping one.
  std::filesystem::remove(key_path());
  EXPECT_FALSE(config().ResetClientSecurityContext());
  EXPECT_EQ(Installed(provider, kA), first);
  EXPECT_EQ(Installed(provider, kB), second);
  // In listening mode the controllers connect to the node: nothing to build.
  config().SetListeningMode();
  // Succeeds although the key file is still missing, since this mode never gets as far as reading
  // it.
  EXPECT_TRUE(config().ResetClientSecurityContext());
}

TEST_F(ClientSecurityTest, ReplayRebuildsContextsStartsTheMonitorThenPostsListenerFirst) {
  WriteControllerInfo(Controller(kA, "<server>127.0.0.1</server>", true));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ReplayCounter provider(config());
  // The callbacks run on the provider's dispatcher while the test reads the list on its own
  // thread.
  std::mutex mutex;
  std::vector<std::string> order;
  config().RegisterListenerReloadCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("listener");
  });
  config().RegisterConfigChangeCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("connector");
  });
  std::atomic<int> hooks{0};
  config().SetCertMonitorHook([&] {
    // The contexts are rebuilt before the hook runs.
    EXPECT_TRUE(Installed(provider, kA));
    ++hooks;
  });
  config().ConfigReplay(true);
  // Checked without waiting: the hook has to run inside ConfigReplay itself, unlike the reload
  // callbacks, which are posted.
  EXPECT_EQ(hooks.load(), 1);
  // In listening mode no context is built, and the listener's reload is
  // posted before the connector's.
  config().SetListeningMode();
  config().ConfigReplay(true);
  EXPECT_EQ(hooks.load(), 2);
  // A marker posted behind the callbacks; once it has run, they have too. The promise is shared
  // with the task, so it still exists if the test gives up waiting first.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  provider.provider().dispatcher().Post([drained] { drained->set_value(); });
  nt::Await(done);
  std::lock_guard<std::mutex> lock(mutex);
  // The first replay, outside listening mode, posts the connector alone; the second adds the
  // listener's reload ahead of it.
  EXPECT_EQ(order, (std::vector<std::string>{"connector", "listener", "connector"}));
}

// Writes a certificate for the node key under a new subject, as a renewal
// does.
void Renew(const std::string& key, const std::string& cert, const std::string& subject) {
  // Written beside the target and then moved over it, so a poll never sees a half-written
  // certificate. If openssl fails, the move is skipped and the old file stays.
  nt::RunCommand("openssl req -new -x509 -key " + key + " -subj /CN=" + subject + " -days 2 -out " + cert +
                 ".tmp 2>/dev/null && mv " + cert + ".tmp " + cert);
}

class CertKeyMonitorTest : public ControllerInfoFixture {
 protected:
  // The callback counts under the mutex because it runs on the loop's thread; cert_path and
  // key_path are the files to watch.
  std::shared_ptr<CertKeyMonitor> Make(uint64_t interval_ms) {
    return std::make_shared<CertKeyMonitor>(
        loop_.timers(), interval_ms,
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          ++changes_;
          cv_.notify_all();
        },
        cert_path(), key_path());
  }
  bool WaitForChanges(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also satisfied by more than n changes, so a test that needs an exact number checks changes()
    // as well.
    return cv_.wait_for(lock, nt::kDeadline, [&] { return changes_ >= n; });
  }
  int changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

  rpc::testing::LogWatch log_;
  AsioZynProvider loop_{"monitor-test"};
  std::mutex mutex_;
  std::condition_variable cv_;
  int changes_ = 0;
};

TEST_F(CertKeyMonitorTest, RenewedCertificateWithTheSameKeyIsPickedUpOnce) {
  loop_.RunAsync();
  auto monitor = Make(20);
  monitor->Run();
  ASSERT_TRUE(monitor->running());
  // A second Run must leave the running monitor alone and just log that it is running.
  monitor->Run();
  EXPECT_TRUE(log_.WaitFor("CertKeyMonitor Service Already Running"));
  Renew(key_path(), cert_path(), "renewed-once");
  ASSERT_TRUE(WaitForChanges(1));
  EXPECT_TRUE(log_.WaitFor("Cert change detected. Processing new cert and key"));
  // A key that no longer matches: no callback until the certificate for it
  // arrives.
  const std::string other_key = dir().File("other-key.pem");
  nt::RunCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + other_key + " 2>/dev/null");
  // The key is replaced first, so for a while it does not belong to the certificate on disk.
  std::filesystem::copy_file(other_key, key_path(), std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(log_.WaitFor("Error processing modified cert and key. "));
  EXPECT_EQ(changes(), 1);
  // Signs with the key now in place, so the two files match again and the second change is
  // reported.
  Renew(key_path(), cert_path(), "renewed-twice");
  ASSERT_TRUE(WaitForChanges(2));
  // The monitor is dropped and the loop stopped here because loop_ is declared before the mutex
  // and the condition variable, and would otherwise outlive what the callback uses.
  monitor.reset();
  loop_.StopAndWait();
}

// Polled by hand (the timer's hour never passes): a callback that throws is
// run once per change, and a key that does not match is warned about once,
// however many polls see the same files.
TEST_F(CertKeyMonitorTest, EachChangeIsActedOnOrWarnedAboutOnce) {
  int calls = 0;
  auto monitor = std::make_shared<CertKeyMonitor>(
      loop_.timers(), 3'600'000,
      [&] {
        // Counted before the throw, so a call that fails is still seen.
        ++calls;
        throw std::runtime_error("connectors refused the pair");
      },
      cert_path(), key_path());
  // Started before the first renewal, so that the files as they are now become the state later
  // polls compare with.
  monitor->Run();
  ASSERT_TRUE(monitor->running());
  const auto poll = [&] {
    // The first poll may act on a change; the two after it see the same files and must do nothing.
    for (int i = 0; i < 3; ++i) monitor->CheckForChange();
  };
  const std::string warning = "Error processing modified cert and key. ";

  Renew(key_path(), cert_path(), "renewed");
  poll();
  // A callback that threw is not tried again for the same files.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log_.Count(warning + "connectors refused the pair"), 1u);

  const std::string other_key = dir().File("other-key.pem");
  nt::RunCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + other_key + " 2>/dev/null");
  std::filesystem::copy_file(other_key, key_path(), std::filesystem::copy_options::overwrite_existing);
  poll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log_.Count(warning + "the key does not match the certificate yet"), 1u);

  Renew(key_path(), cert_path(), "for-the-other-key");
  poll();
  EXPECT_EQ(calls, 2);
  // The warnings are the refused first pair, the mismatch, and the refused second pair: 1 + 1 + 1,
  // even after nine polls.
  EXPECT_EQ(log_.Count(warning), 3u);
}

TEST_F(CertKeyMonitorTest, StartsOnlyOnceBothFilesExistAndKeepsItsPeriodInSixtyFourBits) {
  // With one of the two files gone, Run logs and returns without starting; the same monitor can be
  // started later, once the file is back.
  std::filesystem::remove(cert_path());
  auto monitor = Make(20);
  monitor->Run();
  EXPECT_TRUE(log_.WaitFor("Cannot get last modified time for cert and key. Not starting cert change monitoring."));
  EXPECT_FALSE(monitor->running());
  std::filesystem::copy_file(nt::TestPki::Get().client_cert, cert_path());
  monitor->Run();
  EXPECT_TRUE(monitor->running());
  // An interval of 0 selects the default of ten seconds.
  EXPECT_EQ(Make(0)->period_ns(), 10'000'000'000);
  // 5,000,000 seconds are 5,000,000,000 ms, which no longer fits in 32 bits; times 1,000,000 that
  // gives the expected nanoseconds.
  EXPECT_EQ(Make(uint64_t{5'000'000} * 1000)->period_ns(), int64_t{5'000'000'000'000'000});
}

}  // namespace
}  // namespace zyn::ZynProxy
