#include "platform/runtime/dispatcher.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace zyn {

// One per io_context, shared by every dispatcher over it.
struct AsioDispatcher::Queued : boost::asio::execution_context::service {
  static boost::asio::execution_context::id id;
  explicit Queued(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  void shutdown() override {}

  std::atomic<uint64_t> own{0};
};

boost::asio::execution_context::id AsioDispatcher::Queued::id;

namespace {

// The innermost turn open on this thread.
thread_local AsioDispatcher::Turn* open_turn = nullptr;

// Storage for the tasks of the next turn opened on this thread, so that a
// turn does not allocate its own.
thread_local std::vector<Dispatcher::Task> spare_kept;

}  // namespace

// One the loop's thread posted is counted in `queued` until it runs or is
// destroyed unrun.
struct AsioDispatcher::QueuedTask {
  boost::asio::io_context* io;
  Queued* queued;
  bool own;
  Task task;

  QueuedTask(boost::asio::io_context& i, Queued& q, bool o, Task t) : io(&i), queued(&q), own(o), task(std::move(t)) {
    if (own) queued->own.fetch_add(1, std::memory_order_relaxed);
  }
  QueuedTask(QueuedTask&& other) noexcept
      : io(other.io), queued(other.queued), own(std::exchange(other.own, false)), task(std::move(other.task)) {}
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;
  ~QueuedTask() { Uncount(); }

  void Uncount() {
    if (own) queued->own.fetch_sub(1, std::memory_order_relaxed);
    own = false;
  }

  void operator()();
};

AsioDispatcher::AsioDispatcher(boost::asio::io_context& io) : io_(io), queued_(boost::asio::use_service<Queued>(io)) {}

void AsioDispatcher::PostToLoop(boost::asio::io_context& io, Queued& queued, Task task, bool own) {
  boost::asio::post(io, QueuedTask(io, queued, own, std::move(task)));
}

void AsioDispatcher::QueuedTask::operator()() {
  // Out of the count first: what this task posts in its turn may be kept
  // when nothing else of its thread waits.
  Uncount();
  AsioDispatcher::Turn turn(*io, *queued);
  task();
  turn.Finish();
}

void AsioDispatcher::Post(Task task) { PostToLoop(io_, queued_, std::move(task), IsLoopThread()); }

void AsioDispatcher::PostInTurn(Task task) {
  Turn* const turn = open_turn;
  if (!turn || &turn->io_ != &io_) {
    Post(std::move(task));
    return;
  }
  // An open turn of this loop: the loop's own thread.
  if (queued_.own.load(std::memory_order_relaxed) == 0) {
    turn->Keep(std::move(task));
    return;
  }
  PostToLoop(io_, queued_, std::move(task), true);
}

bool AsioDispatcher::HasQueuedOwnPosts() const { return queued_.own.load(std::memory_order_relaxed) != 0; }

void AsioDispatcher::Dispatch(Task task) { boost::asio::dispatch(io_, std::move(task)); }

bool AsioDispatcher::IsLoopThread() const { return io_.get_executor().running_in_this_thread(); }

AsioDispatcher::Turn::Turn(AsioDispatcher& dispatcher) : Turn(dispatcher.io_, dispatcher.queued_) {}

AsioDispatcher::Turn::Turn(boost::asio::io_context& io, Queued& queued) : io_(io), queued_(queued), outer_(open_turn) {
  // Inside a turn of the same loop, that turn keeps the posts.
  for (Turn* t = outer_; t; t = t->outer_) {
    if (&t->io_ == &io_) return;
  }
  open_ = true;
  open_turn = this;
  kept_.swap(spare_kept);
}

AsioDispatcher::Turn::~Turn() {
  if (open_) Close(0);
}

void AsioDispatcher::Turn::Finish() {
  if (!open_) return;
  size_t next = 0;
  try {
    for (; next < kept_.size(); ++next) {
      if (next == kMaxKeptTasks || io_.stopped()) break;
      // Moved out first: running it may keep more, which moves the vector.
      Task task = std::move(kept_[next]);
      task();
    }
  } catch (...) {
    Close(next + 1);
    throw;
  }
  Close(next);
}

void AsioDispatcher::Turn::Close(size_t next) {
  open_turn = outer_;
  open_ = false;
  for (; next < kept_.size(); ++next) PostToLoop(io_, queued_, std::move(kept_[next]), true);
  kept_.clear();
  if (kept_.capacity() > spare_kept.capacity()) kept_.swap(spare_kept);
}

}  // namespace zyn
