// Helpers for the network layer's tests: a private temp dir, a test PKI made
// with the openssl command, a child process (openssl s_server / s_client)
// that is always killed, and an io_context run on its own thread.
//
// Also synchronous wrappers over the asynchronous Connection operations:
// each waits, bounded, for the completion.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/net/asio_net_transport.h"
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

inline boost::system::error_code ConnectSync(const ConnectionPtr& conn) {
  auto p = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = p->get_future();
  conn->Connect([p](const boost::system::error_code& ec) { p->set_value(ec); });
  return Await(f);
}

struct IoResult {
  boost::system::error_code ec;
  size_t bytes = 0;
  std::string data;
};

// `read` (Connection::Read or ReadSome) into a fresh buffer of `n` bytes;
// `data` holds the bytes read.
inline std::future<IoResult> ReadIntoBuffer(const ConnectionPtr& conn, size_t n,
                                            void (Connection::*read)(SharedBufferPtr, array_view<uint8_t>, IoHandler)) {
  auto p = std::make_shared<std::promise<IoResult>>();
  auto f = p->get_future();
  SharedBufferPtr buf(new SharedBuffer(n));
  ((*conn).*read)(buf, buf->view(), [p, buf](const boost::system::error_code& ec, size_t bytes) {
    p->set_value(IoResult{ec, bytes, std::string(reinterpret_cast<const char*>(buf->data()), bytes)});
  });
  return f;
}

inline std::future<IoResult> ReadAsync(const ConnectionPtr& conn, size_t n) {
  return ReadIntoBuffer(conn, n, &Connection::Read);
}

inline std::future<IoResult> ReadSomeAsync(const ConnectionPtr& conn, size_t n) {
  return ReadIntoBuffer(conn, n, &Connection::ReadSome);
}

inline IoResult ReadSync(const ConnectionPtr& conn, size_t n) {
  auto f = ReadAsync(conn, n);
  return Await(f);
}

// A ReadAhead of `n` bytes with `ahead` bytes of room behind them; `data`
// holds the region's bytes and then those read ahead.
inline std::future<IoResult> ReadAheadAsync(const ConnectionPtr& conn, size_t n, size_t ahead) {
  auto p = std::make_shared<std::promise<IoResult>>();
  auto f = p->get_future();
  SharedBufferPtr buf(new SharedBuffer(n));
  SharedBufferPtr more(new SharedBuffer(ahead));
  conn->ReadAhead(buf, buf->view(), more, more->view(),
                  [p, buf, more](const boost::system::error_code& ec, size_t bytes) {
                    const size_t in_view = std::min(bytes, buf->size());
                    std::string data(reinterpret_cast<const char*>(buf->data()), in_view);
                    data.append(reinterpret_cast<const char*>(more->data()), bytes - in_view);
                    p->set_value(IoResult{ec, bytes, data});
                  });
  return f;
}

inline IoResult WriteSync(const ConnectionPtr& conn, const std::string& data) {
  auto p = std::make_shared<std::promise<IoResult>>();
  auto f = p->get_future();
  conn->Write(boost::asio::buffer(data), [p](const boost::system::error_code& ec, size_t bytes) {
    p->set_value(IoResult{ec, bytes, {}});
  });
  return Await(f);
}

// Writes `parts` with one WriteGather.
inline IoResult WriteGatherSync(const ConnectionPtr& conn, const std::vector<std::string>& parts) {
  std::vector<boost::asio::const_buffer> buffers;
  for (const std::string& part : parts) buffers.push_back(boost::asio::buffer(part));
  auto p = std::make_shared<std::promise<IoResult>>();
  auto f = p->get_future();
  conn->WriteGather(buffers.data(), buffers.size(), [p](const boost::system::error_code& ec, size_t bytes) {
    p->set_value(IoResult{ec, bytes, {}});
  });
  return Await(f);
}

// A WriteGatherNow of `parts` (which the caller keeps until `done` is
// ready), called on `loop`'s thread or, with `on_loop` false, on this one.
// `now` is its answer; `done` gets the handler's outcome, or a broken
// promise when the handler is dropped uncalled.
struct WriteNowResult {
  bool now = false;
  std::future<IoResult> done;
};
inline WriteNowResult WriteGatherNowSync(Loop& loop, const ConnectionPtr& conn, const std::vector<std::string>& parts,
                                         bool on_loop = true) {
  auto buffers = std::make_shared<std::vector<boost::asio::const_buffer>>();
  for (const std::string& part : parts) buffers->push_back(boost::asio::buffer(part));
  auto p = std::make_shared<std::promise<IoResult>>();
  WriteNowResult result;
  result.done = p->get_future();
  auto write = [&] {
    result.now = conn->WriteGatherNow(buffers->data(), buffers->size(),
                                      [p, buffers](const boost::system::error_code& ec, size_t bytes) {
                                        p->set_value(IoResult{ec, bytes, {}});
                                      });
  };
  if (on_loop) {
    loop.RunSync(write);
  } else {
    write();
  }
  return result;
}

// Buffers of very different sizes (empty, one byte, past a TLS record, past
// a socket buffer, a whole number of records) with distinct contents, for
// the gather writes.
inline std::vector<std::string> GatherParts() {
  std::vector<std::string> parts;
  for (size_t size :
       {size_t{100}, size_t{0}, size_t{1}, size_t{20000}, size_t{3}, size_t{700000}, size_t{49152}, size_t{64}}) {
    std::string part(size, '\0');
    for (size_t i = 0; i < size; ++i) part[i] = static_cast<char>(i * 13 + parts.size());
    parts.push_back(std::move(part));
  }
  return parts;
}

// Listens on `endpoint` and hands out what the accept callback receives.
class AcceptQueue {
 public:
  struct Accepted {
    boost::system::error_code ec;
    Endpoint endpoint;
    ConnectionPtr conn;
  };

  AcceptCallback Callback(AcceptAction action = AcceptAction::ACCEPTED) {
    return [this, action](const boost::system::error_code& ec, const Endpoint& ep, const ConnectionPtr& c) {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(Accepted{ec, ep, c});
      cv_.notify_all();
      return action;
    };
  }

  // Drops what was received (connections included); call it on the loop.
  void Clear() {
    std::vector<Accepted> items;
    std::lock_guard<std::mutex> lock(mutex_);
    items.swap(items_);
  }

  Accepted Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return !items_.empty(); })) {
      throw std::runtime_error("timed out waiting for an accepted connection");
    }
    Accepted a = items_.front();
    items_.erase(items_.begin());
    return a;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Accepted> items_;
};

}  // namespace zyn::net::testing
