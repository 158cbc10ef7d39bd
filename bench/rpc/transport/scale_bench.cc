// Scale test of stream forwarding: one process hosting N RPC providers of a
// ScaleTestAsioZynProvider (spread over D user dispatchers, each with its
// own network stack), each with one connection to a forwarding
// zyn_test_peer and M streams through it to an echo zyn_test_peer,
// addressed by the echo peer's endpoint id. Every stream then makes unary
// Echo calls back to back for the given time.
//
//   rpc_transport_scale_bench [--providers N] [--streams M] [--dispatchers D]
//                             [--seconds S] [--size B] [--setup-seconds T]
//
// Defaults: 200 providers x 50 streams (10,000 forwarded streams) over 4
// dispatchers, 5 s of calls of 64 bytes, at most 60 s for the set-up.
// Prints the streams set up per second, the round trips per second and the
// forwarding process's peak memory per stream: its VmHWM (from
// /proc/<pid>/status) at the end, minus its VmHWM once idle before the
// first connection, divided by the streams. Raises its own open-file limit
// (inherited by the peers) as far as the hard limit allows.
//
// Exit status 0 when every stream was set up and no call failed, 1 on bad
// options, 2 otherwise.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "quorix/zyn/test/echo.zyn.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/transport/scale_test_asio_zyn_provider.h"
#include "rpc/wire/call_context.h"
#include "tests/rpc/peer/peer_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorix::zyn::test::Echo;
using quorix::zyn::test::EchoRequest;
using quorix::zyn::test::EchoResponse;
using zyn::rpc::peer::PeerProcess;

constexpr const char* kEchoId = "scale-echo";
constexpr const char* kClientId = "scale-bench";

struct Args {
  int64_t providers = 200;
  int64_t streams = 50;
  int64_t dispatchers = 4;
  int64_t seconds = 5;
  int64_t size = 64;
  int64_t setup_seconds = 60;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "rpc_transport_scale_bench: %s\n"
               "usage: rpc_transport_scale_bench [--providers N] [--streams M] [--dispatchers D]\n"
               "                                 [--seconds S] [--size B] [--setup-seconds T]\n",
               problem.c_str());
  return 1;
}

bool ParsePositive(const char* text, int64_t& value) {
  try {
    size_t used = 0;
    value = std::stoll(text, &used);
    return used == std::string(text).size() && value > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// 0 when parsed, else the exit status.
int Parse(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    int64_t* target = nullptr;
    if (flag == "--providers")
      target = &args.providers;
    else if (flag == "--streams")
      target = &args.streams;
    else if (flag == "--dispatchers")
      target = &args.dispatchers;
    else if (flag == "--seconds")
      target = &args.seconds;
    else if (flag == "--size")
      target = &args.size;
    else if (flag == "--setup-seconds")
      target = &args.setup_seconds;
    if (!target || i + 1 >= argc || !ParsePositive(argv[i + 1], *target)) {
      return Usage("bad or incomplete option " + flag);
    }
    ++i;
  }
  return 0;
}

// Raises the soft open-file limit to at least `needed` when the hard limit
// allows; children started later inherit it. False when it cannot.
bool RaiseFileLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed ? needed : limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur >= needed;
}

// The peak resident set of `pid` in KiB (VmHWM), or -1.
int64_t PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Reads a peer's output on a thread of its own, so that a chatty peer
// never blocks on a full pipe; Stop hands the process back.
class Drain {
 public:
  explicit Drain(PeerProcess& process)
      : thread_([this, &process] {
          while (!stop_) process.ReadLine(std::chrono::milliseconds(50));
        }) {}
  ~Drain() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<PeerProcess> StartPeer(const std::vector<std::string>& args, std::string& listening, bool upstream) {
  std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--listen", "tcp://127.0.0.1:0", "--no-keepalive"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto peer = std::make_unique<PeerProcess>(argv);
  if (upstream && !peer->WaitFor("upstream ")) throw std::runtime_error("the forwarder did not connect upstream");
  auto line = peer->WaitFor("listening ");
  if (!line) throw std::runtime_error("a peer printed no listening endpoint");
  listening = line->substr(std::string("listening ").size());
  return peer;
}

// What the streams share: counters and the wake-up of the main thread.
struct Totals {
  std::atomic<bool> calling{true};
  std::atomic<int64_t> round_trips{0};
  std::atomic<int64_t> failed_calls{0};
  std::atomic<int64_t> wrong_answers{0};
  std::atomic<int64_t> in_flight{0};

  std::mutex mutex;
  std::condition_variable changed;
  void Notify() {
    { std::lock_guard<std::mutex> lock(mutex); }
    changed.notify_all();
  }
};

// One forwarded stream making unary calls back to back while
// Totals::calling holds. It observes its own calls, one at a time; the
// next one starts from the previous one's CallStatus, on the provider's
// user dispatcher.
class Stream : public zyn::rpc::CallObserver<EchoResponse> {
 public:
  Stream(Totals& totals, std::shared_ptr<zyn::rpc::RpcChannel> channel, const EchoRequest& request)
      : totals_(totals),
        stub_(kClientId, std::string("zyn://") + kEchoId, Context(), std::move(channel)),
        request_(request) {}

  // Starts the first call; the stream counts as busy until its last call
  // has ended.
  void Start() {
    ++totals_.in_flight;
    Send();
  }

  void Next(const EchoResponse& response) override {
    if (response.text().size() != request_.text().size()) ++totals_.wrong_answers;
  }

  void CallStatus(const zyn::rpc::Status& status) override {
    if (status.ok()) {
      ++totals_.round_trips;
    } else {
      ++totals_.failed_calls;
    }
    // Still busy: the next call starts before the stream could count as
    // ended, so a waiter that sees no stream busy sees no call running.
    if (status.ok() && totals_.calling) {
      Send();
      return;
    }
    End();
  }

 private:
  static zyn::rpc::ClientContext Context() {
    zyn::rpc::ClientContext context;
    context.set_client_id(kClientId);
    return context;
  }
  void Send() {
    if (!stub_.Say(request_, this)) {
      ++totals_.failed_calls;
      End();
    }
  }
  void End() {
    if (--totals_.in_flight == 0) totals_.Notify();
  }

  Totals& totals_;
  Echo::Stub stub_;
  const EchoRequest request_;
};

// The set-up: connections and stream opens, counted as their answers come.
struct Setup {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<zyn::rpc::RpcChannel>> channels;
  int64_t failed = 0;
  std::string first_error;
  Clock::time_point last_open;

  void Opened(std::shared_ptr<zyn::rpc::RpcChannel> channel) {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(std::move(channel));
    last_open = Clock::now();
    changed.notify_all();
  }
  void Failed(int64_t count, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    failed += count;
    if (first_error.empty()) first_error = error;
    changed.notify_all();
  }
};

void OpenStreams(zyn::ScaleTestAsioZynProvider::RpcPackage package, const zyn::net::Endpoint& forwarder,
                 int64_t streams, const std::shared_ptr<Setup>& setup) {
  zyn::rpc::RpcConnectionOptions options;
  options.keepalive.enabled = false;
  package.rpc->transport().GetConnectionImpl(
      forwarder, zyn::net::ConnectionOptions(), options,
      [package, streams, setup](const boost::system::error_code& ec,
                                const std::shared_ptr<zyn::rpc::Connection>& connection) {
        if (ec || !connection) {
          setup->Failed(streams, "connect: " + (ec ? ec.message() : std::string("no connection")));
          return;
        }
        for (int64_t m = 0; m < streams; ++m) {
          std::shared_ptr<zyn::rpc::RpcChannel> channel;
          try {
            channel = package.rpc->channel_factory().NewClientChannel(
                std::string("zyn://") + kEchoId, Echo::Stub::kFullName, connection, zyn::rpc::RpcChannelOptions());
          } catch (const boost::bad_weak_ptr&) {
            setup->Failed(streams - m, "open stream: the provider is going away");
            return;
          }
          channel->Open(
              [setup](const boost::system::error_code& error, const std::shared_ptr<zyn::rpc::RpcChannel>& opened) {
                if (error || !opened) {
                  setup->Failed(1, "open stream: " + error.message());
                } else {
                  setup->Opened(opened);
                }
              });
        }
      });
}

int RunBench(const Args& args) {
  const int64_t total = args.providers * args.streams;
  // One socket per provider here and in the forwarder, and a few per loop.
  const rlim_t needed = static_cast<rlim_t>(args.providers + 8 * args.dispatchers + 256);
  if (!RaiseFileLimit(needed)) {
    std::fprintf(stderr, "rpc_transport_scale_bench: the open-file limit is below %llu; raise it (ulimit -n)\n",
                 static_cast<unsigned long long>(needed));
    return 2;
  }

  std::string echo_uri, forwarder_uri;
  auto echo = StartPeer({"--endpoint-id", kEchoId}, echo_uri, false);
  auto forwarder = StartPeer({"--forward", "--no-echo", "--endpoint-id", "scale-forwarder", "--upstream", echo_uri},
                             forwarder_uri, true);
  Drain echo_drain(*echo);
  Drain forwarder_drain(*forwarder);
  const int64_t idle_kib = PeakKiB(forwarder->pid());

  EchoRequest request;
  request.set_text(std::string(static_cast<size_t>(args.size), 'x'));

  auto setup = std::make_shared<Setup>();
  Totals totals;
  std::vector<std::unique_ptr<Stream>> streams;
  bool set_up = false;
  double setup_seconds = 0, call_seconds = 0;
  int64_t round_trips = 0;
  bool calls_ended = false;
  {
    zyn::ScaleTestAsioZynProvider provider{zyn::ScaleTestAsioZynProvider::Options{}};
    provider.CreateDispatchers(static_cast<size_t>(args.dispatchers));
    std::vector<zyn::ScaleTestAsioZynProvider::RpcPackage> packages;
    for (int64_t i = 0; i < args.providers; ++i) packages.push_back(provider.CreateRpcPackage());
    provider.RunAsync();

    const zyn::net::Endpoint forwarder_ep(forwarder_uri);
    const auto setup_start = Clock::now();
    for (const auto& package : packages) OpenStreams(package, forwarder_ep, args.streams, setup);
    {
      std::unique_lock<std::mutex> lock(setup->mutex);
      set_up = setup->changed.wait_until(lock, setup_start + std::chrono::seconds(args.setup_seconds), [&] {
        return static_cast<int64_t>(setup->channels.size()) + setup->failed == total;
      });
      set_up = set_up && setup->failed == 0;
      if (!setup->channels.empty()) {
        setup_seconds = std::chrono::duration<double>(setup->last_open - setup_start).count();
      }
      for (const auto& channel : setup->channels) {
        streams.push_back(std::make_unique<Stream>(totals, channel, request));
      }
      setup->channels.clear();
    }

    if (set_up) {
      const auto call_start = Clock::now();
      for (const auto& stream : streams) stream->Start();
      std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
      round_trips = totals.round_trips;
      call_seconds = std::chrono::duration<double>(Clock::now() - call_start).count();
    }
    totals.calling = false;
    {
      std::unique_lock<std::mutex> lock(totals.mutex);
      calls_ended = totals.changed.wait_for(lock, std::chrono::seconds(30), [&] { return totals.in_flight == 0; });
    }
    const int64_t peak_kib = PeakKiB(forwarder->pid());

    const int64_t opened = static_cast<int64_t>(streams.size());
    std::printf(
        "scale test: %lld providers x %lld streams = %lld forwarded streams over %lld dispatchers, "
        "calls of %lld B\n",
        static_cast<long long>(args.providers), static_cast<long long>(args.streams), static_cast<long long>(total),
        static_cast<long long>(args.dispatchers), static_cast<long long>(args.size));
    std::printf("set-up:      %lld streams in %.2f s: %.0f streams/s", static_cast<long long>(opened), setup_seconds,
                setup_seconds > 0 ? static_cast<double>(opened) / setup_seconds : 0.0);
    {
      std::lock_guard<std::mutex> lock(setup->mutex);
      if (opened != total) {
        std::printf(" (%lld failed, %lld unanswered; first error: %s)", static_cast<long long>(setup->failed),
                    static_cast<long long>(total - opened - setup->failed),
                    setup->first_error.empty() ? "none" : setup->first_error.c_str());
      }
    }
    std::printf("\n");
    if (set_up) {
      std::printf("round trips: %lld in %.2f s: %.0f round trips/s (%lld failed, %lld wrong answers)\n",
                  static_cast<long long>(round_trips), call_seconds, static_cast<double>(round_trips) / call_seconds,
                  static_cast<long long>(totals.failed_calls.load()),
                  static_cast<long long>(totals.wrong_answers.load()));
    }
    if (idle_kib >= 0 && peak_kib >= 0 && opened > 0) {
      std::printf("forwarder:   VmHWM idle %lld KiB, peak %lld KiB: %.2f KiB per stream\n",
                  static_cast<long long>(idle_kib), static_cast<long long>(peak_kib),
                  static_cast<double>(peak_kib - idle_kib) / static_cast<double>(opened));
    }
    std::fflush(stdout);

    // A stream whose call is still running must outlive it.
    if (!calls_ended) {
      std::fprintf(stderr, "rpc_transport_scale_bench: calls still running after the run; leaving them\n");
      for (auto& stream : streams) stream.release();
    }
    streams.clear();
  }

  echo_drain.Stop();
  forwarder_drain.Stop();
  forwarder->Finish();
  echo->Finish();
  const bool clean = set_up && calls_ended && totals.failed_calls == 0 && totals.wrong_answers == 0;
  return clean ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (const int status = Parse(argc, argv, args)) return status;
  try {
    return RunBench(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rpc_transport_scale_bench: %s\n", e.what());
    return 2;
  }
}
