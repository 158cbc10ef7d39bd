// Calls per second through a client channel and a server channel joined by
// the in-memory connection pair: every message is serialised into a frame,
// read back and dispatched as a connection would, and runs through the
// channel scheduler, the call states and the registered method.
//
// - BM_UnaryCallInline: one loop for both ends (a dispatcher that runs posted
//   tasks on the benchmark thread), one call at a time: the CPU cost of a
//   call with no thread hops.
// - BM_UnaryCallsThreaded: each end with its own network and user loops, as
//   providers run them, with `range(0)` calls in flight.
// - BM_ServerStreamInline: one call answered with `range(0)` messages.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/pointer_cast.hpp>

#include "platform/runtime/asio_event_loop.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_service_registry.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/rpc/connection/connection_doubles.h"
#include "tests/rpc/connection/in_memory_connection.h"
#include "tests/rpc/connection/test_service.h"

namespace zyn::rpc {
namespace {

using testing::EchoMethods;
using testing::InMemoryConnection;

// Counts finished calls; wakes a waiter when a target is reached.
class CountingConsumer : public MessageConsumer {
 public:
  Status Prepare(const BaseContext&) override { return Status(StatusCode::SUCCESS); }
  Status Next(const PayloadView&) override {
    // Relaxed is enough for a plain tally that orders no other data.
    messages.fetch_add(1, std::memory_order_relaxed);
    return Status(StatusCode::SUCCESS);
  }
  Status RemoteStatus(const Status&) override { return Status(StatusCode::SUCCESS); }
  // Ends one call. A failure is counted before `finished` grows under the mutex, so a thread
  // released by WaitFor already sees the failures of the calls it waited for.
  Status CallStatus(const Status& status) override {
    if (!status.ok()) failed.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    ++finished;
    changed.notify_all();
    return Status(StatusCode::SUCCESS);
  }
  // The target is a running total since construction, not a number of further calls, because
  // `finished` is not reset.
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return finished >= target; });
  }

  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`. The inline benchmark reads it without the lock, since there the callbacks
  // run on the same thread.
  uint64_t finished = 0;
};

// Both ends of one stream, with the services a provider would give them.
template <class Loops>
struct Pair {
  // Everything after the window goes to the constructor of Loops. The window is applied twice, to
  // the registered service and to the client channel, so both directions have the same receive
  // limit.
  template <class... Args>
  explicit Pair(uint64_t window, Args&&... args) : loops(std::forward<Args>(args)...) {
    // One registry serves both ends, and the service is registered before any connection or
    // channel exists.
    registry = std::make_shared<RpcServiceRegistry>(1);
    RpcServiceOptions service_options;
    service_options.channel.flow_control.max_rx_window = window;
    registry->RegisterService(&service, service_options);
    client_scheduler = std::make_shared<RpcChannelScheduler>(1, loops.ClientUser());
    server_scheduler = std::make_shared<RpcChannelScheduler>(2, loops.ServerUser());
    client_factory = std::make_shared<RpcChannelFactory>(registry, client_scheduler, uuids, loops.Timers());
    server_factory = std::make_shared<RpcChannelFactory>(registry, server_scheduler, uuids, loops.Timers());
    InMemoryConnection::Options options;
    options.local_flow_control = true;
    options.record_sent = false;
    client_conn = std::make_shared<InMemoryConnection>(1, "tcp://10.0.0.2:443", loops.ClientIo(), loops.ClientUser(),
                                                       client_factory, registry, options);
    server_conn = std::make_shared<InMemoryConnection>(2, "tcp://10.0.0.1:5000", loops.ServerIo(), loops.ServerUser(),
                                                       server_factory, registry, options);
    // The ends are joined before the channel opens, so that whatever opening sends has a peer to
    // reach.
    InMemoryConnection::Join(client_conn, server_conn);
    RpcChannelOptions channel_options;
    channel_options.flow_control.max_rx_window = window;
    channel = std::dynamic_pointer_cast<RpcChannelImpl>(
        client_factory->NewClientChannel("tcp://10.0.0.2:443", testing::kEchoService, client_conn, channel_options));
    channel->Open(nullptr);
  }
  // Closing may post more work that refers to the members, so the loops are drained before the
  // members are destroyed.
  ~Pair() {
    client_conn->Close(CloseReason::SHUTDOWN);
    server_conn->Close(CloseReason::SHUTDOWN);
    loops.Drain();
  }

  // Starts one call and, in the same step, sends its only request and ends the client's side with
  // SUCCESS. It does not wait for the outcome: the caller drains the loops or waits on the
  // consumer. One consumer may be shared by many calls, as it only counts.
  void Call(const RpcMethod& method, const quorix::zyn::rpc::HeaderMsg& request,
            const std::shared_ptr<MessageConsumer>& consumer) {
    auto call = boost::static_pointer_cast<RpcCall>(channel->NewCall(method));
    call->Start(ClientContext(), consumer);
    call->Complete(&request, Status(StatusCode::SUCCESS));
  }

  // Declared first so that it is destroyed last: schedulers, factories and connections are all
  // built with its dispatchers or timers.
  Loops loops;
  testing::EchoService service;
  UuidGenerator uuids;
  std::shared_ptr<RpcServiceRegistry> registry;
  std::shared_ptr<RpcChannelScheduler> client_scheduler;
  std::shared_ptr<RpcChannelScheduler> server_scheduler;
  std::shared_ptr<RpcChannelFactory> client_factory;
  std::shared_ptr<RpcChannelFactory> server_factory;
  std::shared_ptr<InMemoryConnection> client_conn;
  std::shared_ptr<InMemoryConnection> server_conn;
  std::shared_ptr<RpcChannelImpl> channel;
};

// All four roles share one dispatcher, so client, server and both network sides run on the
// benchmark thread, inside Drain. The benchmarks do not advance the manual timers.
struct InlineLoops {
  Dispatcher& ClientUser() { return dispatcher; }
  Dispatcher& ServerUser() { return dispatcher; }
  Dispatcher& ClientIo() { return dispatcher; }
  Dispatcher& ServerIo() { return dispatcher; }
  TimerFactory& Timers() { return timers; }
  void Drain() { dispatcher.RunAll(); }

  zyn::testing::ManualDispatcher dispatcher;
  zyn::testing::ManualTimerFactory timers;
};

// Four event loops, a user loop and a network loop for each end, so a call has to cross threads.
// Both channel factories take their timers from the client's user loop.
struct ThreadedLoops {
  ThreadedLoops()
      : client_user(AsioEventLoop::Options(), "client-user"),
        client_io(AsioEventLoop::Options(), "client-io"),
        server_user(AsioEventLoop::Options(), "server-user"),
        server_io(AsioEventLoop::Options(), "server-io") {
    for (AsioEventLoop* p : {&client_user, &client_io, &server_user, &server_io}) p->RunAsync();
  }
  ~ThreadedLoops() {
    // Network loops stop first, so they cannot hand new work to a user loop that has already
    // ended.
    for (AsioEventLoop* p : {&client_io, &server_io, &client_user, &server_user}) p->StopAndWait();
  }
  Dispatcher& ClientUser() { return client_user.dispatcher(); }
  Dispatcher& ServerUser() { return server_user.dispatcher(); }
  Dispatcher& ClientIo() { return client_io.dispatcher(); }
  Dispatcher& ServerIo() { return server_io.dispatcher(); }
  TimerFactory& Timers() { return client_user.timers(); }
  // Posts a marker to each user loop in turn and waits until it has run, by which time the work
  // queued ahead of it has run too. It must not be called from one of these loops, which would
  // then wait for itself. The network loops are not waited for.
  void Drain() {
    for (AsioEventLoop* p : {&client_user, &server_user}) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      p->dispatcher().Post([&] {
        // Held through notify_all, so the waiter cannot return and destroy the mutex and condition
        // variable while they are still in use here.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return done; });
    }
  }

  AsioEventLoop client_user;
  AsioEventLoop client_io;
  AsioEventLoop server_user;
  AsioEventLoop server_io;
};

void BM_UnaryCallInline(benchmark::State& state) {
  Pair<InlineLoops> pair(1 << 20);
  // Runs the work of opening the channel before timing starts.
  pair.loops.Drain();
  const quorix::zyn::rpc::HeaderMsg request = testing::Header("k", std::string(64, 'v'));
  auto consumer = std::make_shared<CountingConsumer>();
  for (auto _ : state) {
    pair.Call(EchoMethods::Echo(), request, consumer);
    // Carries the call to its end before the next one starts, so exactly one is in flight.
    pair.loops.Drain();
  }
  // The finished count is checked as well as the failures: nothing here waits for a call, so one
  // that stalled would otherwise go unnoticed.
  if (consumer->failed.load() != 0 || consumer->finished != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("calls failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// CPU time is the right measure here, as all the work happens on the benchmark thread.
BENCHMARK(BM_UnaryCallInline);

void BM_UnaryCallsThreaded(benchmark::State& state) {
  const int64_t in_flight = state.range(0);
  Pair<ThreadedLoops> pair(1 << 20);
  const quorix::zyn::rpc::HeaderMsg request = testing::Header("k", std::string(64, 'v'));
  auto consumer = std::make_shared<CountingConsumer>();
  uint64_t target = 0;
  for (auto _ : state) {
    // Calls go out as a batch, and the next batch starts only when the whole one has finished.
    // With 100 in flight the targets are 100, 200, 300 and so on, and the number outstanding falls
    // to zero between batches.
    for (int64_t i = 0; i < in_flight; ++i) pair.Call(EchoMethods::Echo(), request, consumer);
    target += static_cast<uint64_t>(in_flight);
    consumer->WaitFor(target);
  }
  if (consumer->failed.load() != 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * in_flight);
}
// Wall time, because the work is done on the four loop threads while this thread mostly waits.
BENCHMARK(BM_UnaryCallsThreaded)->Arg(1)->Arg(100)->UseRealTime();

void BM_ServerStreamInline(benchmark::State& state) {
  const int64_t n = state.range(0);
  Pair<InlineLoops> pair(1 << 20);
  pair.loops.Drain();
  // The header's key carries the number of messages wanted, "100" for the registered argument.
  const quorix::zyn::rpc::HeaderMsg request = testing::Header(std::to_string(n), std::string(64, 'v'));
  auto consumer = std::make_shared<CountingConsumer>();
  for (auto _ : state) {
    pair.Call(EchoMethods::Count(), request, consumer);
    pair.loops.Drain();
  }
  if (consumer->failed.load() != 0) state.SkipWithError("calls failed");
  // Items are streamed messages, not calls: each iteration adds n of them.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ServerStreamInline)->Arg(100);

}  // namespace
}  // namespace zyn::rpc

BENCHMARK_MAIN();
