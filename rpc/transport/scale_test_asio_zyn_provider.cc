#include "rpc/transport/scale_test_asio_zyn_provider.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "platform/runtime/log.h"
#include "platform/runtime/run_and_wait.h"

#define ZYN_CORE_LOG(level) ZYN_LOG(::zyn::core::library_log_level, (level)).s2comp(::zyn::core::kLogComponent)

namespace zyn {

namespace {

constexpr int64_t kKeepAlivePeriodNs = 60000000000;
// How long the destructor waits for the connections of the shut-down RPC
// providers to unregister.
constexpr auto kShutdownWait = std::chrono::seconds(10);

std::unique_ptr<metrics::MetricRegistry> MakeRegistry(TimerFactory& timers) {
  auto registry = std::make_unique<metrics::MetricRegistry>();
  registry->StartCollection(timers, metrics::MetricRegistry::Options{});
  return registry;
}

AsioEventLoop::Options MainLoopOptions(boost::asio::io_context* external) {
  AsioEventLoop::Options options;
  options.io_context = external;
  return options;
}

}  // namespace

// --- NetProviderGroup ---

NetProviderGroup::NetProviderGroup(Dispatcher& user_dispatcher, std::string name)
    : loop_(AsioEventLoop::Options{}, std::move(name)), user_dispatcher_(user_dispatcher) {
  loop_.RunAsync(1);
  metrics_ = MakeRegistry(loop_.timers());
  net_ = net::make_NetProvider(loop_.asio_dispatcher(), loop_.timers());
}

NetProviderGroup::~NetProviderGroup() {
  metrics_->Shutdown();
  net_.reset();
  loop_.StopAndWait(false);
  // loop_ goes last and joins its thread.
}

// --- ScaleTestAsioZynProvider::impl ---

class ScaleTestAsioZynProvider::impl : public std::enable_shared_from_this<impl> {
 public:
  // A user dispatcher: a loop of its own with its timer factory.
  struct UserEventDispatcher {
    explicit UserEventDispatcher(std::string name) : loop(AsioEventLoop::Options{}, std::move(name)) {}
    AsioEventLoop loop;
  };

  explicit impl(const Options& options)
      : options_(options),
        main_(MainLoopOptions(options.io_context), "scale-main"),
        internal_(AsioEventLoop::Options{}, "scale-internal") {
    std::lock_guard<std::mutex> lock(mutex_);
    internal_.RunAsync(1);
    keep_alive_ = internal_.timers().ScheduleRepeated(
        kKeepAlivePeriodNs, [] { ZYN_CORE_LOG(LibraryLogLevel::DEBUG).put("ScaleTestAsioZynProvider: is alive"); });
    metrics_ = MakeRegistry(internal_.timers());
    net_ = net::make_NetProvider(internal_.asio_dispatcher(), internal_.timers());
  }

  ~impl() {
    ZYN_CORE_LOG(LibraryLogLevel::TRACE).put("ScaleTestAsioZynProvider: is being destroyed");
    std::lock_guard<std::mutex> lock(mutex_);
    run_timer_.reset();
    const bool was_running = running_;
    running_ = false;
    // The RPC providers are shut down while the loops still run, so that
    // their connections close and unregister on the network loops and the
    // channels' close work runs on the user dispatchers (when they run).
    for (const auto& entry : rpc_providers_) entry.rpc->Shutdown();
    WaitForConnectionsToGo(was_running);
    for (const auto& user : user_dispatchers_) user->loop.StopAndWait(true);
    main_.StopAndWait(true);
    metrics_->Shutdown();
    // The providers reference the user dispatchers and the network stacks:
    // they go first, once nothing runs on those loops any more. The user
    // loops go before the network stacks, because work still queued on them
    // may hold connections whose sockets belong to a network stack's loop.
    for (const auto& group : groups_) group->StopAndWait(true);
    rpc_providers_.clear();
    user_dispatchers_.clear();
    groups_.clear();
    net_.reset();
    keep_alive_.reset();
    internal_.StopAndWait(false);
  }

  Dispatcher& dispatcher() { return main_.dispatcher(); }
  TimerFactory& timers() { return main_.timers(); }
  metrics::MetricRegistry& metrics() { return *metrics_; }
  net::NetTransport& net() { return *net_; }

  void CreateDispatchers(size_t count) {
    ZYN_CORE_LOG(LibraryLogLevel::INFO).put("ScaleTestAsioZynProvider: creating %zu dispatchers", count);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < count; ++k) {
      const std::string index = std::to_string(user_dispatchers_.size());
      auto user = std::make_shared<UserEventDispatcher>("scale-user-" + index);
      user_dispatchers_.push_back(user);
      groups_.push_back(std::make_shared<NetProviderGroup>(user->loop.dispatcher(), "scale-net-" + index));
    }
  }

  RpcPackage CreateRpcPackage() {
    ZYN_CORE_LOG(LibraryLogLevel::DEBUG).put("ScaleTestAsioZynProvider: creating rpc provider");
    std::lock_guard<std::mutex> lock(mutex_);
    if (user_dispatchers_.empty()) {
      throw std::logic_error(
          "ScaleTestAsioZynProvider: no user dispatcher to create an rpc provider on; call CreateDispatchers first");
    }
    const uint32_t i = next_index_;
    next_index_ = static_cast<uint32_t>((static_cast<size_t>(i) + 1) % user_dispatchers_.size());
    UserEventDispatcher& user = *user_dispatchers_[i];
    NetProviderGroup& group = *groups_[i];
    rpc::AsioZynRpcProvider::Options rpc_options;
    rpc_options.stub_factory_maker = options_.stub_factory_maker;
    auto rpc = std::make_shared<rpc::AsioZynRpcProvider>(user.loop.dispatcher(), group.dispatcher(), group.timers(),
                                                         group.metrics(), group.net(), boost::property_tree::ptree(),
                                                         rpc_options);
    rpc_providers_.push_back(RpcEntry{rpc, i});
    return RpcPackage{&user.loop.dispatcher(), &user.loop.timers(), rpc.get()};
  }

  void BindSecurityContext(const std::string& name, const net::SecurityContextPtr& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& group : groups_) group->net().security_manager().reset_client_context(name, context);
  }

  // Run, RunFor and RunAsync; `run_ms` below 1 means no time limit.
  void Run(bool async, uint32_t threads, int64_t run_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (RefuseRun()) return;
    // A run stopped without waiting (the time-out's stop) may still be
    // ending its loop threads, and a loop whose thread has not ended refuses
    // to start: wait for them, so that every loop runs again. Outside the
    // lock, which a task still ending on one of them may be waiting for.
    // A run that comes meanwhile is refused as if this one were on.
    std::vector<std::shared_ptr<UserEventDispatcher>> users = user_dispatchers_;
    starting_ = true;
    lock.unlock();
    for (const auto& user : users) user->loop.StopAndWait(true);
    main_.StopAndWait(true);
    lock.lock();
    starting_ = false;
    if (threads != 1) {
      ZYN_CORE_LOG(LibraryLogLevel::WARNING)
          .put("ScaleTestAsioZynProvider: every dispatcher runs one thread, %u requested", threads);
    }
    if (async) {
      for (const auto& user : user_dispatchers_) user->loop.RunAsync(1);
      main_.RunAsync(1);
      running_ = true;
      ScheduleRunTimer(run_ms);
      return;
    }
    running_ = true;
    ScheduleRunTimer(run_ms);
    // Started under the lock, so that a Stop made right after it is
    // released finds every loop running and stops it.
    for (const auto& user : user_dispatchers_) user->loop.RunAsync(1);
    const bool prepared = main_.Prepare();
    lock.unlock();
    if (prepared) main_.RunPrepared();
  }

  void Stop(bool wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      ZYN_CORE_LOG(LibraryLogLevel::WARNING).put("ScaleTestAsioZynProvider: can't stop - not running");
      return;
    }
    run_timer_.reset();
    for (const auto& user : user_dispatchers_) user->loop.StopAndWait(wait);
    main_.StopAndWait(wait);
    running_ = false;
  }

 private:
  // Under the lock: true, logged, when a run is on or starting.
  bool RefuseRun() {
    if (!running_ && !starting_) return false;
    ZYN_CORE_LOG(LibraryLogLevel::ERROR)
        .tag("errorCode:CMN100")
        .put("ScaleTestAsioZynProvider: can't run - already running");
    return true;
  }

  struct RpcEntry {
    std::shared_ptr<rpc::AsioZynRpcProvider> rpc;
    uint32_t group;  // index of its user dispatcher and network stack
  };

  // Under the lock.
  void ScheduleRunTimer(int64_t run_ms) {
    if (run_ms < 1) return;
    std::weak_ptr<impl> weak = weak_from_this();
    run_timer_ = main_.timers().Schedule(run_ms * 1000000, [weak] {
      auto self = weak.lock();
      if (!self) {
        ZYN_CORE_LOG(LibraryLogLevel::WARNING)
            .put("ScaleTestAsioZynProvider: ignoring signal handler - already destroyed");
        return;
      }
      ZYN_CORE_LOG(LibraryLogLevel::INFO).put("ScaleTestAsioZynProvider: run timeout");
      self->Stop(false);
    });
  }

  // Waits, bounded, until no shut-down provider has a registered connection
  // left, then lets the network loops, and the user dispatchers when
  // `users_run`, finish what the closes queued. The count runs on each
  // network loop, where the connections unregister.
  void WaitForConnectionsToGo(bool users_run) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    for (uint32_t g = 0; g < groups_.size(); ++g) {
      NetProviderGroup& group = *groups_[g];
      if (group.dispatcher().IsLoopThread()) continue;
      // Weak: a count that runs after the deadline keeps no provider alive.
      std::vector<std::weak_ptr<rpc::AsioZynRpcProvider>> on_group;
      for (const auto& entry : rpc_providers_) {
        if (entry.group == g) on_group.push_back(entry.rpc);
      }
      if (on_group.empty()) continue;
      for (;;) {
        auto left = std::make_shared<std::atomic<size_t>>(0);
        const bool ran = RunAndWait(
            group.dispatcher(),
            [on_group, left] {
              for (const auto& weak : on_group) {
                if (auto rpc = weak.lock()) *left += rpc->transport().EnumerateConnections({});
              }
            },
            deadline);
        if (!ran) return;
        if (*left == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (const auto& group : groups_) {
      if (!group->dispatcher().IsLoopThread())
        RunAndWait(
            group->dispatcher(), [] {}, deadline);
    }
    if (!users_run) return;
    for (const auto& user : user_dispatchers_) {
      // Dispatchers added during the run never started.
      if (user->loop.running() && !user->loop.asio_dispatcher().IsLoopThread()) {
        RunAndWait(
            user->loop.dispatcher(), [] {}, deadline);
      }
    }
  }

  const Options options_;
  // The main dispatcher, on the caller's io_context when Options name one.
  AsioEventLoop main_;
  std::vector<std::shared_ptr<UserEventDispatcher>> user_dispatchers_;
  uint32_t next_index_ = 0;
  AsioEventLoop internal_;
  TimerHandle keep_alive_;
  std::unique_ptr<metrics::MetricRegistry> metrics_;
  std::shared_ptr<net::NetTransport> net_;
  std::vector<RpcEntry> rpc_providers_;
  // User dispatcher i and network stack i belong together.
  std::vector<std::shared_ptr<NetProviderGroup>> groups_;
  std::mutex mutex_;
  bool running_ = false;
  bool starting_ = false;  // a run waits, unlocked, for the last one's threads
  TimerHandle run_timer_;
};

// --- ScaleTestAsioZynProvider ---

std::string ScaleTestAsioZynProvider::Options::to_string() const {
  return std::string("ScaleTestAsioZynProvider::Options[io_context=") + (io_context ? "external" : "own") + "]";
}

ScaleTestAsioZynProvider::ScaleTestAsioZynProvider(const Options& options)
    : ScaleTestAsioZynProvider(options, boost::property_tree::ptree()) {}

ScaleTestAsioZynProvider::ScaleTestAsioZynProvider(const boost::property_tree::ptree& config)
    : ScaleTestAsioZynProvider(Options{}, config) {}

ScaleTestAsioZynProvider::ScaleTestAsioZynProvider(const Options& options,
                                                   const boost::property_tree::ptree& /*config*/) {
  ZYN_CORE_LOG(LibraryLogLevel::DEBUG).put("ScaleTestAsioZynProvider: initializing...");
  impl_ = std::make_shared<impl>(options);
  ZYN_CORE_LOG(LibraryLogLevel::INFO).put("ScaleTestAsioZynProvider: successfully initialized");
}

ScaleTestAsioZynProvider::~ScaleTestAsioZynProvider() { impl_.reset(); }

Dispatcher& ScaleTestAsioZynProvider::dispatcher() { return impl_->dispatcher(); }
TimerFactory& ScaleTestAsioZynProvider::timers() { return impl_->timers(); }
metrics::MetricRegistry& ScaleTestAsioZynProvider::metrics() { return impl_->metrics(); }
net::NetTransport& ScaleTestAsioZynProvider::net() { return impl_->net(); }

void ScaleTestAsioZynProvider::CreateDispatchers(size_t count, const boost::property_tree::ptree& /*config*/) {
  impl_->CreateDispatchers(count);
}

ScaleTestAsioZynProvider::RpcPackage ScaleTestAsioZynProvider::CreateRpcPackage() { return impl_->CreateRpcPackage(); }

void ScaleTestAsioZynProvider::BindSecurityContext(const std::string& name, net::SecurityContextPtr context) {
  impl_->BindSecurityContext(name, context);
}

void ScaleTestAsioZynProvider::Run(uint32_t threads) { impl_->Run(false, threads, 0); }

void ScaleTestAsioZynProvider::RunFor(int64_t milliseconds, uint32_t threads) {
  impl_->Run(false, threads, milliseconds);
}

void ScaleTestAsioZynProvider::RunAsync(uint32_t threads) { impl_->Run(true, threads, 0); }

void ScaleTestAsioZynProvider::Stop(bool /*flag*/) { impl_->Stop(false); }

void ScaleTestAsioZynProvider::StopAndWait(bool /*flag*/) { impl_->Stop(true); }

}  // namespace zyn
