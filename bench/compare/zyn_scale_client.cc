// zyn_scale_client: many local clients in one process, each on a connection
// of its own, for the comparison bench's scale rows.
//
//   zyn_scale_client --connect URI [--destination zyn://ID] --clients N --unary B
//                    [--idle M] [--loops K] [--warmup W] [--seconds S]
//
// Opens N + M connections to URI (plain TCP), spread over K event loops
// (threads), and waits until each has ended its settings exchange. Each of
// the first N opens a stream to Echo and makes back-to-back unary calls of B
// bytes, issued on its loop (each call's end posts the next); the other M
// stay connected and idle (a connection that fails is opened again, up to
// three times; R counts those). After W calls of each client it prints
// "ready clients=N idle=M retried=R", waits for a line on stdin, calls for S seconds
// and prints the result line of compare_client.h over the calls of all
// clients together (latency from the issue of a call to its end).
//
// The library's transport shares one connection per endpoint, so the
// connections are made by hand: a new connection from the transport of the
// client's loop, connected, registered and started there the way the
// transport does it for its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/compare/compare_client.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorix::zyn::test::Echo;
using quorix::zyn::test::EchoRequest;
using quorix::zyn::test::EchoResponse;
using zyn::rpc::RpcConnection;
using zyn::rpc::peer::PeerNode;

struct Args {
  std::string connect, destination;
  int64_t clients = 0, idle = 0, unary = 0, loops = 4, warmup = 0;
  double seconds = 2;
};

// Counts the callers still running a phase and wakes the main thread when
// the last one ends it.
class Phase {
 public:
  void Begin(int64_t callers) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = callers;
    failed_ = false;
  }
  void End(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = failed_ || failed;
    if (--running_ == 0) cv_.notify_all();
  }
  // False when a caller failed or the phase did not end by `deadline`.
  bool Wait(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [this] { return running_ == 0; }) && !failed_;
  }
  bool over() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t running_ = 0;
  bool failed_ = false;
};

// One client's calls, on its loop: each call's end posts the next, until
// `calls` calls were made or `end` has passed; then it ends the phase.
class Caller : public zyn::rpc::CallObserver<EchoResponse> {
 public:
  Caller(zyn::Dispatcher& loop, std::shared_ptr<zyn::rpc::RpcChannel> channel, const std::string& destination,
         int64_t size, Phase& phase)
      : loop_(loop),
        channel_(std::move(channel)),
        stub_("zyn-scale-client", destination, Context(), channel_),
        phase_(phase) {
    request_.set_text(std::string(static_cast<size_t>(size), 'x'));
  }

  // Starts a phase of `calls` calls (0: until `end`), recording latencies
  // when `record`.
  void Start(int64_t calls, Clock::time_point end, bool record) {
    left_ = calls;
    end_ = end;
    record_ = record;
    loop_.Post([this] { Issue(); });
  }
  std::vector<double>& latencies_us() { return latencies_us_; }
  int64_t bytes() const { return bytes_; }

  void Next(const EchoResponse& response) override {
    received_ += static_cast<int64_t>(response.text().size());
    ++count_;
  }
  void CallStatus(const zyn::rpc::Status& status) override {
    const auto now = Clock::now();
    if (!status.ok() || count_ != 1) {
      std::cerr << "zyn_scale_client: call failed: " << status.ToString() << " after " << count_ << "\n";
      phase_.End(true);
      return;
    }
    if (record_) {
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - issued_).count());
      bytes_ += received_;
    }
    if ((left_ > 0 && --left_ == 0) || (left_ == 0 && now >= end_)) {
      phase_.End(false);
      return;
    }
    loop_.Post([this] { Issue(); });
  }

 private:
  static zyn::rpc::ClientContext Context() {
    zyn::rpc::ClientContext context;
    context.set_client_id("zyn-scale-client");
    return context;
  }
  void Issue() {
    count_ = 0;
    received_ = 0;
    request_.set_count(++index_);
    issued_ = Clock::now();
    if (!stub_.Say(request_, this)) phase_.End(true);
  }

  zyn::Dispatcher& loop_;
  std::shared_ptr<zyn::rpc::RpcChannel> channel_;
  Echo::Stub stub_;
  Phase& phase_;
  EchoRequest request_;
  uint32_t index_ = 0;
  // Touched on the loop only while a phase is under way, by the main thread
  // only between phases.
  Clock::time_point issued_, end_;
  int64_t left_ = 0;
  bool record_ = false;
  int64_t count_ = 0;
  int64_t received_ = 0;
  int64_t bytes_ = 0;
  std::vector<double> latencies_us_;
};

// Opens `count` connections of their own to `endpoint` from `node`'s
// transport and waits until each has ended its settings exchange (or
// failed). Null entries are the failures.
std::vector<std::shared_ptr<RpcConnection>> OpenConnections(PeerNode& node, const zyn::net::Endpoint& endpoint,
                                                            int64_t count) {
  std::vector<std::shared_ptr<RpcConnection>> connections;
  std::vector<std::future<boost::system::error_code>> negotiated;
  zyn::rpc::RpcConnectionOptions rpc_options = node.options().connection;
  for (int64_t i = 0; i < count; ++i) {
    auto created = node.transport().NewConnection(endpoint, {}, rpc_options);
    if (!created) {
      connections.push_back(nullptr);
      continue;
    }
    auto connection = std::dynamic_pointer_cast<RpcConnection>(created.get_impl());
    connections.push_back(connection);
    auto active = std::make_shared<std::promise<boost::system::error_code>>();
    negotiated.push_back(active->get_future());
    if (!connection) {
      active->set_value(boost::asio::error::invalid_argument);
      continue;
    }
    auto once = std::make_shared<std::once_flag>();
    auto answer = [active, once](const boost::system::error_code& ec) {
      std::call_once(*once, [&] { active->set_value(ec); });
    };
    std::weak_ptr<zyn::rpc::RpcTransport> transport = node.transport().shared_from_this();
    std::weak_ptr<RpcConnection> weak = connection;
    node.RunSync([connection, transport, weak, answer] {
      connection->InternalAsyncConnect(
          [transport, weak, answer](const boost::system::error_code& ec) {
            auto t = transport.lock();
            auto c = weak.lock();
            if (ec || !t || !c) {
              answer(ec ? ec : boost::asio::error::operation_aborted);
              return;
            }
            if (!t->RegisterConnection(c)) {
              answer(boost::asio::error::connection_reset);
              c->Close(zyn::rpc::CloseReason::UNKNOWN);
              return;
            }
            c->SecretStart({});
          },
          answer);
    });
  }
  for (size_t i = 0, f = 0; i < connections.size(); ++i) {
    if (!connections[i]) continue;
    auto& future = negotiated[f++];
    if (future.wait_for(zyn::rpc::peer::kPeerDeadline) != std::future_status::ready) {
      std::cerr << "zyn_scale_client: settings exchange timed out\n";
      connections[i] = nullptr;
    } else if (const auto ec = future.get()) {
      std::cerr << "zyn_scale_client: connection failed: " << ec.message() << "\n";
      connections[i] = nullptr;
    }
  }
  return connections;
}

int Usage(const std::string& problem) {
  std::cerr << "zyn_scale_client: " << problem << "\n"
            << "usage: zyn_scale_client --connect URI [--destination zyn://ID] --clients N --unary B\n"
            << "                        [--idle M] [--loops K] [--warmup W] [--seconds S]\n";
  return 1;
}

int Run(const Args& args) {
  const int64_t loops = std::max<int64_t>(1, std::min(args.loops, args.clients + args.idle));
  std::vector<std::unique_ptr<PeerNode>> nodes;
  for (int64_t k = 0; k < loops; ++k) {
    PeerNode::Options options;
    options.name = "zyn-scale-client-" + std::to_string(k);
    options.connection.keepalive.enabled = false;
    options.per_endpoint_metrics = false;
    nodes.push_back(std::make_unique<PeerNode>(options));
  }
  const zyn::net::Endpoint endpoint(args.connect);
  // Connection i is loop i % K's number i / K; each loop's are opened in
  // batches, so that the listener's backlog is not flooded.
  constexpr int64_t kBatch = 64;
  constexpr int kAttempts = 3;
  int64_t retried = 0;
  const int64_t total = args.clients + args.idle;
  std::vector<std::vector<std::shared_ptr<RpcConnection>>> by_loop(static_cast<size_t>(loops));
  for (bool more = true; more;) {
    more = false;
    for (int64_t k = 0; k < loops; ++k) {
      auto& mine = by_loop[static_cast<size_t>(k)];
      const int64_t share = total / loops + (k < total % loops ? 1 : 0);
      const int64_t n = std::min(kBatch, share - static_cast<int64_t>(mine.size()));
      if (n <= 0) continue;
      for (auto& c : OpenConnections(*nodes[static_cast<size_t>(k)], endpoint, n)) {
        // A connection refused in a burst is opened again, a few times, and
        // counted.
        for (int attempt = 1; !c && attempt <= kAttempts; ++attempt) {
          ++retried;
          c = std::move(OpenConnections(*nodes[static_cast<size_t>(k)], endpoint, 1).front());
        }
        if (!c) {
          std::cerr << "zyn_scale_client: a connection to " << args.connect << " failed " << kAttempts + 1
                    << " times\n";
          return 2;
        }
        mine.push_back(std::move(c));
      }
      more = true;
    }
  }
  Phase phase;
  std::vector<std::unique_ptr<Caller>> callers;
  const std::string destination = args.destination.empty() ? args.connect : args.destination;
  for (int64_t i = 0; i < args.clients; ++i) {
    const size_t k = static_cast<size_t>(i % loops);
    const auto& connection = by_loop[k][static_cast<size_t>(i / loops)];
    std::string error;
    auto channel = nodes[k]->OpenChannel(connection, Echo::Stub::kFullName, &error, args.destination);
    if (!channel) {
      std::cerr << "zyn_scale_client: client " << i << ": " << error << "\n";
      return 2;
    }
    callers.push_back(
        std::make_unique<Caller>(nodes[k]->provider().dispatcher(), channel, destination, args.unary, phase));
  }
  auto run = [&](int64_t calls, Clock::time_point end, bool record) {
    phase.Begin(static_cast<int64_t>(callers.size()));
    for (auto& caller : callers) caller->Start(calls, end, record);
    const auto deadline = (end == Clock::time_point::max() ? Clock::now() : end) + zyn::rpc::peer::kPeerDeadline;
    return phase.Wait(deadline);
  };
  const int64_t warmup =
      args.warmup > 0 ? args.warmup : std::max<int64_t>(20, 2000 / std::max<int64_t>(1, args.clients));
  bool ok = callers.empty() || run(warmup, Clock::time_point::max(), false);
  if (ok) {
    zyn::bench::PrintLine("ready clients=" + std::to_string(args.clients) + " idle=" + std::to_string(args.idle) +
                          " retried=" + std::to_string(retried));
    std::string go;
    ok = static_cast<bool>(std::getline(std::cin, go));
  }
  if (ok) {
    const double cpu_before = zyn::bench::CpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.seconds));
    ok = callers.empty() || run(0, end, true);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok) {
      std::vector<double> latencies;
      int64_t bytes = 0;
      for (auto& caller : callers) {
        latencies.insert(latencies.end(), caller->latencies_us().begin(), caller->latencies_us().end());
        bytes += caller->bytes();
      }
      zyn::bench::PrintResult(latencies, bytes, elapsed, zyn::bench::CpuSeconds() - cpu_before);
    }
  }
  for (size_t k = 0; k < nodes.size(); ++k) {
    nodes[k]->RunSync([&] {
      for (auto& c : by_loop[k]) c->Close(zyn::rpc::CloseReason::CLOSED_BY_USER);
    });
  }
  // A call that never ended may still reach its caller.
  if (!phase.over()) {
    for (auto& caller : callers) caller.release();
  }
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + flag);
    const std::string value = argv[++i];
    if (flag == "--connect")
      args.connect = value;
    else if (flag == "--destination")
      args.destination = value;
    else if (flag == "--clients")
      args.clients = std::atoll(value.c_str());
    else if (flag == "--idle")
      args.idle = std::atoll(value.c_str());
    else if (flag == "--unary")
      args.unary = std::atoll(value.c_str());
    else if (flag == "--loops")
      args.loops = std::atoll(value.c_str());
    else if (flag == "--warmup")
      args.warmup = std::atoll(value.c_str());
    else if (flag == "--seconds")
      args.seconds = std::atof(value.c_str());
    else
      return Usage("unknown option " + flag);
  }
  if (args.connect.empty()) return Usage("--connect is needed");
  if (args.clients < 0 || args.idle < 0 || args.clients + args.idle == 0) return Usage("no clients");
  if (args.clients > 0 && args.unary <= 0) return Usage("--clients wants --unary B");
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::cerr << "zyn_scale_client: " << e.what() << "\n";
    return 2;
  }
}
