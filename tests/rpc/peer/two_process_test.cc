// RPC connections between this test process and zyn_test_peer, a server in
// a process of its own, over TCP, TLS over TCP and unix sockets: the
// settings exchange and version choice, calls of every kind through the
// generated Echo stub, an orderly close from either end after calls with
// each end's close reason (the other end sees the end of the stream),
// keep-alive against a peer that stops answering (SIGSTOP), and the
// connection metrics of the client's registry in its text form.
//
// The peer prints what it sees ("connected ...", "closed ...") on stdout;
// the tests read those lines with deadlines. Every peer is killed and
// reaped by its PeerProcess.
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/endpoint.h"
#include "rpc/wire/rpc_frame.h"
#include "tests/rpc/connection/connection_harness.h"
#include "tests/rpc/log_watch.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::rpc::peer {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* kEcho = "quorix.zyn.test.Echo";

enum class Net { TCP, TLS, UNIX };

const char* NetName(Net net) {
  switch (net) {
    case Net::TCP:
      return "tcp";
    case Net::TLS:
      return "tls";
    case Net::UNIX:
      return "unix";
  }
  return "?";
}

std::string ListenUri(Net net) {
  switch (net) {
    case Net::TCP:
      return "tcp://127.0.0.1:0";
    case Net::TLS:
      return "ssl://127.0.0.1:0";
    case Net::UNIX:
      return testing::UnixSocketUri();
  }
  return "";
}

// The client end in this process: a PeerNode whose connection events are
// recorded, with waits bounded by the deadline.
class ClientEnd {
 public:
  explicit ClientEnd(PeerNode::Options options, bool tls = false) : node_(std::move(options)) {
    if (tls) {
      const auto& cert = testing::TestCertificate::Get();
      node_.UseTls(cert.cert, cert.key, cert.cert);
    }
    node_.SetEventCallback([this](PeerNode::Event event, const std::shared_ptr<RpcConnection>& c, CloseReason reason) {
      if (event != PeerNode::Event::CLOSED || !c) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_[c->id()] = reason;
      }
      signal_.Notify();
    });
  }

  std::optional<CloseReason> WaitClosed(const std::shared_ptr<RpcConnection>& c,
                                        std::chrono::milliseconds timeout = testing::kDeadline) {
    std::optional<CloseReason> reason;
    signal_.WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = closed_.find(c->id());
          if (it != closed_.end()) reason = it->second;
          return reason.has_value();
        },
        timeout);
    return reason;
  }

  PeerNode& node() { return node_; }

 private:
  std::mutex mutex_;
  std::map<uint32_t, CloseReason> closed_;
  testing::Signal signal_;
  PeerNode node_;  // last: its loop stops before the records above go
};

// Keep-alive stays off unless a test asks for it, so that only the test's
// own traffic is counted.
PeerNode::Options ClientOptions(std::optional<RpcKeepaliveOptions> keepalive = std::nullopt) {
  PeerNode::Options options;
  options.name = "two-process-client";
  options.endpoint_ids = {"test-client"};
  options.connection.keepalive.enabled = false;
  if (keepalive) options.connection.keepalive = *keepalive;
  return options;
}

// Starts zyn_test_peer listening on `net` with `extra` options and returns
// it with its bound endpoint.
std::unique_ptr<PeerProcess> StartPeer(Net net, const std::vector<std::string>& extra, zyn::net::Endpoint& bound) {
  std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--listen", ListenUri(net), "--no-keepalive"};
  if (net == Net::TLS) {
    const auto& cert = testing::TestCertificate::Get();
    argv.insert(argv.end(), {"--cert", cert.cert, "--key", cert.key, "--ca", cert.cert});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<PeerProcess>(argv, true);
  auto line = peer->WaitFor("listening ");
  if (!line) throw std::runtime_error("the peer printed no listening endpoint");
  bound = zyn::net::Endpoint(line->substr(std::string("listening ").size()));
  return peer;
}

// "connected <id> version=<v> ids=<..> services=<..> format=<..>" as a map
// from key to value ("id" for the id).
std::map<std::string, std::string> ParseConnected(const std::string& line) {
  std::map<std::string, std::string> fields;
  const size_t format_at = line.find(" format=");
  std::istringstream in(line.substr(0, format_at));
  std::string word;
  in >> word >> fields["id"];
  while (in >> word) {
    const size_t eq = word.find('=');
    fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  if (format_at != std::string::npos) fields["format"] = line.substr(format_at + 8);
  return fields;
}

// --- Settings, calls and close, over every network ---

enum class Closer { CLIENT, PEER };

class TwoProcessTest : public ::testing::TestWithParam<std::tuple<Net, Closer>> {};

TEST_P(TwoProcessTest, SettingsCallsAndOrderlyClose) {
  const auto [net, closer] = GetParam();
  zyn::net::Endpoint bound;
  auto peer =
      StartPeer(net, {"--endpoint-id", "peer-a", "--endpoint-id", "peer-b", "--service", "extra.Service"}, bound);
  ClientEnd client(ClientOptions(), net == Net::TLS);

  std::string error;
  auto connection = client.node().Connect(bound, &error);
  ASSERT_TRUE(connection) << error;

  // Each end learned the other's ids and services and both chose version 3
  // with the version-2 frame layout.
  EXPECT_THAT(connection->remote_endpoint_ids(), UnorderedElementsAre("peer-a", "peer-b"));
  EXPECT_THAT(connection->remote_services(), UnorderedElementsAre(kEcho, "extra.Service"));
  EXPECT_EQ(connection->rpc_version(), 3u);
  EXPECT_EQ(connection->frame_format(), RpcFrame::FrameFormat::VERSION_2);
  auto connected = peer->WaitFor("connected ");
  ASSERT_TRUE(connected);
  auto seen = ParseConnected(*connected);
  EXPECT_EQ(seen["version"], "3") << *connected;
  EXPECT_EQ(seen["ids"], "test-client") << *connected;
  EXPECT_EQ(seen["services"], "") << *connected;
  EXPECT_EQ(seen["format"], "version 2") << *connected;

  auto channel = client.node().OpenChannel(connection, kEcho, &error);
  ASSERT_TRUE(channel) << error;
  {
    EchoClient echo("test-client", bound.uri(), channel);

    auto say = echo.Say("hello", 7);
    ASSERT_TRUE(say.finished);
    EXPECT_TRUE(say.status.ok()) << say.status.ToString();
    ASSERT_EQ(say.responses.size(), 1u);
    EXPECT_EQ(say.responses[0].text(), "hello");
    EXPECT_EQ(say.responses[0].index(), 7u);

    // Large enough to span several socket writes and reads.
    const std::string big(200 * 1024, 'b');
    auto repeat = echo.Repeat(big, 5);
    ASSERT_TRUE(repeat.finished);
    EXPECT_TRUE(repeat.status.ok()) << repeat.status.ToString();
    ASSERT_EQ(repeat.responses.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(repeat.responses[i].index(), i + 1);
      EXPECT_EQ(repeat.responses[i].text(), big);
    }

    auto collect = echo.Collect({"a", "b", "c"});
    ASSERT_TRUE(collect.finished);
    EXPECT_TRUE(collect.status.ok()) << collect.status.ToString();
    ASSERT_EQ(collect.responses.size(), 1u);
    EXPECT_EQ(collect.responses[0].text(), "a+b+c");
    EXPECT_EQ(collect.responses[0].index(), 3u);

    auto chat = echo.Chat({"hi", "there"});
    ASSERT_TRUE(chat.finished);
    EXPECT_TRUE(chat.status.ok()) << chat.status.ToString();
    ASSERT_EQ(chat.responses.size(), 2u);
    EXPECT_EQ(chat.responses[0].text(), "HI");
    EXPECT_EQ(chat.responses[1].text(), "THERE");
    EXPECT_EQ(chat.responses[1].index(), 2u);

    // A handler's refusal crosses the processes as the call's status.
    auto refused = echo.Repeat("x", 0);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.status.code, static_cast<int32_t>(StatusCode::INVALID_ARGUMENT)) << refused.status.ToString();
  }

  // The closing end reports its own reason, the other end "closed by remote".
  const std::string peer_id = seen["id"];
  if (closer == Closer::CLIENT) {
    client.node().RunSync([&] { connection->Close(CloseReason::CLOSED_BY_USER); });
    EXPECT_EQ(client.WaitClosed(connection), CloseReason::CLOSED_BY_USER);
    EXPECT_EQ(peer->WaitFor("closed "), "closed " + peer_id + " closed by remote");
  } else {
    ASSERT_TRUE(peer->Send("close"));
    // The client's last frames (window updates after the replies) may still
    // be unread at the peer when it closes: its close is an orderly one all
    // the same (write side shut, the rest drained), never a reset.
    EXPECT_EQ(client.WaitClosed(connection), CloseReason::CLOSED_BY_REMOTE);
    EXPECT_EQ(peer->WaitFor("closed "), "closed " + peer_id + " closed by user");
  }
  EXPECT_EQ(peer->Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Networks, TwoProcessTest,
                         ::testing::Combine(::testing::Values(Net::TCP, Net::TLS, Net::UNIX),
                                            ::testing::Values(Closer::CLIENT, Closer::PEER)),
                         [](const auto& info) {
                           return std::string(NetName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == Closer::CLIENT ? "_ClientCloses" : "_PeerCloses");
                         });

// With nothing in flight, the peer's close reaches this end as the end of
// the stream.
class TwoProcessIdleCloseTest : public ::testing::TestWithParam<Net> {};

TEST_P(TwoProcessIdleCloseTest, PeerCloseIsClosedByRemote) {
  const Net net = GetParam();
  zyn::net::Endpoint bound;
  auto peer = StartPeer(net, {}, bound);
  ClientEnd client(ClientOptions(), net == Net::TLS);
  std::string error;
  auto connection = client.node().Connect(bound, &error);
  ASSERT_TRUE(connection) << error;
  auto connected = peer->WaitFor("connected ");
  ASSERT_TRUE(connected);
  ASSERT_TRUE(peer->Send("close"));
  EXPECT_EQ(client.WaitClosed(connection), CloseReason::CLOSED_BY_REMOTE);
  EXPECT_EQ(peer->WaitFor("closed "), "closed " + ParseConnected(*connected)["id"] + " closed by user");
  EXPECT_EQ(peer->Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Networks, TwoProcessIdleCloseTest, ::testing::Values(Net::TCP, Net::TLS, Net::UNIX),
                         [](const auto& info) { return std::string(NetName(info.param)); });

// --- Version choice ---

TEST(TwoProcessVersionTest, APeerOfferingOlderVersionsGetsWhatItOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> peer_options;
    uint32_t client_version;  // chosen by this end from the peer's offer
    RpcFrame::FrameFormat client_format;
    const char* peer_version;  // chosen by the peer from this end's offer 1..3
    const char* peer_format;
  };
  const Case cases[] = {
      {"current", {}, 3, RpcFrame::FrameFormat::VERSION_2, "3", "version 2"},
      {"offers 1..2", {"--rpc-version", "2"}, 2, RpcFrame::FrameFormat::VERSION_2, "3", "version 2"},
      // The configured version limits what a peer offers, not what it
      // accepts; only its frames decide the layout this end uses.
      {"offers 1, legacy frames",
       {"--rpc-version", "1", "--legacy-frames"},
       1,
       RpcFrame::FrameFormat::LEGACY,
       "3",
       "legacy"},
      {"legacy frames only", {"--legacy-frames"}, 3, RpcFrame::FrameFormat::LEGACY, "3", "legacy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyn::net::Endpoint bound;
    auto peer = StartPeer(Net::TCP, c.peer_options, bound);
    ClientEnd client(ClientOptions());
    std::string error;
    auto connection = client.node().Connect(bound, &error);
    ASSERT_TRUE(connection) << error;
    EXPECT_EQ(connection->rpc_version(), c.client_version);
    EXPECT_EQ(connection->frame_format(), c.client_format);
    auto connected = peer->WaitFor("connected ");
    ASSERT_TRUE(connected);
    auto seen = ParseConnected(*connected);
    EXPECT_EQ(seen["version"], c.peer_version) << *connected;
    EXPECT_EQ(seen["format"], c.peer_format) << *connected;

    // Calls work in whatever the two ends agreed on.
    auto channel = client.node().OpenChannel(connection, kEcho, &error);
    ASSERT_TRUE(channel) << error;
    EchoClient echo("test-client", bound.uri(), channel);
    auto say = echo.Say(std::string(3000, 'v'), 1);
    ASSERT_TRUE(say.finished);
    EXPECT_TRUE(say.status.ok()) << say.status.ToString();
    ASSERT_EQ(say.responses.size(), 1u);
    EXPECT_EQ(say.responses[0].text().size(), 3000u);
    auto repeat = echo.Repeat("r", 3);
    ASSERT_TRUE(repeat.finished);
    EXPECT_EQ(repeat.responses.size(), 3u);
  }
}

// --- Keep-alive ---

TEST(TwoProcessKeepAliveTest, APeerThatStopsAnsweringIsClosedAfterItsProbes) {
  // The client's keep-alive log shows each probe sent, answered and timed out.
  testing::LogWatch log;
  zyn::net::Endpoint bound;
  auto peer = StartPeer(Net::TCP, {}, bound);
  RpcKeepaliveOptions keepalive;
  keepalive.max_idle_time = 1;
  keepalive.probe_rsp_timeout = 1;
  keepalive.probe_max_retry = 2;
  ClientEnd client(ClientOptions(keepalive));
  std::string error;
  auto connection = client.node().Connect(bound, &error);
  ASSERT_TRUE(connection) << error;
  ASSERT_TRUE(peer->WaitFor("connected "));

  // A peer that answers its probes stays connected through more idle
  // episodes than unanswered probes would have allowed.
  constexpr size_t kAnswered = 3;
  ASSERT_TRUE(log.WaitFor("Processing response with id", kAnswered));
  EXPECT_FALSE(client.WaitClosed(connection, 0ms)) << "closed while the peer answered";
  EXPECT_EQ(log.Count("attempts exhausted"), 0u);

  ASSERT_TRUE(peer->Stop());
  const auto reason = client.WaitClosed(connection);
  ASSERT_TRUE(peer->Continue());
  EXPECT_EQ(reason, CloseReason::KEEPALIVE_EXPIRED);
  // Closed by its probes: one timed out and was sent again, the next
  // exhausted the attempts.
  EXPECT_GE(log.Count("has timed out"), 1u);
  EXPECT_EQ(log.Count("attempts exhausted"), 1u);
  // The peer, running again, sees its end go: an orderly end of stream, or
  // a reset when the socket went with data the peer had not yet read.
  auto closed = peer->WaitFor("closed ");
  ASSERT_TRUE(closed);
  EXPECT_THAT(*closed, ::testing::AnyOf(HasSubstr("closed by remote"), HasSubstr("network error")));
}

// --- Metrics ---

// Path -> the rest of its line in the text form.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space);
  }
  return lines;
}

// The statistic `name` of `path` as a number; -1 when missing.
int64_t Stat(const std::map<std::string, std::string>& lines, const std::string& path, const std::string& name) {
  auto it = lines.find(path);
  if (it == lines.end()) return -1;
  const std::string needle = " " + name + "=";
  const size_t at = it->second.find(needle);
  if (at == std::string::npos) return -1;
  return std::stoll(it->second.substr(at + needle.size()));
}

TEST(TwoProcessMetricsTest, QueueAndRoundTripMetricsPerEndpointAndInTotal) {
  zyn::net::Endpoint bound_a, bound_b;
  auto peer_a = StartPeer(Net::TCP, {}, bound_a);
  auto peer_b = StartPeer(Net::TCP, {}, bound_b);
  PeerNode::Options options = ClientOptions();
  options.connection.ping.enabled = true;
  options.connection.ping.frequency = 1;
  ClientEnd client(options);
  std::string error;
  auto conn_a = client.node().Connect(bound_a, &error);
  ASSERT_TRUE(conn_a) << error;
  auto conn_b = client.node().Connect(bound_b, &error);
  ASSERT_TRUE(conn_b) << error;
  auto channel_a = client.node().OpenChannel(conn_a, kEcho, &error);
  ASSERT_TRUE(channel_a) << error;
  auto channel_b = client.node().OpenChannel(conn_b, kEcho, &error);
  ASSERT_TRUE(channel_b) << error;
  EchoClient echo_a("test-client", bound_a.uri(), channel_a);
  EchoClient echo_b("test-client", bound_b.uri(), channel_b);

  const std::string queue = "/zyn/rpc/connection/queue/";
  const std::string rtt = "/zyn/rpc/connection/rtt";
  const std::string ep_a = "{ep=" + bound_a.uri() + "}";
  const std::string ep_b = "{ep=" + bound_b.uri() + "}";
  // A frame waits in the egress queue only while another one is being
  // written, so a burst of large client-stream messages is what fills it.
  constexpr int kBurst = 40;
  const std::vector<std::string> burst(kBurst, std::string(16 * 1024, 'q'));
  auto collect = [&](EchoClient& echo) {
    auto outcome = echo.Collect(burst);
    return outcome.finished && outcome.status.ok() && outcome.responses.size() == 1 &&
           outcome.responses[0].index() == static_cast<uint32_t>(kBurst);
  };
  auto ingress = [&](const std::map<std::string, std::string>& s, const std::string& tags) {
    return Stat(s, queue + "ingress" + tags, "v~num");
  };

  // A writer that keeps up with every frame of a burst queues none of it,
  // so each connection bursts until one of its frames has waited.
  constexpr int kMaxBursts = 10;
  auto burst_until_queued = [&](EchoClient& echo, const std::string& ep, int& bursts) {
    const int64_t before = ingress(Lines(client.node().MetricsText()), ep);
    for (bursts = 1; bursts <= kMaxBursts; ++bursts) {
      if (!collect(echo)) return false;
      if (ingress(Lines(client.node().MetricsText()), ep) > before) return true;
    }
    return false;
  };
  int bursts_a = 0, bursts_b = 0;
  auto s0 = Lines(client.node().MetricsText());
  ASSERT_TRUE(burst_until_queued(echo_a, ep_a, bursts_a));
  auto s1 = Lines(client.node().MetricsText());
  ASSERT_TRUE(burst_until_queued(echo_b, ep_b, bursts_b));
  // The pings of both connections report round-trip times within a second
  // or two; wait for one of each.
  std::string text;
  std::map<std::string, std::string> s2;
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  do {
    std::this_thread::sleep_for(50ms);
    text = client.node().MetricsText();
    s2 = Lines(text);
  } while ((Stat(s2, rtt + ep_a, "v~num") < 1 || Stat(s2, rtt + ep_b, "v~num") < 1) &&
           std::chrono::steady_clock::now() < deadline);
  SCOPED_TRACE(text);

  // Each connection's bursts are counted on its own endpoint only: at least
  // one of their frames waited, and no more than they sent.
  const int64_t burst_a = ingress(s1, ep_a) - ingress(s0, ep_a);
  const int64_t burst_b = ingress(s2, ep_b) - ingress(s1, ep_b);
  EXPECT_GE(burst_a, 1);
  EXPECT_LE(burst_a, bursts_a * (kBurst + 1));
  EXPECT_GE(burst_b, 1);
  EXPECT_LE(burst_b, bursts_b * (kBurst + 1));
  EXPECT_EQ(ingress(s1, ep_b), ingress(s0, ep_b));

  // The total is the sum over the endpoints and over the priorities, and the
  // stream's frames went at normal priority.
  for (const auto* s : {&s0, &s1, &s2}) {
    EXPECT_EQ(ingress(*s, ""), ingress(*s, ep_a) + ingress(*s, ep_b));
    int64_t by_priority = 0;
    for (const char* p : {"low", "normal", "high", "pelorin"}) {
      by_priority += ingress(*s, std::string("{priority=") + p + "}");
    }
    EXPECT_EQ(ingress(*s, ""), by_priority);
  }
  EXPECT_GE(ingress(s2, "{priority=normal}") - ingress(s0, "{priority=normal}"), burst_a + burst_b - 2);

  // Once the replies are in, everything queued has been written: the queues
  // are empty, as many frames left as entered and each one's wait was timed.
  for (const std::string& tags : {std::string(), ep_a, ep_b}) {
    EXPECT_EQ(Stat(s2, queue + "size" + tags, "v~last"), 0) << tags;
    EXPECT_EQ(Stat(s2, queue + "egress" + tags, "v~num"), ingress(s2, tags)) << tags;
    EXPECT_EQ(Stat(s2, queue + "duration" + tags, "v~num"), ingress(s2, tags)) << tags;
  }

  // Round-trip times: one sample per answered ping, per endpoint and in total.
  EXPECT_GE(Stat(s2, rtt + ep_a, "v~num"), 1);
  EXPECT_GE(Stat(s2, rtt + ep_b, "v~num"), 1);
  EXPECT_EQ(Stat(s2, rtt, "v~num"), Stat(s2, rtt + ep_a, "v~num") + Stat(s2, rtt + ep_b, "v~num"));
}

}  // namespace
}  // namespace zyn::rpc::peer
