// zyn::AsioEventLoop: one event loop of the process with its dispatcher and
// its timer factory. zyn::AsioZynProvider (services/provider/) builds the
// loop's metrics registry, network layer and RPC provider on top of it.
//
// One io_context, run by one thread: the caller's in Run, a thread of the
// loop's own in RunAsync. The io_context is the loop's own, or one the
// caller hands in (Options::io_context) and keeps; everything else the loop
// hands out by reference it owns, and the references stay valid for the
// loop's life.
//
// Run, RunAsync and StopAndWait may be called from any thread; the accessors
// from any thread. The destructor stops the loop, waits for its thread and
// destroys its members in reverse order of construction; tasks and timers
// still pending then are destroyed without running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"

namespace zyn {

class AsioEventLoop {
 public:
  struct Options {
    // SIGINT and SIGTERM stop the loop, so that Run returns. For the one
    // loop whose Run the process's main thread waits in.
    bool stop_on_signals = false;
    // The process ignores SIGPIPE: a write to a peer that has gone fails
    // with an error instead of killing the daemon.
    bool ignore_sigpipe = false;
    // The io_context's concurrency hint; 0 means 1, the one loop thread.
    uint32_t concurrency_hint = 0;
    // An io_context to run instead of one of the loop's own; not owned, it
    // must outlive the loop. The loop stops it in StopAndWait and while it
    // is destroyed only when it is running it; concurrency_hint is then
    // ignored.
    boost::asio::io_context* io_context = nullptr;
  };

  AsioEventLoop(const Options& options, std::string name);
  // `config` is the loop's configuration subtree; later members read their
  // settings from it (config()).
  AsioEventLoop(const Options& options, const boost::property_tree::ptree& config, std::string name);
  ~AsioEventLoop();

  AsioEventLoop(const AsioEventLoop&) = delete;
  AsioEventLoop& operator=(const AsioEventLoop&) = delete;

  // Runs the loop on the calling thread until it is stopped (StopAndWait, or
  // a signal with stop_on_signals). An exception thrown by a task leaves Run
  // to its caller. Returns false at once when the loop is already running.
  bool Run();

  // Run in two steps, for a caller that must start the run under a lock of
  // its own and block outside it: Prepare marks the loop running (false
  // when it runs already), RunPrepared then runs it on the calling thread
  // like Run. A StopAndWait between the two still ends the run at once.
  bool Prepare();
  void RunPrepared();

  // Starts the loop on a thread of the loop's own, named after the
  // loop. There is one loop thread whatever `threads` says; any other
  // value than 1 is logged. An exception thrown by a task is logged and the
  // loop goes on. Returns false when the loop is already running.
  bool RunAsync(uint32_t threads = 1);

  // Stops the loop when it runs: the task running now finishes, no further
  // one starts. With `wait`, returns once the loop has ended (also a run
  // stopped earlier without waiting) and its thread is joined; called on
  // the loop thread itself it only stops.
  void StopAndWait(bool wait = true);

  // True while Run or the loop thread is running the loop.
  bool running() const;

  const std::string& name() const { return name_; }
  const Options& options() const { return options_; }
  const boost::property_tree::ptree& config() const { return config_; }
  boost::asio::io_context& io_context() { return io_; }
  // True when the io_context is the caller's (Options::io_context).
  bool external_io_context() const { return own_ == nullptr; }

  // The loop's user dispatcher and its network dispatcher: both are the one
  // AsioDispatcher of the loop.
  Dispatcher& dispatcher() { return dispatcher_; }
  AsioDispatcher& asio_dispatcher() { return dispatcher_; }
  TimerFactory& timers() { return timers_; }

 private:
  void Loop();
  void WaitForSignal();
  void SetStopped();

  const std::string name_;
  const Options options_;
  const boost::property_tree::ptree config_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
  std::thread thread_;

  // The loop and the services on it, built in this order and destroyed in
  // reverse. Services added later (metrics, net, rpc) are declared after
  // timers_, so they go before the loop does.
  std::unique_ptr<boost::asio::io_context> own_;  // null with an external io_context
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  AsioDispatcher dispatcher_;
  AsioTimerFactory timers_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

}  // namespace zyn
