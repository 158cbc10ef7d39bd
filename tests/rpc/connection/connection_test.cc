/*
 * Pins down the pieces around the connection base class: hold counting with its deferred close,
 * flow-control window checks, version selection, and the text, equality and validation of channel
 * options. The hold-count tests drive Retain and Unretain on a FakeConnection that gets its close
 * timer from a lambda. An inert timer shows how long the base keeps the handle, and a real asio
 * timer shows the close itself happening. The remaining tests build their own objects and share no
 * fixture.
 */
#include "rpc/connection/connection.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "rpc/connection/flow_control.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/connection/weak_callback.h"
#include "tests/rpc/connection/connection_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeConnection;

// A timer that never fires; its expiry tells whether the base still holds it.
struct InertTimer : Timer {
  void Cancel() override {}
};

class HoldCountTest : public ::testing::Test {
 protected:
  // The most recent deferred-close handle, observed without keeping it.
  std::weak_ptr<Timer> last_handle_;
  // Once the lambda returns, the base's handle is the only owner of the timer, as last_handle_ is
  // weak. last_handle_ is declared first so that it outlives the connection whose lambda writes to
  // it.
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>(7, [this] {
    TimerHandle h = std::make_shared<InertTimer>();
    last_handle_ = h;
    return h;
  });
};

// A fresh connection has a count of zero but has not been released: it takes a drop from one to
// zero to ask for a close.
TEST_F(HoldCountTest, NeverRetainedConnectionIsNeverScheduledForClose) {
  EXPECT_EQ(connection_->hold_count(), 0u);
  EXPECT_EQ(connection_->close_requests(), 0);
  EXPECT_EQ(connection_->id(), 7u);
  EXPECT_EQ(connection_->priority(), CONNECTION_PRIORITY_NORMAL);
}

// The count goes 1, 2, 1, 0, and only the step to 0 asks for a close.
TEST_F(HoldCountTest, LastUnretainSchedulesAndNextRetainCancels) {
  connection_->Retain();
  connection_->Retain();
  connection_->Unretain();
  EXPECT_EQ(connection_->close_requests(), 0);  // one holder is left
  connection_->Unretain();
  EXPECT_EQ(connection_->close_requests(), 1);
  EXPECT_FALSE(last_handle_.expired());  // the base keeps the pending close

  connection_->Retain();
  EXPECT_TRUE(last_handle_.expired());  // dropping the handle cancels it
  EXPECT_EQ(connection_->hold_count(), 1u);

  // A cancelled close is not reused. The second drop to zero asks the lambda for a new timer,
  // which brings the requests to 2.
  connection_->Unretain();
  EXPECT_EQ(connection_->close_requests(), 2);
  std::weak_ptr<Timer> pending = last_handle_;
  connection_.reset();
  EXPECT_TRUE(pending.expired());  // destruction drops it too
}

// If an unsigned count went below zero here, the following Retain would bring it back to 0 and
// Unretain would wrap it again, so the expected close would never be requested.
TEST_F(HoldCountTest, UnmatchedUnretainIsIgnored) {
  connection_->Unretain();
  EXPECT_EQ(connection_->hold_count(), 0u);
  EXPECT_EQ(connection_->close_requests(), 0);
  connection_->Retain();
  connection_->Unretain();
  EXPECT_EQ(connection_->close_requests(), 1);  // the count did not wrap
}

TEST_F(HoldCountTest, ClosedConnectionSchedulesNothing) {
  connection_->Close(CloseReason::CLOSED_BY_USER);
  connection_->Retain();
  connection_->Unretain();
  // The drop to zero is still counted as a request, but no timer handle is left alive. The weak
  // pointer reads as expired both when a handle was dropped and when none was ever made.
  EXPECT_EQ(connection_->close_requests(), 1);
  EXPECT_TRUE(last_handle_.expired());
}

// The deferred close on a real loop: a timer whose callback is a weak callback
// that closes the connection, as an implementation arms it.
class DeferredCloseTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the connection and its pending timer go before the
  // factory, and the factory before the io_context both depend on.
  boost::asio::io_context io_;
  AsioTimerFactory timers_{io_};
  std::shared_ptr<FakeConnection> connection_;

  void SetUp() override {
    connection_ = std::make_shared<FakeConnection>(1, [this] {
      // The connection owns the timer and the timer owns its callback, so a strong reference in
      // the callback would close a cycle. connection_ is read when the timer is armed, by which
      // time SetUp has assigned it.
      std::weak_ptr<FakeConnection> weak = connection_;
      return timers_.Schedule(1000, WeakCallback0<FakeConnection>(&FakeConnection::CloseUnknown, weak));
    });
  }
};

TEST_F(DeferredCloseTest, UnheldConnectionIsClosedWhenTheTimerFires) {
  connection_->Retain();
  connection_->Unretain();
  // run() returns when no work is left, which is after the timer has fired, so the checks need
  // neither a sleep nor polling.
  io_.run();
  EXPECT_TRUE(connection_->closed());
  EXPECT_EQ(connection_->close_reason(), CloseReason::UNKNOWN);
}

TEST_F(DeferredCloseTest, RetainBeforeTheTimerFiresKeepsTheConnectionOpen) {
  connection_->Retain();
  connection_->Unretain();
  connection_->Retain();
  io_.run();
  EXPECT_FALSE(connection_->closed());
}

TEST(ConnectionBaseTest, DefaultHooksDoNothingAndSeeNoFlowControl) {
  FakeConnection connection;
  EXPECT_FALSE(connection.IsLocalFlowControlEnabled());
  EXPECT_FALSE(connection.IsFlowControlGlobalFlagSet());
  connection.OnRxMsgQueued();
  connection.OnRxMsgDequeued();
  EXPECT_EQ(connection.close_requests(), 0);
}

// The one refused case is flow control switched on with a window of 0, which would leave the
// sender no room. With it off, windows 0 and 1 are both accepted.
TEST(FlowControlTest, StreamWindowCoherence) {
  struct FlowControlConnection : FakeConnection {
    explicit FlowControlConnection(bool on) : on(on) {}
    bool IsLocalFlowControlEnabled() const override { return on; }
    bool on;
  };
  struct Case {
    bool local_flow_control;
    uint64_t window;
    bool accepted;
  };
  for (const Case& c : {Case{false, 0, true}, Case{true, 0, false}, Case{false, 1, true}, Case{true, 1, true},
                        Case{true, 65536, true}}) {
    auto connection = std::make_shared<FlowControlConnection>(c.local_flow_control);
    EXPECT_EQ(flowcontrol::IsConnectionAcceptStreamWithWindow(connection, c.window), c.accepted)
        << c.local_flow_control << " " << c.window;
  }
}

TEST(FlowControlTest, EnabledOnlyForNonZeroWindow) {
  EXPECT_FALSE(flowcontrol::IsFlowControlEnabledForWindow(0));
  EXPECT_TRUE(flowcontrol::IsFlowControlEnabledForWindow(1));
  // Converted to a signed type the largest value would become -1, and a greater-than-zero test
  // would wrongly report flow control as off.
  EXPECT_TRUE(flowcontrol::IsFlowControlEnabledForWindow(UINT64_MAX));
}

TEST(RpcVersionTest, SelectsAgainstOneNumber) {
  // The result is the number capped at 3, so 5 gives 3. 0xFFFFFFFF also gives 3, which means the
  // comparison is unsigned here, while the list form below reads the same value as -1.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}, {0xFFFFFFFFu, 3}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(SelectRpcVersion(n), expected) << n;
}

TEST(RpcVersionTest, SelectsTheHighestCommonVersionOfAList) {
  struct Case {
    std::vector<uint32_t> peer;
    uint32_t expected;
  };
  // A result of 0 means no common version, as for {4, 5}. In {2, 9, 7} the entries above 3 are
  // skipped and 2 remains. Neither order nor duplicates matter.
  const Case cases[] = {
      {{}, 0},  {{1}, 1},          {{1, 2, 3}, 3}, {{3, 2, 1}, 3},        {{2, 9, 7}, 2}, {{4, 5}, 0},
      {{0}, 0}, {{2, 2, 1, 1}, 2}, {{1, 3}, 3},    {{0xFFFFFFFFu, 1}, 1},  // compared as signed: -1 is below every
                                                                           // version
  };
  for (const Case& c : cases) {
    google::protobuf::RepeatedField<uint32_t> peer(c.peer.begin(), c.peer.end());
    EXPECT_EQ(SelectRpcVersion(peer), c.expected) << ::testing::PrintToString(c.peer);
  }
}

TEST(RpcChannelOptionsTest, TextForms) {
  RpcChannelOptions options;
  EXPECT_EQ(options.to_string(), "{priority:normal flow control:{max rx window:0}}");
  options.priority = RPC_CHANNEL_PRIORITY_HIGH;
  options.flow_control.max_rx_window = 65536;
  // An engaged but empty internal part prints as internal:{}, whereas an absent one prints nothing
  // at all.
  options.internal = RpcChannelOptions::Internal{};
  EXPECT_EQ(options.to_string(), "{priority:high flow control:{max rx window:65536} internal:{}}");
  options.internal->rpc_version = static_cast<quorix::zyn::rpc::RpcVersion>(2);
  EXPECT_EQ(options.to_string(), "{priority:high flow control:{max rx window:65536} internal:{rpc_version:2}}");
  options.priority = static_cast<RpcChannelPriority>(9);
  EXPECT_EQ(options.to_string(),
            "{priority:<RpcChannelPriority::INVALID> flow control:{max rx window:65536} "
            "internal:{rpc_version:2}}");
}

TEST(RpcChannelOptionsTest, EqualityIgnoresTheInternalPart) {
  RpcChannelOptions a;
  RpcChannelOptions b;
  b.internal = RpcChannelOptions::Internal{static_cast<quorix::zyn::rpc::RpcVersion>(1)};
  EXPECT_EQ(a, b);
  b.flow_control.max_rx_window = 1;
  EXPECT_NE(a, b);
  // The window is put back first, so that the next inequality can come only from the priority.
  b.flow_control.max_rx_window = 0;
  b.priority = RPC_CHANNEL_PRIORITY_LOW;
  EXPECT_NE(a, b);
}

TEST(RpcChannelOptionsTest, ValidateRefusesPrioritiesOutsideTheThreeClasses) {
  for (int64_t value : {-1, 0, 1, 2, 3, 64}) {
    const auto priority = RpcChannelPriorityFromValue(value);
    EXPECT_EQ(priority.has_value(), value >= 0 && value <= 2) << value;
    RpcChannelOptions options;
    // The cast gets past RpcChannelPriorityFromValue, so Validate sees the very number the
    // conversion refused. The two have to agree that only 0, 1 and 2 are valid.
    options.priority = static_cast<RpcChannelPriority>(value);
    const Status status = options.Validate();
    if (priority) {
      EXPECT_TRUE(status.ok()) << value;
    } else {
      EXPECT_EQ(status.code, static_cast<int32_t>(StatusCode::INVALID_ARGUMENT)) << value;
      EXPECT_NE(status.message.find("invalid channel priority " + std::to_string(value)), std::string::npos)
          << status.message;
    }
  }
}

TEST(ConnectionPriorityTest, Texts) {
  EXPECT_STREQ(ConnectionPriorityToCStr(CONNECTION_PRIORITY_LOW), "low");
  EXPECT_STREQ(ConnectionPriorityToCStr(CONNECTION_PRIORITY_NORMAL), "normal");
  EXPECT_STREQ(ConnectionPriorityToCStr(CONNECTION_PRIORITY_HIGH), "high");
  // A value just past the three classes has to yield a fixed text and not a null pointer or a read
  // outside a table.
  EXPECT_STREQ(ConnectionPriorityToCStr(static_cast<ConnectionPriority>(3)), "<ConnectionPriority::INVALID>");
}

}  // namespace
}  // namespace zyn::rpc
