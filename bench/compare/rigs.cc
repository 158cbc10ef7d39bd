/*
 * Starts the helper processes of a run, waits until they are ready to serve, and reads their CPU
 * time and memory from /proc. Haproxy and Daemon both take a free port, write configuration files
 * that name it, start their process and return from the constructor only once it answers or
 * reports itself attached; otherwise they throw. Daemon also keeps two threads reading its
 * children's output, which must be joined before the destructor looks at the collected lines and
 * stops the processes.
 */
#include "bench/compare/rigs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::bench::compare {

using Clock = std::chrono::steady_clock;

double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'. Skipping two characters passes it and the space after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double PeakMib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this in KiB, so 204800 becomes 200 MiB. atof skips the blanks before the
    // number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

// Words without '=' are skipped, a value that is not a number becomes 0, and a repeated key keeps
// its last value. "p50=12.5 done" gives one entry, p50 with 12.5.
std::map<std::string, double> Fields(const std::string& line) {
  std::map<std::string, double> fields;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = std::atof(word.substr(eq + 1).c_str());
  }
  return fields;
}

std::unique_ptr<PeerProcess> Start(std::vector<std::string> argv) { return std::make_unique<PeerProcess>(argv); }

std::string Listening(PeerProcess& process, const std::string& what) {
  auto line = process.WaitFor("listening ");
  if (!line) throw std::runtime_error(what + " did not start listening");
  // 10 is the length of "listening ", so the uri is what remains.
  return line->substr(10);
}

// Searches from the end because the scheme has a colon too. Text without digits after the last
// colon gives 0.
uint16_t PortOf(const std::string& uri) {
  return static_cast<uint16_t>(std::atoi(uri.substr(uri.rfind(':') + 1).c_str()));
}

int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Binding to port 0 makes the kernel choose. The socket is closed again before returning so that
// the process given the number can bind it; nothing reserves the port in between.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

Haproxy::Haproxy(const std::string& binary, const std::string& dir, uint16_t backend_port, int64_t maxconn,
                 const std::string& tls_pem, bool bind_tls) {
  port_ = FreePort();
  // `tls_pem` and `bind_tls` give three set-ups: no pem, plain on both sides; pem with `bind_tls`,
  // TLS on both; pem without it, plain from the client and TLS to the server, with session reuse
  // off.
  const std::string bind_ssl = tls_pem.empty() || !bind_tls ? "" : " ssl crt " + tls_pem;
  // Relaying many clients, each of its connections to the server makes a
  // full handshake, as every connection to our TLS server does (it hands
  // out no session to resume).
  const std::string server_tls =
      tls_pem.empty() ? "" : " ssl verify none crt " + tls_pem + (bind_tls ? "" : " no-ssl-reuse");
  const std::string config = dir + "/haproxy-" + std::to_string(port_) + ".cfg";
  std::ofstream out(config);
  out << "global\n"
      << "  nbthread 1\n"
      << "  maxconn " << maxconn << "\n"
      << "defaults\n"
      << "  mode tcp\n"
      << "  timeout connect 5s\n"
      << "  timeout client 10m\n"
      << "  timeout server 10m\n"
      << "frontend relay\n"
      << "  bind 127.0.0.1:" << port_ << bind_ssl << "\n"
      << "  default_backend echo\n"
      << "backend echo\n"
      << "  server echo 127.0.0.1:" << backend_port << server_tls << "\n";
  // Flushes the configuration to disk before haproxy is started to read it.
  out.close();
  process_ = Start({binary, "-db", "-q", "-f", config});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Readiness is found by connecting: a try every 20 ms until one succeeds, for up to 20 seconds.
  for (;;) {
    const int fd = Dial(port_);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (Clock::now() > deadline) throw std::runtime_error("haproxy did not listen on its port");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The order matters: the hub must be listening and the files under the root written before the
// daemon starts, as it finds the hub through them. The threads that drain the output start only
// after the wait for RDY, so they do not compete with it for lines.
Daemon::Daemon(const std::string& dir, bool tls, const std::string& cert, const std::string& key,
               const std::string& binary) {
  const uint16_t port = FreePort();
  const std::string scheme = tls ? "ssl" : "tcp";
  const std::string pem = FileText(cert);
  const std::string scenario = dir + "/hub-" + scheme + ".cfg";
  zyn::mpa::testing::WriteScenario(scenario, zyn::mpa::testing::ScenarioConfiguration(
                                                 {{kHub, port, kMp, true, tls ? pem : std::string()}}, "compare", 0));

  std::vector<std::string> argv = {
      ZYN_TEST_HUB_PATH, "--uuid", kHub, "--listen", scheme + "://127.0.0.1:" + std::to_string(port),
      "--scenario",      scenario};
  // The run's one certificate serves as the hub's own and as the authority it is given.
  if (tls) argv.insert(argv.end(), {"--cert", cert, "--key", key, "--ca", cert});
  hub_ = Start(argv);
  hub_uri_ = Listening(*hub_, "test hub");

  zyn::mpa::testing::AphFile file;
  file.hubs.push_back(zyn::mpa::testing::Hub{kHub,
                                             "127.0.0.1",
                                             "",
                                             "",
                                             "",
                                             std::to_string(port),
                                             tls ? "true" : "false",
                                             tls ? pem : "",
                                             {{"MP", kMp, "true"}}});
  root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
  if (tls) {
    root_.Write("etc/quorix/zyn/host-cert.pem", pem);
    root_.Write("etc/quorix/zyn/host-privkey.pem", FileText(key));
    std::filesystem::permissions(root_.File("etc/quorix/zyn/host-privkey.pem"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  proxy_ = std::make_unique<zyn::proxy::testing::ProxyProcess>(root_, std::vector<std::string>{}, binary);
  rlimit files{};
  // The daemon is already running, so its limit is set from outside, to the runner's soft and hard
  // values.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) prlimit(proxy_->pid(), RLIMIT_NOFILE, &files, nullptr);
  if (!proxy_->WaitFor("ForwardingEngine: State transition 'WAIT' -> 'RDY'", std::chrono::seconds(60))) {
    const std::string err = proxy_->Stderr();
    throw std::runtime_error("zyn-proxy did not attach to the test hub" +
                             (err.empty() ? std::string() : ": " + err.substr(0, 300)));
  }
  // The hub prints a line per connection it takes and loses: the scale
  // rows' thousands of them must not fill its pipe either.
  hub_drain_ = std::thread([this] {
    while (!stop_) {
      const auto asked = Clock::now();
      // An empty result means either that the 200 ms passed or that the output ended, and the time
      // taken tells them apart: after 200 ms the loop goes on, after 1 ms it returns. Without
      // this, ended output would make the loop spin.
      if (!hub_->ReadLine(std::chrono::milliseconds(200)) && Clock::now() - asked < std::chrono::milliseconds(100)) {
        return;
      }
    }
  });
  drain_ = std::thread([this] {
    while (!stop_) {
      const auto asked = Clock::now();
      // No line holds a line feed: this only reads, until the output ends.
      if (!proxy_->WaitFor("\n", std::chrono::milliseconds(200)) &&
          Clock::now() - asked < std::chrono::milliseconds(100)) {
        return;
      }
    }
  });
}

uint16_t Daemon::hub_port() const { return PortOf(hub_uri_); }

Daemon::~Daemon() {
  // The threads look at the flag between waits of 200 ms, so the joins below are short. They use
  // the two process objects and must be gone before those are finished.
  stop_ = true;
  drain_.join();
  hub_drain_.join();
  // The figures hold only while the daemon stayed attached.
  for (const std::string& line : proxy_->lines()) {
    // Checked before SIGTERM, so a state change caused by the shutdown itself is not reported. A
    // match only prints a warning; the figures already taken stay.
    if (line.find("ForwardingEngine: State transition 'RDY' -> ") != std::string::npos) {
      std::fprintf(stderr, "zyn_compare: zyn-proxy left RDY during its cases: %s\n", line.c_str());
    }
  }
  proxy_->Signal(SIGTERM);
  proxy_->Finish();
  hub_->Finish();
}

}  // namespace zyn::bench::compare
