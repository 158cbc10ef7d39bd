// zyn::Dispatcher: runs tasks on one event loop. zyn::AsioDispatcher is the
// Boost.Asio form over an io_context that one loop thread runs; it does not
// own the io_context (the provider does).
//
// Post and Dispatch may be called from any thread. Tasks posted from one
// thread run in the order they were posted. Tasks still queued when the
// io_context is destroyed are destroyed without running.
//
// Turns: every task an AsioDispatcher posts runs as one turn of the loop,
// and other work on the loop thread (a socket's callback) may open one with
// AsioDispatcher::Turn. A task posted with PostInTurn from the loop thread
// during a turn is kept by the turn and run when the turn's work ends, in
// order, instead of going through the io_context's queue: a chain of such
// posts (a frame read, the channel run that answers it, the write) then
// runs without the io_context polling its sockets between the links. Such a
// task may thus run ahead of socket completions already queued on the loop,
// which is why only work that does not wait for them (the channel
// scheduler's runs) is posted that way. It is kept only while no task the
// thread posted earlier still waits in the io_context's queue, so the order
// of one thread's posts holds. A turn runs at most kMaxKeptTasks kept
// tasks; the rest, and what a stopped io_context must not run yet, go to
// the io_context's queue in order.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace zyn {

class Dispatcher {
 public:
  using Task = std::function<void()>;
  virtual ~Dispatcher() = default;

  // Runs `task` once, later, on the loop thread; never inside Post, even when
  // called on the loop thread.
  virtual void Post(Task task) = 0;

  // Runs `task` once on the loop; when called on the loop thread it may run
  // before Dispatch returns.
  virtual void Dispatch(Task task) = 0;

  // Post for work that need not wait for what is already queued on the loop
  // (see Turns above); by default a plain Post.
  virtual void PostInTurn(Task task) { Post(std::move(task)); }

  // True when the caller is on this dispatcher's loop thread.
  virtual bool IsLoopThread() const = 0;
};

class AsioDispatcher : public Dispatcher {
 public:
  // Kept tasks one turn runs at most before it leaves the rest to the
  // io_context, so that its sockets and timers are served in between.
  static constexpr size_t kMaxKeptTasks = 64;

  explicit AsioDispatcher(boost::asio::io_context& io);

  void Post(Task task) override;
  void Dispatch(Task task) override;
  void PostInTurn(Task task) override;
  bool IsLoopThread() const override;

  boost::asio::io_context& io_context() { return io_; }

  // True when tasks the loop's thread posted wait in the io_context's queue:
  // work that a handler of the loop left queued behind it.
  bool HasQueuedOwnPosts() const;

  // The loop's tasks posted by its own thread that wait in the io_context's
  // queue (not kept by a turn).
  struct Queued;
  // A task in the io_context's queue.
  struct QueuedTask;

  // One turn of the loop, opened on its thread by work that did not come
  // through a post. Finish runs what the turn kept (a task that throws leaves
  // the rest queued on the loop, and the exception goes on); a turn
  // destroyed unfinished queues what it kept without running it. Within a
  // turn already open for the same loop, a Turn does nothing.
  class Turn {
   public:
    explicit Turn(AsioDispatcher& dispatcher);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    void Finish();

   private:
    friend class AsioDispatcher;
    friend struct QueuedTask;
    Turn(boost::asio::io_context& io, Queued& queued);
    void Keep(Task task) { kept_.push_back(std::move(task)); }
    // Ends the turn and queues the kept tasks from `next` on in the
    // io_context.
    void Close(size_t next);

    boost::asio::io_context& io_;
    Queued& queued_;
    Turn* const outer_;
    bool open_ = false;
    std::vector<Task> kept_;
  };

 private:
  // Queues `task` in the io_context; `own`: posted by the loop's thread.
  static void PostToLoop(boost::asio::io_context& io, Queued& queued, Task task, bool own);

  boost::asio::io_context& io_;
  Queued& queued_;
};

}  // namespace zyn
