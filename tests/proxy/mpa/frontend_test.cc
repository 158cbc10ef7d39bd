// The TCP relay end to end: a plain socket client (and socat) through a
// forwarding frontend of this process, a TLS hub connection and a
// zyn_test_hub process to a TCP echo and back; a client that does not read
// stalls the whole chain instead of growing a buffer; and the frontend
// provider's start and stop rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "platform/net/descriptor_reserve.h"
#include "platform/runtime/run_and_wait.h"
#include "proxy/mpa/aph_connection_manager.h"
#include "proxy/mpa/forwarding_frontend_provider.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/support/descriptors.h"

namespace zyn::mpa::testing {
namespace {

constexpr const char* kHubUuid = "aaaaaaaa-0000-4000-8000-0000000000aa";

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Reads until the peer's end (bounded by a receive time-out on the socket).
std::string ReadToEnd(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

class FrontendTest : public ::testing::Test {
 protected:
  FrontendTest()
      : node_(SelfSigned(dir_, "node")),
        hub_cert_(SelfSigned(dir_, "hub")),
        cache_(boost::make_shared<IntentCertCache>()),
        config_(boost::make_shared<AphConfigManager>(cache_, dir_.File("appliance-info.xml"))) {
    provider_.RunAsync();
  }
  ~FrontendTest() override {
    frontend_.reset();
    RunAndWait(
        provider_.dispatcher(), [this] { manager_.reset(); },
        std::chrono::steady_clock::now() + std::chrono::seconds(20));
    provider_.Shutdown();
    provider_.StopAndWait();
  }

  // A hub relaying to `target` (its own echo when 0), connected.
  void ConnectHub(uint16_t target = 0) {
    std::vector<std::string> args{"--listen", "ssl://127.0.0.1:0", "--cert", hub_cert_.cert,
                                  "--key",    hub_cert_.key,       "--ca",   node_.cert};
    if (target != 0) {
      args.push_back("--relay-target");
      args.push_back(std::to_string(target));
    }
    hub_ = std::make_unique<HubProcess>(kHubUuid, args);
    manager_ = boost::make_shared<AphConnectionManager>(provider_, node_.key, node_.cert, 5000, 1, config_);
    recorder_.Register(*manager_);
    manager_->APHInfoReload(
        {AphInfo(hub_->endpoint(), "127.0.0.1", "", "", "", {}, kHubUuid, true, hub_cert_.pem, false)}, {}, 1);
    ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kHubUuid));
  }

  uint16_t StartFrontend() {
    frontend_ = std::make_shared<ForwardingFrontendProvider>(provider_, zyn::net::Endpoint("tcp://127.0.0.1:0"));
    frontend_->Start(zyn::net::Endpoint(std::string("zyn://") + kHubUuid));
    return frontend_->port();
  }

  zyn::testing::TempDir dir_;
  CertPair node_, hub_cert_;
  AsioZynProvider provider_{"main"};
  boost::shared_ptr<IntentCertCache> cache_;
  boost::shared_ptr<AphConfigManager> config_;
  std::unique_ptr<HubProcess> hub_;
  boost::shared_ptr<AphConnectionManager> manager_;
  std::shared_ptr<ForwardingFrontendProvider> frontend_;
  EventRecorder recorder_;
};

TEST_F(FrontendTest, RelaysBytesBothWaysAndEndsWithTheClient) {
  ConnectHub();
  const uint16_t port = StartFrontend();
  for (size_t size : {size_t{1}, size_t{100000}, size_t{8} << 20}) {
    const std::string data = RandomBytes(size);
    const int fd = ConnectTo(port);
    std::string echoed;
    std::thread reader([&] { echoed = ReadToEnd(fd); });
    WriteAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "size " << size;
  }
}

TEST_F(FrontendTest, SocatThroughTheRelay) {
  // A missing tool fails the case rather than skipping it unseen.
  ASSERT_EQ(::system("command -v socat >/dev/null 2>&1"), 0) << "socat is not installed (scripts/setup.sh installs it)";
  ConnectHub();
  const uint16_t port = StartFrontend();
  const std::string input = dir_.Write("input.txt", "hello through the hub\nsecond line\n");
  const std::string out =
      zyn::net::testing::RunCommand("socat -t 20 - TCP:127.0.0.1:" + std::to_string(port) + " < " + input);
  EXPECT_EQ(out, "hello through the hub\nsecond line\n");
}

// A client that writes and does not read: the echo's answers back up to
// the frontend, whose unacknowledged window stops the hub reading the echo,
// which stops reading the hub, whose window stops the frontend reading the
// client. What the client gets written is bounded by the windows and the
// sockets' buffers; everything comes back once it reads.
TEST_F(FrontendTest, AClientThatDoesNotReadStallsTheChain) {
  ConnectHub();
  const uint16_t port = StartFrontend();
  const int fd = ConnectTo(port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block = RandomBytes(64 * 1024);
  size_t written = 0;
  int idle_rounds = 0;
  // Writes until the chain has stopped taking bytes for a while.
  while (idle_rounds < 50 && written < (size_t{256} << 20)) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      idle_rounds = 0;
    } else {
      ASSERT_EQ(errno, EAGAIN);
      ++idle_rounds;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  // Two windows of 1 MiB and a handful of socket buffers, not 256 MiB.
  EXPECT_LT(written, size_t{64} << 20);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string echoed;
  std::thread reader([&] { echoed = ReadToEnd(fd); });
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  EXPECT_EQ(echoed.size(), written);
}

// A connection that would take one of the descriptors kept for the daemon
// is closed at once instead of relayed, and the relay takes connections
// again once descriptors are free.
TEST_F(FrontendTest, ConnectionsInTheDescriptorReserveAreRefused) {
  ConnectHub();
  const uint16_t port = StartFrontend();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto relayed = [&](int fd) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return std::string("no connect");
    const std::string ping = "ping";
    if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) return std::string();
    ::shutdown(fd, SHUT_WR);
    return ReadToEnd(fd);
  };
  // Made before the descriptors run short.
  const int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refused, 0);
  ASSERT_GE(taken, 0);
  {
    zyn::testing::HeldDescriptors held;
    held.Free(static_cast<int>(zyn::net::DescriptorReserve(static_cast<uint64_t>(held.limit()))));
    EXPECT_EQ(relayed(refused), "");
  }
  EXPECT_EQ(relayed(taken), "ping");
  ::close(refused);
  ::close(taken);
}

TEST_F(FrontendTest, ProviderStartAndStopRules) {
  const uint16_t port = zyn::net::testing::FreePort();
  const zyn::net::Endpoint listening("tcp://127.0.0.1:" + std::to_string(port));
  ForwardingFrontendProvider provider(provider_, listening);
  provider.Stop();  // only warns
  EXPECT_FALSE(provider.running());

  provider.Start(zyn::net::Endpoint("zyn://hub-a"));
  EXPECT_EQ(provider.backend(), "zyn://hub-a");
  provider.Start(zyn::net::Endpoint("zyn://hub-a"));  // already started
  EXPECT_EQ(provider.port(), port);
  // Another hub: the old relay gives the endpoint up before the new binds.
  provider.Start(zyn::net::Endpoint("zyn://hub-b"));
  EXPECT_EQ(provider.backend(), "zyn://hub-b");
  EXPECT_EQ(provider.port(), port);
  provider.Stop();
  EXPECT_FALSE(provider.running());

  // A relay that cannot listen leaves the provider stopped; the next start
  // retries.
  {
    ForwardingFrontendProvider squatter(provider_, listening);
    squatter.Start(zyn::net::Endpoint("zyn://hub-c"));
    EXPECT_THROW(provider.Start(zyn::net::Endpoint("zyn://hub-a")), std::runtime_error);
    EXPECT_FALSE(provider.running());
  }
  provider.Start(zyn::net::Endpoint("zyn://hub-a"));
  EXPECT_TRUE(provider.running());
}

}  // namespace
}  // namespace zyn::mpa::testing
