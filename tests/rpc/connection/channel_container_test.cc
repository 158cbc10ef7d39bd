/*
 * Checks how ChannelContainer keeps channels by stream id: which registration holds an id, which
 * object may remove it, and what a connection going down does to the entries. The fixture owns one
 * recursive mutex and gives it both to the container and to each test channel. When the container
 * closes a channel, the channel can therefore probe from inside Close whether that mutex is still
 * held, and it keeps the arguments for the test to compare afterwards.
 */
#include "rpc/connection/channel_container.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rpc/connection/connection_doubles.h"

namespace zyn::rpc {
namespace {

// A channel with a chosen stream id that records how it was closed, and
// checks that the container's lock is free when it is closed (a channel's
// close takes its own mutex first, then the connection's).
class ClosingChannel : public testing::FakeChannel {
 public:
  ClosingChannel(uint8_t id_byte, std::recursive_mutex* container_lock)
      : FakeChannel("c" + std::to_string(id_byte), RPC_CHANNEL_PRIORITY_NORMAL, 0), lock_(container_lock) {
    // Only the last of the 16 bytes is set, so two channels built with the same id_byte have equal
    // stream ids but are distinct objects.
    id_.data[15] = id_byte;
  }
  const boost::uuids::uuid& stream_id() const override { return id_; }
  void Close(bool notify_peer, CloseReason reason) override {
    closes.emplace_back(notify_peer, reason);
    std::unique_lock<std::recursive_mutex> probe(*lock_, std::defer_lock);
    // try_lock on a recursive mutex succeeds on the owning thread, so probe
    // from another thread.
    bool free = false;
    // The helper thread also unlocks, because a mutex must be released by the thread that locked
    // it. Joining at once keeps the captured references valid and makes free readable here without
    // further synchronisation.
    std::thread([&] {
      free = probe.try_lock();
      if (free) probe.unlock();
    }).join();
    lock_free_at_close = free;
  }

  std::vector<std::pair<bool, CloseReason>> closes;
  bool lock_free_at_close = false;

 private:
  boost::uuids::uuid id_{};
  std::recursive_mutex* lock_;
};

class TestContainer : public ChannelContainer {
 public:
  explicit TestContainer(std::recursive_mutex& m) : ChannelContainer(m) {}
  std::string ToString() const override { return "TestContainer"; }
};

class ChannelContainerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClosingChannel> Channel(uint8_t id) { return std::make_shared<ClosingChannel>(id, &mutex_); }

  // Declared before container_, which is built with a reference to it and must be destroyed first.
  std::recursive_mutex mutex_;
  TestContainer container_{mutex_};
};

TEST_F(ChannelContainerTest, FirstRegistrationOfAnIdWins) {
  EXPECT_EQ(container_.GetChannel(boost::uuids::uuid{}), nullptr);
  auto first = Channel(1);
  auto second = Channel(1);
  container_.RegisterChannel(first);
  container_.RegisterChannel(second);
  EXPECT_EQ(container_.GetChannel(first->stream_id()), first);
  EXPECT_EQ(container_.channel_count(), 1u);
}

TEST_F(ChannelContainerTest, UnregisterRemovesOnlyTheSameChannelObject) {
  auto registered = Channel(1);
  auto impostor = Channel(1);
  auto stranger = Channel(2);
  container_.RegisterChannel(registered);

  // The impostor has the registered id but is another object, while the stranger's id was never
  // registered; neither call may disturb the entry.
  container_.UnregisterChannel(impostor);
  container_.UnregisterChannel(stranger);
  EXPECT_EQ(container_.GetChannel(registered->stream_id()), registered);

  container_.UnregisterChannel(registered);
  EXPECT_EQ(container_.GetChannel(registered->stream_id()), nullptr);
}

TEST_F(ChannelContainerTest, ConnectionDownClosesEveryChannelWithoutPeerAndEmptiesTheMap) {
  container_.NotifyChannelsOnDown(CloseReason::NETWORK_ERROR);  // empty: nothing to do
  auto a = Channel(1);
  auto b = Channel(2);
  container_.RegisterChannel(a);
  container_.RegisterChannel(b);

  container_.NotifyChannelsOnDown(CloseReason::KEEPALIVE_EXPIRED);

  EXPECT_EQ(container_.channel_count(), 0u);
  for (const auto& c : {a, b}) {
    ASSERT_EQ(c->closes.size(), 1u);
    // first is the notify_peer flag, false here because the connection that would carry the notice
    // is down.
    EXPECT_FALSE(c->closes[0].first);
    EXPECT_EQ(c->closes[0].second, CloseReason::KEEPALIVE_EXPIRED);
    EXPECT_TRUE(c->lock_free_at_close);
  }
}

TEST_F(ChannelContainerTest, MapVariantClosesTheGivenChannelsOnly) {
  auto kept = Channel(1);
  container_.RegisterChannel(kept);
  auto taken = Channel(2);
  // This map is separate from the container's own, so closing its channels must leave the
  // registered one in place.
  ChannelContainer::ChannelMap map{{taken->stream_id(), taken}};

  container_.NotifyChannelsOnDown(map, CloseReason::SHUTDOWN);

  EXPECT_EQ(taken->closes.size(), 1u);
  EXPECT_TRUE(kept->closes.empty());
  EXPECT_EQ(container_.GetChannel(kept->stream_id()), kept);
}

}  // namespace
}  // namespace zyn::rpc
