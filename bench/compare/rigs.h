// The processes a comparison run starts and watches: peers and clients
// (PeerProcess), haproxy from a configuration of its own, and the daemon
// attached to a test hub; and what is read of them from /proc (CPU time,
// memory) and from their output (listening uris, "key=value" lines).
//
// Everything here is used from the runner's main thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/proxy_child.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::bench::compare {

using zyn::rpc::peer::PeerProcess;

// User and system time of `pid` so far, all its threads, in seconds.
double ProcessCpu(pid_t pid);
// Peak resident set of `pid`, in MiB.
double PeakMib(pid_t pid);
// Resident set of `pid` now, in KiB; -1 when it cannot be read.
double ResidentKib(pid_t pid);
// The "key=value" words of `line`, values as numbers.
std::map<std::string, double> Fields(const std::string& line);

std::unique_ptr<PeerProcess> Start(std::vector<std::string> argv);
// Waits for the "listening <uri>" line of `process`; its uri. Throws,
// naming `what`, when it does not come.
std::string Listening(PeerProcess& process, const std::string& what);
// "tcp://127.0.0.1:123" -> 123
uint16_t PortOf(const std::string& uri);
// A blocking connection to 127.0.0.1:`port`; -1 on failure.
int Dial(uint16_t port);
// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
std::string FileText(const std::string& path);

// haproxy in TCP mode with one thread, from a configuration written to the
// run's temp dir, relaying 127.0.0.1:<port> to `backend_port`.
class Haproxy {
 public:
  // With `tls_pem` (certificate and key in one file) it starts TLS towards
  // the server, presenting that pair, and with `bind_tls` ends it on its
  // bind too (presenting the same pair); without, every connection to the
  // server makes a full handshake.
  Haproxy(const std::string& binary, const std::string& dir, uint16_t backend_port, int64_t maxconn,
          const std::string& tls_pem = "", bool bind_tls = true);
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// zyn-proxy attached to one zyn_test_hub that plays the management plane
// (the hub hosts the master MP) and serves Echo, the service the local
// calls reach. The daemon runs under a root of its own (the default root
// with an appliance-info file naming the hub); with TLS the hub listens with
// TLS, presenting the run's certificate and accepting the node's (the same
// one, the daemon's host certificate), so the daemon's leg to it is TLS.
// Local calls reach the daemon's stub-forwarding port 127.0.0.1:4096 in
// plain TCP either way. The discovery answer turns heartbeat supervision off
// (interval 0): the test hub sends no heartbeats, and the engine must not
// start over in the middle of a case.
//
// The daemon binds fixed ports (4096, 9004 ...): the run is in a network
// namespace of its own (proxy_process.h enters one before main). Its stdout
// and the hub's are read by threads of their own once it has attached, so
// that their logs never fill the pipes and stall them. The daemon's open-file limit is the
// runner's (raised for the idle clients). The destructor stops the daemon
// (SIGTERM, bounded wait), then the hub.
class Daemon {
 public:
  static constexpr const char* kHub = "aaaaaaaa-0000-4000-8000-00000000000a";
  static constexpr const char* kMp = "aaaaaaaa-1111-4000-8000-00000000000a";
  static constexpr const char* kLocalUri = "tcp://127.0.0.1:4096";

  // `binary`: the daemon to run.
  Daemon(const std::string& dir, bool tls, const std::string& cert, const std::string& key,
         const std::string& binary = ZYN_PROXY_PATH);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The hub's listening uri ("ssl://127.0.0.1:<port>"), a local call's
  // destination through the daemon.
  const std::string& hub_uri() const { return hub_uri_; }
  uint16_t hub_port() const;
  static std::string destination() { return std::string("zyn://") + kHub; }
  pid_t hub_pid() const { return hub_->pid(); }
  pid_t pid() const { return proxy_->pid(); }

 private:
  zyn::proxy::testing::ProxyRoot root_;
  std::unique_ptr<PeerProcess> hub_;
  std::string hub_uri_;
  std::unique_ptr<zyn::proxy::testing::ProxyProcess> proxy_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::thread hub_drain_;
};

}  // namespace zyn::bench::compare
