#include "platform/runtime/dispatcher.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace zyn {

void AsioDispatcher::Post(Task task) { boost::asio::post(io_, std::move(task)); }

void AsioDispatcher::Dispatch(Task task) { boost::asio::dispatch(io_, std::move(task)); }

bool AsioDispatcher::IsLoopThread() const { return io_.get_executor().running_in_this_thread(); }

}  // namespace zyn
