// zyn_compare_peer: our side of the comparison benchmark, built on the test
// peer's PeerNode and Echo service.
//
//   zyn_compare_peer --serve URI [--endpoint-id ID]
//     Serves Echo on URI ("tcp://127.0.0.1:0", "ssl://127.0.0.1:0") and
//     prints "listening <uri>".
//   zyn_compare_peer --forward --upstream URI --serve URI
//     A forwarding hop without services of its own: connects to the
//     upstream peer, then relays the streams addressed to it.
//   zyn_compare_peer --hold HOST
//     A plain TCP listener on HOST, port 0, that accepts connections and
//     keeps them open without reading (the far end of the L4 relay's idle
//     connections). Prints "listening tcp://HOST:PORT"; "stats" prints
//     "stats accepted=N".
//   zyn_compare_peer --connect URI [--destination zyn://ID] (--unary B [--on-loop] | --stream B)
//                    [--repeat N] [--seconds S]
//     One connection, one calling thread: sequential unary calls of B bytes,
//     or server-streaming calls of N messages of B bytes, timed as
//     compare_client.h describes. With --on-loop (unary only) the calls are
//     issued on the loop thread instead, each posted by the end of the one
//     before (LoopCaller).
//   zyn_compare_peer --connect URI [--destination zyn://ID] --idle N
//     Opens N streams (channels to Echo) and keeps them idle; prints
//     "idle streams=N" once they are all open.
//
// TLS: --cert F --key F --ca F for the ssl scheme. Every serving mode reads
// commands from stdin: "stats" prints "stats allocs=A frame_buffer_allocs=B
// frames=F" (heap allocations of the process so far, those of them made for
// frame buffers, frames made; alloc_counter.h); "quit" or the end of stdin
// ends the process.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare/alloc_counter.h"
#include "bench/compare/compare_client.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"

namespace {

using quorix::zyn::test::Echo;
using quorix::zyn::test::EchoRequest;
using quorix::zyn::test::EchoResponse;
using zyn::bench::PrintLine;
using zyn::rpc::peer::PeerNode;

struct Args {
  std::string serve, upstream, hold, connect, destination, endpoint_id;
  std::string cert, key, ca;
  bool forward = false;
  bool on_loop = false;
  int64_t unary = 0, stream = 0, repeat = 256, idle = 0;
  double seconds = 2;
};

int ServeCommands() {
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "quit") break;
    if (command == "stats") {
      const zyn::bench::AllocationCounts counts = zyn::bench::CountAllocations();
      PrintLine("stats allocs=" + std::to_string(counts.all) + " frame_buffer_allocs=" +
                std::to_string(counts.frame_buffer) + " frames=" + std::to_string(counts.frames));
    }
  }
  return 0;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int Hold(const std::string& host) {
  RaiseFileLimit();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr(host.c_str());
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4096) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "zyn_compare_peer: cannot listen on " << host << "\n";
    return 2;
  }
  // Accepted sockets stay open until the process ends.
  static std::atomic<int64_t> accepted{0};
  std::thread([listener] {
    for (;;) {
      if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0) {
        accepted.fetch_add(1);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  }).detach();
  PrintLine("listening tcp://" + host + ":" + std::to_string(ntohs(addr.sin_port)));
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "stats") PrintLine("stats accepted=" + std::to_string(accepted.load()));
  }
  return 0;
}

// Collects one call's responses; reused call after call (CallStatus is the
// last thing a call does with its observer). The caller sleeps on a futex
// over `done_`: the loop's CallStatus publishes the result with one store
// and one wake. A mutex and condition variable cost the caller one more
// system call per call: glibc takes the mutex back from a condition wait
// marked contended, so its unlock always enters the kernel.
class Observer : public zyn::rpc::CallObserver<EchoResponse> {
 public:
  void Next(const EchoResponse& response) override {
    bytes_ += static_cast<int64_t>(response.text().size());
    ++count_;
  }
  void CallStatus(const zyn::rpc::Status& status) override {
    status_ = status;
    done_.store(1, std::memory_order_release);
    syscall(SYS_futex, &done_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Only while no call is in flight.
  void Reset() {
    done_.store(0, std::memory_order_relaxed);
    bytes_ = 0;
    count_ = 0;
  }
  // Bytes received, or -1 when the call failed or did not end in time.
  int64_t Wait(int64_t expected_count) {
    const auto deadline = std::chrono::steady_clock::now() + zyn::rpc::peer::kPeerDeadline;
    while (done_.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        std::cerr << "zyn_compare_peer: call timed out\n";
        return -1;
      }
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec timeout{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      // Returns at once when `done_` is no longer 0.
      syscall(SYS_futex, &done_, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
    }
    if (!status_.ok() || count_ != expected_count) {
      std::cerr << "zyn_compare_peer: call failed: " << status_.ToString() << " after " << count_ << "\n";
      return -1;
    }
    return bytes_;
  }
  bool finished() { return done_.load(std::memory_order_acquire) != 0; }

 private:
  // A futex word: 0 while the call runs, 1 once it ended.
  std::atomic<uint32_t> done_{1};
  zyn::rpc::Status status_;
  int64_t bytes_ = 0;
  int64_t count_ = 0;
};

// Unary calls issued on the loop thread, the way the daemon's components
// call: each call's end (on the loop) posts the next one, so no call crosses
// threads. The calling thread only starts the first call and waits for the
// last; latency is taken from the issue of a call to its end.
class LoopCaller : public zyn::rpc::CallObserver<EchoResponse> {
 public:
  using Clock = std::chrono::steady_clock;

  LoopCaller(zyn::Dispatcher& loop, Echo::Stub& stub, int64_t size) : loop_(loop), stub_(stub) {
    request_.set_text(std::string(static_cast<size_t>(size), 'x'));
    latencies_us_.reserve(1 << 20);
  }

  // Makes `calls` calls, or calls for `seconds` when `calls` is 0; false
  // when one failed.
  bool Run(int64_t calls, double seconds) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
      failed_ = false;
    }
    latencies_us_.clear();
    bytes_ = 0;
    left_ = calls;
    end_ = calls == 0
               ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
               : Clock::time_point::max();
    loop_.Post([this] { Issue(); });
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds) + zyn::rpc::peer::kPeerDeadline,
                      [this] { return done_; })) {
      std::cerr << "zyn_compare_peer: loop calls did not end\n";
      return false;
    }
    return !failed_;
  }
  std::vector<double>& latencies_us() { return latencies_us_; }
  int64_t bytes() const { return bytes_; }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  void Next(const EchoResponse& response) override {
    bytes_ += static_cast<int64_t>(response.text().size());
    ++count_;
  }
  void CallStatus(const zyn::rpc::Status& status) override {
    const auto now = Clock::now();
    latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - issued_).count());
    if (!status.ok() || count_ != 1) {
      std::cerr << "zyn_compare_peer: call failed: " << status.ToString() << " after " << count_ << "\n";
      Finish(true);
      return;
    }
    if ((left_ > 0 && --left_ == 0) || now >= end_) {
      Finish(false);
      return;
    }
    loop_.Post([this] { Issue(); });
  }

 private:
  void Issue() {
    count_ = 0;
    request_.set_count(++index_);
    issued_ = Clock::now();
    if (!stub_.Say(request_, this)) Finish(true);
  }
  void Finish(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = failed;
    done_ = true;
    cv_.notify_all();
  }

  zyn::Dispatcher& loop_;
  Echo::Stub& stub_;
  EchoRequest request_;
  uint32_t index_ = 0;
  // Touched on the loop only while a run is under way.
  Clock::time_point issued_, end_;
  int64_t left_ = 0;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
  std::vector<double> latencies_us_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = true;
  bool failed_ = false;
};

int Client(PeerNode& node, const Args& args) {
  std::string error;
  auto connection = node.Connect(zyn::net::Endpoint(args.connect), &error);
  if (!connection) {
    std::cerr << "zyn_compare_peer: " << error << "\n";
    return 2;
  }
  if (args.idle > 0) {
    std::vector<std::shared_ptr<zyn::rpc::RpcChannel>> channels;
    channels.reserve(static_cast<size_t>(args.idle));
    for (int64_t i = 0; i < args.idle; ++i) {
      auto channel = node.OpenChannel(connection, Echo::Stub::kFullName, &error, args.destination);
      if (!channel) {
        std::cerr << "zyn_compare_peer: stream " << i << ": " << error << "\n";
        return 2;
      }
      channels.push_back(std::move(channel));
    }
    PrintLine("idle streams=" + std::to_string(channels.size()));
    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
    }
    node.RunSync([&] { connection->Close(zyn::rpc::CloseReason::CLOSED_BY_USER); });
    return 0;
  }
  auto channel = node.OpenChannel(connection, Echo::Stub::kFullName, &error, args.destination);
  if (!channel) {
    std::cerr << "zyn_compare_peer: " << error << "\n";
    return 2;
  }
  zyn::rpc::ClientContext context;
  context.set_client_id("zyn-compare-peer");
  Echo::Stub stub("zyn-compare-peer", args.destination.empty() ? args.connect : args.destination, context, channel);
  auto observer = std::make_unique<Observer>();
  EchoRequest request;
  bool ok = false;
  if (args.unary > 0 && args.on_loop) {
    auto caller = std::make_unique<LoopCaller>(node.provider().dispatcher(), stub, args.unary);
    ok = caller->Run(1000, 0) && zyn::bench::WaitForGo();
    if (ok) {
      const double cpu_before = zyn::bench::CpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      ok = caller->Run(0, args.seconds);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (ok)
        zyn::bench::PrintResult(caller->latencies_us(), caller->bytes(), elapsed,
                                zyn::bench::CpuSeconds() - cpu_before);
    }
    node.RunSync([&] { connection->Close(zyn::rpc::CloseReason::CLOSED_BY_USER); });
    // A call that never ended may still reach its observer.
    if (!caller->finished()) caller.release();
    return ok ? 0 : 2;
  }
  if (args.unary > 0) {
    request.set_text(std::string(static_cast<size_t>(args.unary), 'x'));
    uint32_t index = 0;
    ok = zyn::bench::TimedLoop(args.seconds, 1000, [&]() -> int64_t {
      observer->Reset();
      request.set_count(++index);
      if (!stub.Say(request, observer.get())) return -1;
      return observer->Wait(1);
    });
  } else {
    request.set_text(std::string(static_cast<size_t>(args.stream), 's'));
    request.set_count(static_cast<uint32_t>(args.repeat));
    ok = zyn::bench::TimedLoop(args.seconds, 2, [&]() -> int64_t {
      observer->Reset();
      if (!stub.Repeat(request, observer.get())) return -1;
      return observer->Wait(args.repeat);
    });
  }
  node.RunSync([&] { connection->Close(zyn::rpc::CloseReason::CLOSED_BY_USER); });
  // A call that never ended may still reach its observer.
  if (!observer->finished()) observer.release();
  return ok ? 0 : 2;
}

int Usage(const std::string& problem) {
  std::cerr << "zyn_compare_peer: " << problem << "\n"
            << "usage: zyn_compare_peer --serve URI [--endpoint-id ID] [--forward --upstream URI]\n"
            << "       zyn_compare_peer --hold HOST\n"
            << "       zyn_compare_peer --connect URI [--destination zyn://ID]\n"
            << "                        (--unary B [--on-loop] | --stream B [--repeat N] | --idle N) [--seconds S]\n"
            << "       TLS: --cert F --key F --ca F\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--forward") {
      args.forward = true;
      continue;
    }
    if (flag == "--on-loop") {
      args.on_loop = true;
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value of " + flag);
    const std::string value = argv[++i];
    if (flag == "--serve")
      args.serve = value;
    else if (flag == "--upstream")
      args.upstream = value;
    else if (flag == "--hold")
      args.hold = value;
    else if (flag == "--connect")
      args.connect = value;
    else if (flag == "--destination")
      args.destination = value;
    else if (flag == "--endpoint-id")
      args.endpoint_id = value;
    else if (flag == "--cert")
      args.cert = value;
    else if (flag == "--key")
      args.key = value;
    else if (flag == "--ca")
      args.ca = value;
    else if (flag == "--unary")
      args.unary = std::atoll(value.c_str());
    else if (flag == "--stream")
      args.stream = std::atoll(value.c_str());
    else if (flag == "--repeat")
      args.repeat = std::atoll(value.c_str());
    else if (flag == "--idle")
      args.idle = std::atoll(value.c_str());
    else if (flag == "--seconds")
      args.seconds = std::atof(value.c_str());
    else
      return Usage("unknown option " + flag);
  }
  if (!args.hold.empty()) return Hold(args.hold);
  if (args.serve.empty() == args.connect.empty()) return Usage("give one of --serve, --hold or --connect");
  if (!args.connect.empty() && (args.unary > 0) + (args.stream > 0) + (args.idle > 0) != 1) {
    return Usage("--connect wants one of --unary, --stream or --idle");
  }
  if (args.forward && args.upstream.empty()) return Usage("--forward wants --upstream");
  if (args.repeat <= 0) return Usage("--repeat wants a positive count");
  try {
    PeerNode::Options options;
    options.name = "zyn-compare-peer";
    options.connection.keepalive.enabled = false;
    if (!args.endpoint_id.empty()) options.endpoint_ids.push_back(args.endpoint_id);
    zyn::rpc::peer::EchoService echo;
    PeerNode node(options);
    if (!args.cert.empty()) node.UseTls(args.cert, args.key, args.ca.empty() ? args.cert : args.ca);
    if (!args.connect.empty()) return Client(node, args);
    std::shared_ptr<zyn::rpc::RpcConnection> upstream;
    if (args.forward) {
      node.EnableForwarding();
      std::string error;
      upstream = node.Connect(zyn::net::Endpoint(args.upstream), &error);
      if (!upstream) {
        std::cerr << "zyn_compare_peer: upstream " << error << "\n";
        return 2;
      }
    } else if (!node.RegisterService(&echo).ok()) {
      return 2;
    }
    PrintLine("listening " + node.Listen(args.serve).uri());
    return ServeCommands();
  } catch (const std::exception& e) {
    std::cerr << "zyn_compare_peer: " << e.what() << "\n";
    return 2;
  }
}
