/*
 * Implements the process, certificate and event loop helpers used by the network tests.
 * Certificates come from shell commands run in one temporary directory, and their paths are then
 * published through a single shared object. A child process is served by two threads, one reaping
 * it and one collecting its output, which report to callers through one mutex and condition
 * variable. The event loop runs on its own thread, and work can be handed to it and waited for
 * with a deadline.
 */
#include "tests/platform/net/net_harness.h"

#include "platform/runtime/run_and_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

// POSIX leaves this declaration to the program; it is passed on so that a child inherits the
// environment of the test.
extern char** environ;

namespace zyn::net::testing {

std::string RunCommand(const std::string& command) {
  std::string out;
  // Standard error is merged into the captured text, so a failure message shows what the command
  // complained about.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // This is a wait status rather than a plain exit code: on Linux a command that exits with 1 is
  // reported as 256.
  int rc = pclose(p);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

namespace {

// Leaves name.key and name.csr in `dir` for Sign to pick up. With -nodes the key is unencrypted,
// so openssl never stops to ask for a passphrase. The arguments go into a shell command unescaped,
// so they must not hold spaces or quotes that the shell would interpret.
void MakeKeyAndCsr(const std::string& dir, const std::string& name, const std::string& cn) {
  RunCommand("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/" + name +
             ".key -out " + dir + "/" + name + ".csr -subj '/CN=" + cn + "'");
}

// Needs the .csr from MakeKeyAndCsr and the .pem and .key of `ca` from MakeCa, so both must have
// run first. The extensions go through a file because signing a request does not copy them from it
// by default.
void Sign(const std::string& dir, const std::string& name, const std::string& ca, const std::string& ext, int days) {
  std::string extfile = dir + "/" + name + ".ext";
  RunCommand("printf '%s\\n' '" + ext + "' > " + extfile);
  RunCommand("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir + "/" +
             ca + ".key -CAcreateserial -out " + dir + "/" + name + ".pem -days " + std::to_string(days) +
             " -extfile " + extfile);
}

void MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
  RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/" + name +
             ".key -out " + dir + "/" + name + ".pem -days 30 -subj '/CN=" + cn + "'");
}

}  // namespace

const TestPki& TestPki::Get() {
  // The static initializer runs once, even with concurrent first calls, and later calls reuse the
  // same files. The object is never deleted, so the destructor of temp_ does not run and cleanup
  // is requested through RemoveAtExit instead.
  static TestPki* pki = [] {
    auto* p = new TestPki();
    p->temp_.RemoveAtExit();
    const std::string& d = p->temp_.path();
    p->dir = d;
    const std::string server_ext = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    MakeCa(d, "ca", "Zyn Test CA");
    MakeKeyAndCsr(d, "server", "server");
    Sign(d, "server", "ca", server_ext, 30);
    MakeKeyAndCsr(d, "client", "client");
    Sign(d, "client", "ca", "extendedKeyUsage=clientAuth", 30);
    MakeKeyAndCsr(d, "expired", "expired");
    // A lifetime of -1 days puts the end date in the past. Issuer and names match the good server
    // certificate, so expiry is the only thing that can make verification fail.
    Sign(d, "expired", "ca", server_ext, -1);
    MakeKeyAndCsr(d, "wrongname", "wrongname");
    Sign(d, "wrongname", "ca", "subjectAltName=DNS:elsewhere.example", 30);
    MakeCa(d, "otherca", "Other CA");
    MakeKeyAndCsr(d, "other", "other");
    Sign(d, "other", "otherca", server_ext, 30);
    // The server's own certificate must come first and its issuer after it, the order in which TLS
    // sends a chain.
    RunCommand("cat " + d + "/server.pem " + d + "/ca.pem > " + d + "/server-chain.pem");
    p->ca_cert = d + "/ca.pem";
    p->ca_key = d + "/ca.key";
    p->server_cert = d + "/server.pem";
    p->server_key = d + "/server.key";
    p->server_chain = d + "/server-chain.pem";
    p->client_cert = d + "/client.pem";
    p->client_key = d + "/client.key";
    p->expired_cert = d + "/expired.pem";
    p->expired_key = d + "/expired.key";
    p->wrongname_cert = d + "/wrongname.pem";
    p->wrongname_key = d + "/wrongname.key";
    p->other_ca_cert = d + "/otherca.pem";
    p->other_server_cert = d + "/other.pem";
    p->other_server_key = d + "/other.key";
    return p;
  }();
  return *pki;
}

std::string TestPki::OpensslFingerprint(const std::string& cert_path) {
  std::string out = RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + cert_path);
  auto eq = out.find('=');
  // openssl prints a label, "=" and then the fingerprint, so only the part after "=" is kept;
  // without one the whole output is returned.
  std::string fp = eq == std::string::npos ? out : out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open. Otherwise the child would hold the write end of its own stdin and never see end of
  // file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The parent must drop its copy of the write end, or the reader thread would never reach end of
  // file after the child exits.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawnp failed for " + argv[0]);
  }
  waiter_ = std::thread([this] {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mutex_);
    // A normal exit gives its code and a signal gives 128 plus its number, so a child ended by
    // SIGKILL (9) reports 137.
    status_ = r == pid_ ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) : -1;
    exited_ = true;
    cv_.notify_all();
  });
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(stdout_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  });
}

// The order matters: killing the child lets waitpid return, and its closed output then lets the
// reader finish. stdout_fd_ is closed last because the reader uses it until joined.
ChildProcess::~ChildProcess() {
  Kill();
  if (waiter_.joinable()) waiter_.join();
  CloseStdin();
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The search covers all output since the start, so text that arrived earlier matches at once.
  // End of file also ends the wait, which is why the text is looked up again afterwards.
  bool found = cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; });
  if (!found || output_.find(text) == std::string::npos) return std::nullopt;
  return output_;
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

void ChildProcess::WriteStdin(const std::string& data) {
  if (stdin_fd_ >= 0 && ::write(stdin_fd_, data.data(), data.size()) < 0) ADD_FAILURE() << "write to child failed";
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Resetting the descriptor makes a second call harmless, which the destructor relies on when a
  // test has already closed stdin.
  stdin_fd_ = -1;
}

void ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once exited_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent.
  if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return exited_; });
  // The result -1 means a timeout or a failed waitpid; the child is left running after a timeout.
  return exited_ ? status_ : -1;
}

// The work guard is declared before the thread, so it already exists when run() starts and keeps
// it from returning while there is nothing to do.
Loop::Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

Loop::~Loop() {
  work_.reset();
  // Stopping makes run() return without waiting for pending operations, whose handlers are then
  // destroyed uncalled along with io_.
  io_.stop();
  thread_.join();
}

void Loop::RunSync(std::function<void()> fn) {
  AsioDispatcher dispatcher(io_);
  if (!RunAndWait(dispatcher, std::move(fn), std::chrono::steady_clock::now() + kDeadline)) {
    throw std::runtime_error("timed out waiting for a completion");
  }
}

uint16_t FreePort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, so nothing reserves
  // the number and the caller should bind it soon.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace zyn::net::testing
