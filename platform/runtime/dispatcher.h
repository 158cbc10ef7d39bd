// zyn::Dispatcher: runs tasks on one event loop. zyn::AsioDispatcher is the
// Boost.Asio form over an io_context that one loop thread runs; it does not
// own the io_context (the provider does).
//
// Post and Dispatch may be called from any thread. Tasks posted from one
// thread run in the order they were posted. Tasks still queued when the
// io_context is destroyed are destroyed without running.
#pragma once

#include <cstdint>
#include <functional>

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

  // True when the caller is on this dispatcher's loop thread.
  virtual bool IsLoopThread() const = 0;
};

class AsioDispatcher : public Dispatcher {
 public:
  explicit AsioDispatcher(boost::asio::io_context& io) : io_(io) {}

  void Post(Task task) override;
  void Dispatch(Task task) override;
  bool IsLoopThread() const override;

  boost::asio::io_context& io_context() { return io_; }

  // How many tasks the calling thread has posted, so far, to a loop that it
  // is running itself: a change across a handler tells that it left work
  // queued behind it.
  static uint64_t OwnLoopPosts();

 private:
  boost::asio::io_context& io_;
};

}  // namespace zyn
