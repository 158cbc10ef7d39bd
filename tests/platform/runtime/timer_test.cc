#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/timer.h"

namespace zyn {
namespace {

TEST(AsioTimerFactory, DroppedHandleCancels) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  bool kept = false, dropped = false;
  auto handle = timers.Schedule(1'000'000, [&] { kept = true; });
  timers.Schedule(1'000'000, [&] { dropped = true; });
  io.run();
  EXPECT_TRUE(kept);
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace zyn
