// Helpers for the network layer's tests: a private temp dir, a test PKI made
// with the openssl command, a child process (openssl s_server / s_client)
// that is always killed, and an io_context run on its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/temp_dir.h"

namespace zyn::net::testing {

constexpr auto kDeadline = std::chrono::seconds(20);

// Runs `command` with /bin/sh; returns its standard output; fails the test
// (ADD_FAILURE) on a non-zero exit.
std::string RunCommand(const std::string& command);

using ::zyn::testing::TempDir;

// CA, server (SAN IP:127.0.0.1, DNS:localhost), client, an expired server
// certificate, one naming another host, and a second CA with a server certificate of its own; EC P-256
// keys. Made once per test binary.
struct TestPki {
  static const TestPki& Get();

  std::string dir;
  std::string ca_cert, ca_key;
  std::string server_cert, server_key, server_chain;  // chain: server + CA
  std::string client_cert, client_key;
  std::string expired_cert, expired_key;
  std::string wrongname_cert, wrongname_key;  // SAN DNS:elsewhere.example only
  std::string other_ca_cert;
  std::string other_server_cert, other_server_key;

  // "AB:CD:..." from `openssl x509 -noout -fingerprint -sha256`.
  static std::string OpensslFingerprint(const std::string& cert_path);

 private:
  TempDir temp_;
};

// A child process with piped stdin and stdout+stderr. Killed (SIGKILL) and
// reaped by the destructor whatever happened.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits (bounded) until the output holds `text`; returns the output so far,
  // or nullopt on timeout or exit.
  std::optional<std::string> WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = kDeadline);
  std::string output() const;
  void WriteStdin(const std::string& data);
  void CloseStdin();
  void Kill();
  // Waits (bounded) for the process to exit; its exit status or -1.
  int Wait(std::chrono::milliseconds timeout = kDeadline);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  int status_ = -1;
  bool exited_ = false;
};

// An io_context with one thread running it until destruction.
class Loop {
 public:
  Loop();
  ~Loop();
  boost::asio::io_context& io() { return io_; }
  // Runs `fn` on the loop and waits for it.
  void RunSync(std::function<void()> fn);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits on a future with the test deadline; fails the test on timeout.
template <class T>
T Await(std::future<T>& f, std::chrono::milliseconds timeout = kDeadline) {
  if (f.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("timed out waiting for a completion");
  }
  return f.get();
}

// A free loopback TCP port (bound and released).
uint16_t FreePort();

}  // namespace zyn::net::testing
