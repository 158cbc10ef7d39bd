/*
 * Runs an io_context on one thread and keeps starting, stopping and joining in step through
 * `running_`, `thread_` and `stopped_`, guarded by `mutex_`. Run and RunAsync both claim the loop
 * in Prepare, block in io_.run(), and give the claim up in SetStopped, which wakes StopAndWait.
 * The work guard keeps io_.run() from returning merely because no task is queued.
 */
#include "platform/runtime/asio_event_loop.h"

#include <pthread.h>

#include <csignal>
#include <exception>

#include "platform/runtime/log.h"

namespace zyn {

namespace {

int ConcurrencyHint(const AsioEventLoop::Options& options) {
  return options.concurrency_hint == 0 ? 1 : static_cast<int>(options.concurrency_hint);
}

}  // namespace

AsioEventLoop::AsioEventLoop(const Options& options, std::string name)
    : AsioEventLoop(options, boost::property_tree::ptree(), std::move(name)) {}

// `io_` binds to `*own_` and the later members are built on `io_`, so the order of declaration in
// the class matters.
AsioEventLoop::AsioEventLoop(const Options& options, const boost::property_tree::ptree& config, std::string name)
    : name_(std::move(name)),
      options_(options),
      config_(config),
      own_(options.io_context ? nullptr : std::make_unique<boost::asio::io_context>(ConcurrencyHint(options))),
      io_(options.io_context ? *options.io_context : *own_),
      work_(boost::asio::make_work_guard(io_)),
      dispatcher_(io_),
      timers_(io_) {
  if (options_.ignore_sigpipe) std::signal(SIGPIPE, SIG_IGN);
  if (options_.stop_on_signals) {
    signals_ = std::make_unique<boost::asio::signal_set>(io_, SIGINT, SIGTERM);
    WaitForSignal();
  }
}

AsioEventLoop::~AsioEventLoop() {
  if (dispatcher_.IsLoopThread()) {
    // Cannot join the thread that is running this destructor.
    ZYN_LOG(core::library_log_level, LibraryLogLevel::ERROR)
        .s2comp(core::kLogComponent)
        .put("AsioEventLoop[%s] destroyed on its own loop thread", name_.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) io_.stop();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  } else {
    StopAndWait(true);
  }
  signals_.reset();
}

// One async_wait takes one signal, so the handler arms the next wait itself; that wait stays
// pending across the stop and serves a later run. An error, such as a cancelled wait, ends the
// chain.
void AsioEventLoop::WaitForSignal() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    ZYN_LOG(core::library_log_level, LibraryLogLevel::INFO)
        .s2comp(core::kLogComponent)
        .put("AsioEventLoop[%s] received signal %d, stopping", name_.c_str(), signal);
    io_.stop();
    WaitForSignal();
  });
}

bool AsioEventLoop::Run() {
  if (!Prepare()) return false;
  RunPrepared();
  return true;
}

bool AsioEventLoop::Prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return false;
  running_ = true;
  // A stopped io_context returns from run() at once until restarted. Restarting here, under the
  // lock that sets `running_`, and not in RunPrepared, keeps a stop that arrives between the two
  // steps.
  if (io_.stopped()) io_.restart();
  return true;
}

void AsioEventLoop::RunPrepared() {
  // The destructor also runs when a task throws out of io_.run(), so `running_` is cleared and
  // waiters wake on that path too.
  struct Done {
    AsioEventLoop* self;
    ~Done() { self->SetStopped(); }
  } done{this};
  io_.run();
}

bool AsioEventLoop::RunAsync(uint32_t threads) {
  if (threads != 1) {
    ZYN_LOG(core::library_log_level, LibraryLogLevel::WARNING)
        .s2comp(core::kLogComponent)
        .put("AsioEventLoop[%s] runs one loop thread, %u requested", name_.c_str(), threads);
  }
  if (!Prepare()) return false;
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread of an earlier run has ended its loop; join it below.
    finished = std::move(thread_);
    // Assigning to a thread that is still joinable would terminate the process, hence the move
    // above. The new thread cannot pass SetStopped before this assignment is done, as both need
    // `mutex_`.
    thread_ = std::thread([this] { Loop(); });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void AsioEventLoop::Loop() {
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  ZYN_LOG(core::library_log_level, LibraryLogLevel::DEBUG)
      .s2comp(core::kLogComponent)
      .put("AsioEventLoop[%s] loop started", name_.c_str());
  // After an exception run() may be called again without a restart, and it goes on with the tasks
  // still queued.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      ZYN_LOG(core::library_log_level, LibraryLogLevel::ERROR)
          .s2comp(core::kLogComponent)
          .put("AsioEventLoop[%s] task failed: %s", name_.c_str(), e.what());
    }
  }
  ZYN_LOG(core::library_log_level, LibraryLogLevel::DEBUG)
      .s2comp(core::kLogComponent)
      .put("AsioEventLoop[%s] loop stopped", name_.c_str());
  SetStopped();
}

void AsioEventLoop::SetStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  stopped_.notify_all();
}

void AsioEventLoop::StopAndWait(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A loop that does not run has nothing to stop (the next run restarts its
  // io_context anyway), and an external io_context may be run by others.
  if (running_) io_.stop();
  // On the loop thread the wait below would never end, because `running_` is cleared only after
  // the current task returns.
  if (!wait || dispatcher_.IsLoopThread()) return;
  stopped_.wait(lock, [this] { return !running_; });
  // Taken under the lock, so that of several waiting callers one joins the thread; after a plain
  // Run there is none to join.
  std::thread finished = std::move(thread_);
  lock.unlock();
  if (finished.joinable()) finished.join();
}

bool AsioEventLoop::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace zyn
