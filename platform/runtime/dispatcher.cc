#include "platform/runtime/dispatcher.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace zyn {

namespace {
thread_local uint64_t own_loop_posts = 0;
}  // namespace

void AsioDispatcher::Post(Task task) {
  if (IsLoopThread()) ++own_loop_posts;
  boost::asio::post(io_, std::move(task));
}

uint64_t AsioDispatcher::OwnLoopPosts() { return own_loop_posts; }

void AsioDispatcher::Dispatch(Task task) { boost::asio::dispatch(io_, std::move(task)); }

bool AsioDispatcher::IsLoopThread() const { return io_.get_executor().running_in_this_thread(); }

}  // namespace zyn
