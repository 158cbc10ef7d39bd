/*
 * Pins the exact text and the equality rules of ConnectionInfo and RpcStreamInfo, and the names
 * printed for the stream and connection enums. NetInfo and Stream supply fixed baselines from
 * which the tests derive their variants, so an unexpected result points at the field that was
 * changed. The expected strings spell out field order, spacing and separators, so a change to the
 * formatting code has to be made in these tables as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/uuid/string_generator.hpp>

#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_stream_info.h"

namespace zyn::rpc {
namespace {

// The network id, 17, differs from the connection ids in the table below, so a text that printed
// one in place of the other would not match.
zyn::net::ConnectionInfo NetInfo() {
  zyn::net::ConnectionInfo net;
  net.id = 17;
  net.endpoint = zyn::net::Endpoint("ssl://hub.example:443");
  net.local_endpoint = zyn::net::Endpoint("tcp://10.0.0.1:50000");
  net.remote_endpoint = zyn::net::Endpoint("tcp://10.0.0.2:443");
  return net;
}

TEST(ConnectionInfoTest, Text) {
  // The net part comes from the network type's own to_string, so the table fixes its position at
  // the end of the braces but not its format.
  const std::string net = ", net: " + NetInfo().to_string() + "}";
  // An empty list drops its whole section, label and comma included. The id 4294967295 is the
  // largest uint32_t and would print as -1 if it were formatted as signed.
  const struct {
    uint32_t id;
    ConnectionPriority priority;
    std::vector<std::string> ids;
    std::vector<std::string> services;
    std::string expected;
  } cases[] = {
      {5, CONNECTION_PRIORITY_NORMAL, {}, {}, "{id: 5, pr: normal" + net},
      {4294967295u,
       CONNECTION_PRIORITY_HIGH,
       {"hub-1"},
       {},
       "{id: 4294967295, pr: high, remote endpoint ids:[hub-1]" + net},
      {1, CONNECTION_PRIORITY_LOW, {}, {"a.B"}, "{id: 1, pr: low, remote services:[a.B]" + net},
      {2,
       CONNECTION_PRIORITY_NORMAL,
       {"hub-1"},
       {"a.B", "c.D"},
       "{id: 2, pr: normal, remote endpoint ids:[hub-1], remote services:[a.B, c.D]" + net},
      {3,
       static_cast<ConnectionPriority>(3),
       {"x", "y"},
       {},
       "{id: 3, pr: <ConnectionPriority::INVALID>, remote endpoint ids:[x, y]" + net},
  };
  for (const auto& c : cases) {
    ConnectionInfo info;
    info.id = c.id;
    info.priority = c.priority;
    info.remote_endpoint_ids = c.ids;
    info.remote_services = c.services;
    info.net_info = NetInfo();
    EXPECT_EQ(info.to_string(), c.expected);
  }
}

TEST(ConnectionInfoTest, EqualityIsMemberwiseAndOrdered) {
  ConnectionInfo a;
  a.id = 9;
  a.remote_endpoint_ids = {"one", "two"};
  a.remote_services = {"s.A"};
  a.net_info = NetInfo();
  // Each variation below starts again from a copy of `a`, so an inequality can come only from the
  // change just before it.
  ConnectionInfo b = a;
  EXPECT_EQ(a, b);

  // The ids are the same but in another order, so a comparison that treated them as a set would
  // fail here.
  b.remote_endpoint_ids = {"two", "one"};
  EXPECT_NE(a, b);

  b = a;
  b.remote_services.push_back("s.B");
  EXPECT_NE(a, b);

  b = a;
  b.priority = CONNECTION_PRIORITY_HIGH;
  EXPECT_NE(a, b);

  b = a;
  // Only an address inside the nested network info changes, so equality has to reach into
  // net_info.
  b.net_info.remote_endpoint = zyn::net::Endpoint("tcp://10.0.0.3:443");
  EXPECT_NE(a, b);
}

const char kUuid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

RpcStreamInfo Stream() {
  RpcStreamInfo info;
  // The id is parsed from the same text that the expected output contains, so it has to survive
  // parsing and printing unchanged, lower case included.
  info.id = boost::uuids::string_generator()(kUuid);
  info.priority = RPC_STREAM_PRIORITY_HIGH;
  info.service = "quorix.zyn.Svc";
  info.side = RPC_STREAM_SIDE_SERVICE;
  info.state = RPC_STREAM_STATE_OPEN;
  info.conn_id = 12;
  return info;
}

TEST(RpcStreamInfoTest, Text) {
  const std::string head = std::string("{id:") + kUuid + " priority:high service:quorix.zyn.Svc";
  const std::string tail = " side:service state:open conn-id:12";
  // Presence decides what is printed, not the value: an empty dst gives " dst:" and a target of 0
  // gives " target-conn-id:0", while absent ones print nothing. The target 4000000000 is above
  // 2147483647, so signed formatting would turn it negative.
  const struct {
    std::optional<std::string> dst;
    std::optional<std::string> src;
    std::optional<uint32_t> target;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, head + tail + "}"},
      {"", std::nullopt, std::nullopt, head + " dst:" + tail + "}"},
      {"zyn://hub-1", std::nullopt, std::nullopt, head + " dst:zyn://hub-1" + tail + "}"},
      {std::nullopt, "local", std::nullopt, head + " src:local" + tail + "}"},
      {"d", "s", 4000000000u, head + " dst:d src:s" + tail + " target-conn-id:4000000000}"},
      {std::nullopt, std::nullopt, 0u, head + tail + " target-conn-id:0}"},
  };
  for (const auto& c : cases) {
    RpcStreamInfo info = Stream();
    info.dst = c.dst;
    info.src = c.src;
    info.target_conn_id = c.target;
    EXPECT_EQ(info.ToString(), c.expected);
  }
}

// The empty service still prints its label, because it is a plain string, unlike the optional dst
// and src, which vanish when unset.
TEST(RpcStreamInfoTest, DefaultTextUsesNilUuid) {
  EXPECT_EQ(RpcStreamInfo{}.ToString(),
            "{id:00000000-0000-0000-0000-000000000000 priority:normal service: side:client "
            "state:opening conn-id:0}");
}

TEST(RpcStreamInfoTest, Equality) {
  RpcStreamInfo a = Stream();
  RpcStreamInfo b = Stream();
  EXPECT_EQ(a, b);

  // Absent on both sides is equal whatever was stored before.
  a.dst = "was here";
  a.dst.reset();
  EXPECT_EQ(a, b);

  // An empty string and an absent value are different, which matches the text form, where the
  // former prints its label.
  a.dst = "";
  EXPECT_NE(a, b);
  b.dst = "";
  EXPECT_EQ(a, b);

  b.target_conn_id = 3;
  EXPECT_NE(a, b);
  a.target_conn_id = 3;
  EXPECT_EQ(a, b);

  b.src = "x";
  EXPECT_NE(a, b);

  b = a;
  // Flipping the lowest bit turns the final byte from f9 into f8, so the comparison has to cover
  // the id up to the last of its 16 bytes.
  b.id.data[15] ^= 1;
  EXPECT_NE(a, b);

  b = a;
  b.state = RPC_STREAM_STATE_CLOSED;
  EXPECT_NE(a, b);

  b = a;
  b.conn_id = 13;
  EXPECT_NE(a, b);
}

TEST(DescriptionEnumTest, Texts) {
  // The -1 row matters for a table lookup that checks only the upper bound, as it would read
  // before the table. For stream priority 0 is invalid too, so a zeroed field does not pass for a
  // real priority.
  const struct {
    const char* actual;
    const char* expected;
  } cases[] = {
      {RpcStreamSideToCStr(RPC_STREAM_SIDE_CLIENT), "client"},
      {RpcStreamSideToCStr(RPC_STREAM_SIDE_FORWARDER), "forwarder"},
      {RpcStreamSideToCStr(RPC_STREAM_SIDE_SERVICE), "service"},
      {RpcStreamSideToCStr(static_cast<RpcStreamSide>(3)), "<RpcStreamSide::INVALID>"},
      {RpcStreamSideToCStr(static_cast<RpcStreamSide>(-1)), "<RpcStreamSide::INVALID>"},
      {RpcStreamStateToCStr(RPC_STREAM_STATE_OPENING), "opening"},
      {RpcStreamStateToCStr(RPC_STREAM_STATE_OPEN), "open"},
      {RpcStreamStateToCStr(RPC_STREAM_STATE_CLOSED), "closed"},
      {RpcStreamStateToCStr(static_cast<RpcStreamState>(3)), "<RpcStreamState::INVALID>"},
      {RpcStreamPriorityToCStr(static_cast<RpcStreamPriority>(0)), "<RpcStreamPriority::INVALID>"},
      {RpcStreamPriorityToCStr(static_cast<RpcStreamPriority>(100)), "<RpcStreamPriority::INVALID>"},
      {ConnectionPriorityToCStr(static_cast<ConnectionPriority>(3)), "<ConnectionPriority::INVALID>"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

}  // namespace
}  // namespace zyn::rpc
