// zyn::ScaleTestAsioZynProvider: many event loops and RPC providers in one
// process, for load tests. It stands in for the event-loop runtime
// (zyn::AsioZynProvider) but hands out any number of RPC providers, each
// with a user dispatcher and a network stack (zyn::NetProviderGroup) that it
// shares with the other providers of that dispatcher, so that one test
// process can hold many independent RPC connections. The daemon itself
// never makes one.
//
// CreateDispatchers adds user dispatchers, each with its own network stack;
// CreateRpcPackage builds an RPC provider on the next user dispatcher in
// turn and its group's network dispatcher, timers, metrics and network
// layer. Every loop of our runtime runs one thread: network stacks and the
// internal loop run from the moment they are made, the user dispatchers and
// the main dispatcher from Run, RunFor or RunAsync until Stop or
// StopAndWait. A thread count other than 1 is logged and runs one thread.
//
// Every operation may be called from any thread; one mutex serialises
// them. The synchronous runs release it before they block, so Stop may be
// called from another thread or from a task on a loop. The references and
// pointers handed out live as long as the provider. The destructor shuts
// every RPC provider down while the loops still run, waits (bounded) for
// their connections to go, stops every loop and then destroys the providers
// before the loops and network stacks they were built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/net/net_transport.h"
#include "platform/net/security_context.h"
#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn {

// One network stack of the scale-test provider: a loop of its own (running
// from construction), its timer factory, a metrics registry collected on
// that loop, and a network layer on it; bound to the user dispatcher whose
// RPC providers it serves. The destructor stops the collection, destroys
// the network layer and stops the loop.
class NetProviderGroup {
 public:
  // `name` names the loop and its thread.
  NetProviderGroup(Dispatcher& user_dispatcher, std::string name);
  ~NetProviderGroup();

  NetProviderGroup(const NetProviderGroup&) = delete;
  NetProviderGroup& operator=(const NetProviderGroup&) = delete;

  AsioDispatcher& dispatcher() { return loop_.asio_dispatcher(); }
  TimerFactory& timers() { return loop_.timers(); }
  Dispatcher& user_dispatcher() { return user_dispatcher_; }
  metrics::MetricRegistry& metrics() { return *metrics_; }
  net::NetTransport& net() { return *net_; }

  // Stops the group's loop; with `wait`, returns once its thread has ended.
  void StopAndWait(bool wait) { loop_.StopAndWait(wait); }

 private:
  AsioEventLoop loop_;
  Dispatcher& user_dispatcher_;
  std::unique_ptr<metrics::MetricRegistry> metrics_;
  std::shared_ptr<net::NetTransport> net_;
};

class ScaleTestAsioZynProvider {
 public:
  struct Options {
    // An io_context that the main dispatcher runs instead of one of its
    // own; not owned, it must outlive the provider. Null: its own.
    boost::asio::io_context* io_context = nullptr;
    // Builds the stub factory of every RPC provider (rpc::MakeStubFactory
    // of rpc/stubs); empty: the providers have none.
    rpc::StubFactoryMaker stub_factory_maker;

    std::string to_string() const;
  };

  // One RPC provider with the user dispatcher it delivers to and that
  // dispatcher's timer factory. Owned by the scale-test provider.
  struct RpcPackage {
    Dispatcher* dispatcher = nullptr;
    TimerFactory* timers = nullptr;
    rpc::AsioZynRpcProvider* rpc = nullptr;
  };

  // An absent configuration tree counts as empty. Our metrics registry
  // reads no settings from it: each registry is collected on its loop with
  // the default period.
  explicit ScaleTestAsioZynProvider(const Options& options);
  ScaleTestAsioZynProvider(const Options& options, const boost::property_tree::ptree& config);
  explicit ScaleTestAsioZynProvider(const boost::property_tree::ptree& config);
  ~ScaleTestAsioZynProvider();

  ScaleTestAsioZynProvider(const ScaleTestAsioZynProvider&) = delete;
  ScaleTestAsioZynProvider& operator=(const ScaleTestAsioZynProvider&) = delete;

  // The main dispatcher and its timer factory, the metrics registry and the
  // network layer of the internal loop. The RPC providers use none of them.
  Dispatcher& dispatcher();
  TimerFactory& timers();
  metrics::MetricRegistry& metrics();
  net::NetTransport& net();

  // Adds `count` user dispatchers, each with a network stack of its own.
  // Dispatchers added while the provider runs start with the next run.
  // Our metrics registry reads no settings, so `config` changes nothing.
  void CreateDispatchers(size_t count, const boost::property_tree::ptree& config = boost::property_tree::ptree());

  // A new RPC provider on the next user dispatcher in turn. Throws
  // std::logic_error when there is no user dispatcher yet (call
  // CreateDispatchers first).
  RpcPackage CreateRpcPackage();

  // Binds `context` as the client TLS context `name` in every network
  // stack made so far.
  void BindSecurityContext(const std::string& name, net::SecurityContextPtr context);

  // Starts the user dispatchers and runs the main dispatcher on the calling
  // thread until Stop or StopAndWait. Refused (logged) when already
  // running.
  void Run(uint32_t threads = 1);
  // Like Run; after `milliseconds` (at least 1) everything stops on its own.
  void RunFor(int64_t milliseconds, uint32_t threads = 1);
  // Starts the user dispatchers and the main dispatcher on threads of their
  // own and returns.
  void RunAsync(uint32_t threads = 1);

  // Stops the user dispatchers and the main dispatcher without waiting for
  // their threads. Our loops know one way of stopping: `flag` changes
  // nothing and is kept for the interface.
  void Stop(bool flag = true);
  // Stops them and waits for their threads (not for the caller's own when
  // called from a task on a loop). `flag` changes nothing.
  void StopAndWait(bool flag = true);

 private:
  class impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace zyn
