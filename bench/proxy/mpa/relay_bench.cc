// relay_bench: the forwarding frontends' TCP relay. A TCP echo is reached
// three ways: directly, through socat as a plain TCP relay, and through a
// frontend of this process, a TLS hub connection and zyn_test_hub. For
// each: the echo throughput of one connection written in 64 KiB blocks, and
// connections per second (connect, one byte there and back, close). Then a
// client that stops reading: the bytes the chain takes before it stalls and
// this process's resident memory meanwhile.
//
//   relay_bench [--mib N] [--connections N]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/mpa/aph_connection_manager.h"
#include "proxy/mpa/forwarding_frontend_provider.h"
#include "proxy/mpa/log.h"
#include "rpc/wire/rpc_log.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/tcp_echo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens a blocking connection to a loopback port; the caller closes the descriptor. A refused
// connection throws, which the wait for socat below uses as its "not listening yet" signal.
// TCP_NODELAY keeps small writes, such as the single byte of the connection test, from being held
// back.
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
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// MiB/s of echoed bytes: `mib` MiB written in 64 KiB blocks while a second
// thread reads them back.
double Throughput(uint16_t port, size_t mib) {
  const int fd = ConnectTo(port);
  // MiB to bytes: 512 becomes 536,870,912, which is 8,192 blocks of 64 KiB. Any whole number of
  // MiB divides evenly, so the writer sends exactly what the reader expects.
  const size_t total = mib << 20;
  const std::string block(64 * 1024, 'x');
  const auto start = Clock::now();
  // Reading has to run beside the writing. If one thread wrote everything first, the echoed bytes
  // would fill the socket buffers on the way back and the writes would block for good.
  std::thread reader([&] {
    std::vector<char> buffer(64 * 1024);
    size_t got = 0;
    while (got < total) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  for (size_t sent = 0; sent < total; sent += block.size()) {
    size_t done = 0;
    // A write may take only part of the block, so it continues from where the last one ended.
    while (done < block.size()) {
      const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<size_t>(n);
    }
  }
  // The clock stops after the join, when the last echoed byte is back, and not when the last write
  // was accepted. Each byte is counted once although it travels both ways.
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(mib) / seconds;
}

// One connection at a time. A relay may accept before it has reached its target, so the echoed
// byte is what proves that the whole path was set up.
double ConnectionsPerSecond(uint16_t port, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectTo(port);
    char c = 'x';
    if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) throw std::runtime_error("echo failed");
    ::close(fd);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory in KiB from the VmRSS line of /proc/self/status, or -1 if there is none. The
// offset 6 skips "VmRSS:", and strtol skips the blanks before the number.
long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Writes without reading until nothing moves for a second; the bytes taken.
size_t StallWrites(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(64 * 1024, 'y');
  size_t written = 0;
  auto last = Clock::now();
  // Each accepted write restarts the second. The 1 GiB limit ends the loop on a path that keeps
  // taking data.
  while (Clock::now() - last < std::chrono::seconds(1) && written < (size_t{1} << 30)) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      last = Clock::now();
    } else {
      // Waits up to 20 ms for room, which avoids spinning on a full socket yet returns often
      // enough to check the one-second limit.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  int connections = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--connections") connections = std::atoi(argv[i + 1]);
  }
  using namespace zyn::mpa;
  using namespace zyn::mpa::testing;
  zyn::mpa::library_log_level = zyn::WARNING;
  zyn::rpc::library_log_level = zyn::WARNING;

  zyn::testing::TempDir dir;
  // Each side is given the other's self-signed certificate: the hub gets the node's as --ca, and
  // the manager gets the hub's in its AphInfo.
  const CertPair node = SelfSigned(dir, "node");
  const CertPair hub_cert = SelfSigned(dir, "hub");
  const std::string uuid = "aaaaaaaa-0000-4000-8000-0000000000aa";

  TcpEcho echo;
  // Port 0 lets the system choose, so the address is later taken from hub.endpoint(). The relay
  // target is the same echo server that the direct row uses.
  HubProcess hub(uuid, {"--listen", "ssl://127.0.0.1:0", "--cert", hub_cert.cert, "--key", hub_cert.key, "--ca",
                        node.cert, "--relay-target", std::to_string(echo.port())});

  zyn::AsioZynProvider provider("main");
  provider.RunAsync();
  auto cache = boost::make_shared<IntentCertCache>();
  auto config = boost::make_shared<AphConfigManager>(cache, dir.File("appliance-info.xml"));
  auto manager = boost::make_shared<AphConnectionManager>(provider, node.key, node.cert, 5000, 1, config);
  // Registered before the hub list is loaded, so the "up" event cannot pass unseen.
  EventRecorder recorder;
  recorder.Register(*manager);
  manager->APHInfoReload({AphInfo(hub.endpoint(), "127.0.0.1", "", "", "", {}, uuid, true, hub_cert.pem, false)}, {},
                         1);
  if (!recorder.WaitFor("up " + uuid)) {
    std::fprintf(stderr, "hub did not connect\n");
    return 2;
  }
  auto frontend = std::make_shared<ForwardingFrontendProvider>(provider, zyn::net::Endpoint("tcp://127.0.0.1:0"));
  frontend->Start(zyn::net::Endpoint("zyn://" + uuid));

  std::unique_ptr<zyn::net::testing::ChildProcess> socat;
  uint16_t socat_port = 0;
  // socat is optional: without it the pointer stays null and its row is left out.
  if (std::system("command -v socat >/dev/null 2>&1") == 0) {
    socat_port = zyn::net::testing::FreePort();
    socat = std::make_unique<zyn::net::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
        "TCP:127.0.0.1:" + std::to_string(echo.port())});
    // Up to 200 tries, 10 ms apart, give socat about two seconds to start listening.
    for (int i = 0; i < 200; ++i) {
      try {
        ::close(ConnectTo(socat_port));
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  std::printf("%-28s %14s %16s\n", "path", "MiB/s (64 KiB)", "connections/s");
  auto row = [&](const char* name, uint16_t port) {
    const double mibs = Throughput(port, mib);
    const double rate = ConnectionsPerSecond(port, connections);
    std::printf("%-28s %14.1f %16.0f\n", name, mibs, rate);
    // Shows each row as soon as it is measured, even when the output goes to a pipe.
    std::fflush(stdout);
  };
  row("direct TCP", echo.port());
  if (socat) row("socat relay", socat_port);
  row("frontend + hub (TLS)", frontend->port());

  // A client that stops reading through the relay.
  const long rss_before = RssKib();
  // Memory is read again before this connection is closed, while the chain still holds the bytes
  // it took.
  const int fd = ConnectTo(frontend->port());
  const size_t taken = StallWrites(fd);
  const long rss_stalled = RssKib();
  ::close(fd);
  std::printf("stalled reader: %.1f MiB taken before the chain stalled; RSS %ld KiB before, %ld KiB stalled\n",
              static_cast<double>(taken) / (1 << 20), rss_before, rss_stalled);

  // The frontend goes first, as it relays over the manager's hub connection. The manager is then
  // released on the provider's dispatcher, with up to 20 seconds to finish, while that loop still
  // runs; the provider stops last.
  frontend.reset();
  zyn::RunAndWait(
      provider.dispatcher(), [&] { manager.reset(); }, Clock::now() + std::chrono::seconds(20));
  provider.Shutdown();
  provider.StopAndWait();
  return 0;
}
