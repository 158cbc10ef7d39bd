/*
 * Checks the connection metrics end to end: calls on queue hooks and round-trip reports go in, and
 * the registry's serialized text is parsed back and compared by path and statistic. Snapshot()
 * turns a registry into a map, Stat() reads one figure from it and Path() builds the key, so a
 * test takes a new snapshot after each group of changes. The first two tests exercise the queue
 * size counter alone, with its time-weighted average computed from given time points instead of a
 * clock. The others follow one event into the total, its priority and its peer, then cover
 * instance lifetime, rejected input and trace logging.
 */
#include "rpc/connection/rpc_metrics.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/text_serializer.h"
#include "rpc/connection/queue_size_counter.h"
#include "rpc/connection/srr_queue.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {
namespace {

using metrics::MetricRegistry;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kRoot = "/zyn/rpc/connection";

// Path -> the rest of its line in the registry's text form (current records).
std::map<std::string, std::string> Snapshot(const MetricRegistry& registry) {
  metrics::TextSerializer out;
  registry.Serialize(out, true);
  std::map<std::string, std::string> lines;
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // The rest keeps its leading space, so that the first statistic on the line is preceded by a
    // space like the others and Stat() can search for it the same way. A line without a space
    // becomes a path with an empty rest.
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space);
  }
  return lines;
}

// The statistic `name` ("v~last") of the value at `path`, or "<missing>".
std::string Stat(const std::map<std::string, std::string>& lines, const std::string& path, const std::string& name) {
  auto it = lines.find(path);
  // An absent path or statistic comes back as text, so the comparison in the test fails and shows
  // which one was absent.
  if (it == lines.end()) return "<missing " + path + ">";
  // The space in front and the '=' behind make the match cover a whole name, so a name that merely
  // ends or begins with the wanted one is not taken for it.
  const std::string needle = " " + name + "=";
  const size_t at = it->second.find(needle);
  if (at == std::string::npos) return "<missing " + name + ">";
  const size_t begin = at + needle.size();
  // For the last statistic on a line find() returns npos; the length is then larger than what is
  // left, and substr() cuts it to the end of the line.
  return it->second.substr(begin, it->second.find(' ', begin) - begin);
}

std::string Path(const std::string& rel, const std::string& tags = "") {
  return std::string(kRoot) + "/" + rel + (tags.empty() ? "" : "{" + tags + "}");
}

// An egress queue as a connection builds it: four priorities, heaviest first,
// each with its hook.
using EgressQueue = sched::SrrQueue<int, 4>;

// The hooks are plain pointers obtained from m, so m has to outlive the queue. Tests declare the
// connection before its queue, which makes the queue go first at the end of a scope. The
// unique_ptr lets a test end a queue earlier, with items still in it.
std::unique_ptr<EgressQueue> MakeEgressQueue(ConnectionMetrics& m) {
  return std::make_unique<EgressQueue>(std::array<EgressQueue::KeyWeight, 4>{{
      {RPC_STREAM_PRIORITY_PELORIN, 10, m.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_PELORIN)},
      {RPC_STREAM_PRIORITY_HIGH, 5, m.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH)},
      {RPC_STREAM_PRIORITY_NORMAL, 2, m.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL)},
      {RPC_STREAM_PRIORITY_LOW, 1, m.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW)},
  }});
}

// Runs until EMPTY and not until some other result, so the queue holds nothing afterwards. The
// popped values are dropped; what matters is that the hooks see the items leave.
void Drain(EgressQueue& q) {
  int item;
  while (q.pop(&item) != sched::SrrPopResult::EMPTY) {
  }
}

TEST(QueueSizeCounterTest, SizeChangesRangeAndTextForm) {
  // create0() hands back a pointer to a more general type, and the cast reaches the counter's own
  // operators. The intrusive_ptr takes its own reference before the temporary result is released.
  boost::intrusive_ptr<queue::QueueSizeCounterT<unsigned long>> c(
      static_cast<queue::QueueSizeCounterT<unsigned long>*>(queue::QueueSizeCounterT<unsigned long>::create0().get()));
  EXPECT_EQ(c->type_code(), 0x2180001800u);
  EXPECT_THAT(c->string(true), StartsWith("v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, "
                                          "s~min: 0, s~max: 0, s~twa: "));
  // The size runs 1, 2, 3, 2: four changes, lowest 1, highest 3, last 2. The initial 0 is not a
  // recorded change, otherwise v~min would be 0 below.
  ++*c;
  ++*c;
  ++*c;
  --*c;
  EXPECT_EQ(c->size(), 2u);
  EXPECT_THAT(c->string(true), StartsWith("v~last: 2, v~num: 4, v~min: 1, v~max: 3, s~num: 4, s~min: 1, s~max: 3,"));
  *c -= 2;
  EXPECT_EQ(c->size(), 0u);

  // A collection keeps the size and the totals and starts an empty period.
  ++*c;
  c->collect();
  // The v~ figures run on across the collection: six changes so far, and a minimum of 0 from the
  // step that took off the last two. The s~ figures belong to the period, so they restart at 0
  // although the size is still 1.
  EXPECT_THAT(c->string(true), StartsWith("v~last: 1, v~num: 6, v~min: 0, v~max: 3, s~num: 0, s~min: 0, s~max: 0,"));
  // With false the text shows the period that collect() closed, which is why s~num still has all
  // six changes.
  EXPECT_THAT(c->string(false), StartsWith("v~last: 1, v~num: 6, v~min: 0, v~max: 3, s~num: 6,"));
}

TEST(QueueSizeCounterTest, TimeWeightedAverageCoversTheWholePeriod) {
  using Agg = queue::detail::queue_size_agg;
  // A fixed start with explicit offsets makes the averages exact and independent of how fast the
  // test runs.
  const Agg::time_point t0 = Agg::time_point{} + 1000000ms;
  struct Change {
    std::chrono::milliseconds at;
    uint64_t size;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::chrono::milliseconds end;
    double twa;
  };
  // The average is the sum of size times duration, divided by the period. For the fourth case that
  // is (2 * 250 + 4 * 250 + 0 * 500) / 1000 = 1.5. A period of zero length has nothing to divide
  // by and must give 0.
  const std::vector<Case> cases = {
      {"no change, empty", {}, 1000ms, 0.0},
      {"5 from the start, no later change", {{0ms, 5}}, 1000ms, 5.0},
      {"0 then 10 for half each", {{500ms, 10}}, 1000ms, 5.0},
      {"2, 4, then back to 0", {{0ms, 2}, {250ms, 4}, {500ms, 0}}, 1000ms, 1.5},
      {"no time elapsed", {{0ms, 7}}, 0ms, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agg agg;
    Agg::data_t d{};
    agg.init(d, t0);
    for (const Change& ch : c.changes) agg.change(d, ch.size, t0 + ch.at);
    agg.finish(d, t0, t0 + c.end);
    EXPECT_DOUBLE_EQ(d.s_twa, c.twa);
  }

  // A size carried into the next period (collection) or kept across a reset
  // counts from the new period's start.
  Agg agg;
  Agg::data_t first{}, next{};
  agg.init(first, t0);
  // Size 0 for 100 ms, then 5 for 900 ms: 4500 / 1000 = 4.5.
  agg.change(first, 5, t0 + 100ms);
  agg.finish(first, t0, t0 + 1000ms);
  EXPECT_DOUBLE_EQ(first.s_twa, 4.5);
  agg.prepare(next, first, t0 + 1000ms);
  EXPECT_EQ(next.v_last, 5u);
  EXPECT_EQ(next.s_num, 0u);
  // No change falls into this period, yet the carried size of 5 holds for all of its 600 ms, so
  // the average is 5 and not 0.
  agg.finish(next, t0 + 1000ms, t0 + 1600ms);
  EXPECT_DOUBLE_EQ(next.s_twa, 5.0);
  // The reset keeps the size of 5 and moves the start to 2000 ms. From there 5 holds for 500 ms
  // and 1 for 500 ms, which gives 3.0; the stretch between 1600 and 2000 ms does not count.
  agg.reset(next, t0 + 2000ms);
  agg.change(next, 1, t0 + 2500ms);
  agg.finish(next, t0 + 2000ms, t0 + 3000ms);
  EXPECT_DOUBLE_EQ(next.s_twa, 3.0);
}

TEST(RpcMetricsTest, EgressTrafficIsCountedInTotalPerPriorityAndPerEndpoint) {
  MetricRegistry registry;
  // The option set to true turns on the instances per peer; the default leaves them out and
  // endpoint() is then null.
  RpcMetrics rpc(registry, RpcMetrics::Options{true});
  const net::Endpoint a("ssl://10.0.0.1:443");
  const net::Endpoint b("tcp://[::1]:4096");
  const std::string ep_a = "ep=ssl://10.0.0.1:443";
  const std::string ep_b = "ep=tcp://[::1]:4096";

  auto conn1 = rpc.connection_metrics().Get(a);
  auto conn2 = rpc.connection_metrics().Get(a);
  auto conn3 = rpc.connection_metrics().Get(b);
  ASSERT_NE(conn1->endpoint(), nullptr);
  auto q1 = MakeEgressQueue(*conn1);
  auto q2 = MakeEgressQueue(*conn2);
  auto q3 = MakeEgressQueue(*conn3);

  // Each push must show up in three places. Peer a gets its 2 from two separate connections, one
  // frame each, while b gets its 2 from a single one, and both add up to the total of 4.
  q1->push(1, RPC_STREAM_PRIORITY_PELORIN, nullptr);
  q2->push(2, RPC_STREAM_PRIORITY_LOW, nullptr);
  q3->push(3, RPC_STREAM_PRIORITY_NORMAL, nullptr);
  q3->push(4, RPC_STREAM_PRIORITY_NORMAL, nullptr);

  auto s = Snapshot(registry);
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {Path("queue/size"), "4"},
      {Path("queue/size", "priority=pelorin"), "1"},
      {Path("queue/size", "priority=high"), "0"},
      {Path("queue/size", "priority=normal"), "2"},
      {Path("queue/size", "priority=low"), "1"},
      {Path("queue/size", ep_a), "2"},
      {Path("queue/size", ep_b), "2"},
  };
  for (const auto& [path, size] : sizes) EXPECT_EQ(Stat(s, path, "v~last"), size) << path;
  EXPECT_EQ(Stat(s, Path("queue/ingress"), "v~num"), "4");
  EXPECT_EQ(Stat(s, Path("queue/ingress", ep_a), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("queue/egress"), "v~num"), "0");

  // Empties b's queue only: the total falls from 4 to 2, and a's two frames stay queued, so a's
  // egress count has to remain 0.
  Drain(*q3);
  conn1->report_rtt(100us);
  conn3->report_rtt(300us);

  s = Snapshot(registry);
  EXPECT_EQ(Stat(s, Path("queue/size"), "v~last"), "2");
  EXPECT_EQ(Stat(s, Path("queue/size", ep_b), "v~last"), "0");
  EXPECT_EQ(Stat(s, Path("queue/size", "priority=normal"), "v~last"), "0");
  EXPECT_EQ(Stat(s, Path("queue/egress"), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("queue/egress", ep_b), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("queue/egress", ep_a), "v~num"), "0");
  EXPECT_EQ(Stat(s, Path("queue/duration"), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("queue/duration", "priority=normal"), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("queue/duration", "priority=low"), "v~num"), "0");
  EXPECT_EQ(Stat(s, Path("rtt"), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("rtt"), "v~sum"), "400");
  EXPECT_EQ(Stat(s, Path("rtt", ep_a), "v~last"), "100");
  EXPECT_EQ(Stat(s, Path("rtt", ep_b), "v~last"), "300");
  // Looking up an absent path with [] inserts an empty string, which fails these matches. For the
  // percentile and the average just the presence is checked, as their values depend on real
  // elapsed time.
  EXPECT_THAT(s[Path("rtt")], StartsWith(" units=\xc2\xb5s "));
  EXPECT_THAT(s[Path("queue/duration")], HasSubstr(" s~p95="));
  EXPECT_THAT(s[Path("queue/size")], HasSubstr(" s~twa="));

  // A connection going away with frames queued takes them out of the sizes;
  // the values stay, and a new connection to the same peer continues them.
  q1.reset();
  // The queue has to go before this, since it holds hooks that came from conn1. The one frame left
  // in the total is the low-priority one in q2.
  conn1.reset();
  s = Snapshot(registry);
  EXPECT_EQ(Stat(s, Path("queue/size"), "v~last"), "1");
  EXPECT_EQ(Stat(s, Path("queue/size", "priority=pelorin"), "v~last"), "0");
  EXPECT_EQ(Stat(s, Path("queue/size", ep_a), "v~last"), "1");
  // conn2 still holds peer a's instances, so the new report joins the earlier one: two reports,
  // with 50 as the new minimum beside 100.
  auto again = rpc.connection_metrics().Get(a);
  again->report_rtt(50us);
  s = Snapshot(registry);
  EXPECT_EQ(Stat(s, Path("rtt", ep_a), "v~num"), "2");
  EXPECT_EQ(Stat(s, Path("rtt", ep_a), "v~min"), "50");
}

// A peer's instances go with the last connection to it, whatever order the
// connections close in; the totals keep what they counted, and a later
// connection to the same peer starts the peer's statistics afresh.
TEST(RpcMetricsTest, PeerInstancesGoWithTheLastConnectionToThePeer) {
  const std::string ep = "ep=tcp://10.0.0.1:40000";
  // Collects the paths that carry the peer's tag, whichever value they belong to, so an instance
  // left behind under any of them is noticed.
  auto peer_paths = [&](const std::map<std::string, std::string>& s) {
    std::vector<std::string> found;
    for (const auto& [path, rest] : s) {
      if (path.find(ep) != std::string::npos) found.push_back(path);
    }
    return found;
  };
  struct Case {
    const char* name;
    int connections;
    std::vector<int> close_order;
  };
  const Case cases[] = {
      {"one connection", 1, {0}},
      {"two, first opened closes first", 2, {0, 1}},
      {"two, last opened closes first", 2, {1, 0}},
      {"three, middle first", 3, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricRegistry registry;
    RpcMetrics rpc(registry, RpcMetrics::Options{true});
    std::vector<std::shared_ptr<ConnectionMetrics>> open;
    for (int i = 0; i < c.connections; ++i) {
      // A new Endpoint is built for each connection, so they share a peer's instances through
      // equal addresses and not through one common object.
      open.push_back(rpc.connection_metrics().Get(net::Endpoint("tcp://10.0.0.1:40000")));
      open.back()->report_rtt(10us);
    }
    EXPECT_EQ(Stat(Snapshot(registry), Path("rtt", ep), "v~num"), std::to_string(c.connections));
    for (size_t k = 0; k < c.close_order.size(); ++k) {
      open[c.close_order[k]].reset();
      const bool last = k + 1 == c.close_order.size();
      // The paths must be there after each close but the last, and gone after the last. With the
      // order {1, 2, 0} they survive closing 1 and 2 and vanish with 0.
      EXPECT_EQ(peer_paths(Snapshot(registry)).empty(), last) << "after closing " << k + 1;
    }
    const auto s = Snapshot(registry);
    EXPECT_EQ(Stat(s, Path("rtt"), "v~num"), std::to_string(c.connections));
    auto again = rpc.connection_metrics().Get(net::Endpoint("tcp://10.0.0.1:40000"));
    again->report_rtt(20us);
    // A count of 1 shows that the peer's value is a new one; had the former value been picked up
    // again, it would be one more than the number of earlier connections.
    EXPECT_EQ(Stat(Snapshot(registry), Path("rtt", ep), "v~num"), "1");
  }
}

// A server sees a new peer, port included, with every client connection:
// none of them is left in the registry once they are gone.
TEST(RpcMetricsTest, ClientPortsLeaveNoInstancesBehind) {
  MetricRegistry registry;
  RpcMetrics rpc(registry, RpcMetrics::Options{true});
  // At the end of each pass the queue goes first and then the connection, the last one to its
  // peer, so its instances are dropped before the next port comes.
  for (int port = 30000; port < 30500; ++port) {
    auto conn = rpc.connection_metrics().Get(net::Endpoint("tcp://10.0.0.2:" + std::to_string(port)));
    auto q = MakeEgressQueue(*conn);
    q->push(port, RPC_STREAM_PRIORITY_NORMAL, nullptr);
    Drain(*q);
  }
  const auto s = Snapshot(registry);
  for (const auto& [path, rest] : s) EXPECT_THAT(path, ::testing::Not(HasSubstr("ep=")));
  EXPECT_EQ(Stat(s, Path("queue/egress"), "v~num"), "500");
  // Counting through the keys also catches instances that the text form might not show. The
  // round-trip value is included although it has no priorities and should add nothing to the sum.
  std::size_t instances = 0;
  for (const char* name : {"rtt", "queue/size", "queue/ingress", "queue/egress", "queue/duration"}) {
    instances += registry.key(std::string(kRoot) + "/" + name)->instances().size();
  }
  EXPECT_EQ(instances, 4u * 4u);  // the four priorities of the four queue values
}

TEST(RpcMetricsTest, WithoutPerEndpointOnlyTotalsAndPrioritiesExist) {
  MetricRegistry registry;
  RpcMetrics rpc(registry, RpcMetrics::Options{});
  auto conn = rpc.connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:4096"));
  EXPECT_EQ(conn->endpoint(), nullptr);
  auto q = MakeEgressQueue(*conn);
  q->push(1, RPC_STREAM_PRIORITY_HIGH, nullptr);
  conn->report_rtt(7us);

  const auto s = Snapshot(registry);
  // The tag must be absent from the whole registry, not just from the values this connection
  // touched.
  for (const auto& [path, rest] : s) EXPECT_THAT(path, ::testing::Not(HasSubstr("ep=")));
  EXPECT_EQ(Stat(s, Path("rtt"), "v~last"), "7");
  EXPECT_EQ(Stat(s, Path("queue/size"), "v~last"), "1");
  EXPECT_EQ(Stat(s, Path("queue/size", "priority=high"), "v~last"), "1");
}

TEST(RpcMetricsTest, DequeueRecordsWaitInWholeMicrosecondsAndResetEmpties) {
  MetricRegistry registry;
  RpcMetrics rpc(registry, RpcMetrics::Options{true});
  auto conn = rpc.connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:1"));
  queue::QueueMetrics* hook = conn->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH);
  // Five go in, two are dequeued with their wait in nanoseconds, and reset(3) takes out the other
  // three, so the size ends at 0 with a maximum of 5. The waits are cut to whole microseconds:
  // 1999 becomes 1 and 2000000 becomes 2000. The reset items record no wait, or the last duration
  // would not be 2000.
  for (int i = 0; i < 5; ++i) hook->enqueue();
  hook->dequeue(1999);
  hook->dequeue(2000000);
  hook->reset(3);

  const auto s = Snapshot(registry);
  // The empty string stands for the total; all three levels must show the same figures because a
  // single hook feeds them.
  for (const std::string tags : {"", "priority=high", "ep=tcp://127.0.0.1:1"}) {
    SCOPED_TRACE(tags);
    EXPECT_EQ(Stat(s, Path("queue/duration", tags), "v~min"), "1");
    EXPECT_EQ(Stat(s, Path("queue/duration", tags), "v~max"), "2000");
    EXPECT_EQ(Stat(s, Path("queue/duration", tags), "s~last"), "2000");
    EXPECT_EQ(Stat(s, Path("queue/size", tags), "v~last"), "0");
    EXPECT_EQ(Stat(s, Path("queue/size", tags), "v~max"), "5");
  }
}

TEST(RpcMetricsTest, StreamQueueMetricsByPriority) {
  MetricRegistry registry;
  RpcMetrics rpc(registry, RpcMetrics::Options{});
  auto conn = rpc.connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:2"));

  const std::vector<std::pair<int, const char*>> valid = {{32, "low"}, {64, "normal"}, {96, "high"}, {127, "pelorin"}};
  for (const auto& [value, name] : valid) {
    // The cast reaches priority_stats(), which tells the path the hook really writes to, so a
    // mix-up between two priorities would be seen.
    auto* hook =
        dynamic_cast<ConnectionQueueMetrics*>(conn->GetStreamQueueMetrics(static_cast<RpcStreamPriority>(value)));
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->priority_stats().size().key().path(), Path("queue/size", std::string("priority=") + name));
  }
  // Priorities are matched exactly, with no rounding to a neighbour: 31 and 65 lie one beside
  // valid values, 128 is one above the highest, and 0 and -1 lie below the lowest.
  for (int value : {0, 31, 65, 128, -1}) {
    try {
      conn->GetStreamQueueMetrics(static_cast<RpcStreamPriority>(value));
      ADD_FAILURE() << "no exception for " << value;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid RpcStreamPriority " + std::to_string(value));
    }
  }
}

TEST(RpcMetricsTest, KeyOfAnotherKindFailsConstructionAndGet) {
  {
    MetricRegistry registry;
    // Takes the path of a total with a value of another kind, so the conflict already appears
    // while RpcMetrics is being constructed.
    metrics::Metric<metrics::FrequencyCounter> squatter(registry, Path("rtt"));
    EXPECT_THROW(RpcMetrics(registry, RpcMetrics::Options{}), std::runtime_error);
  }
  {
    MetricRegistry registry;
    // Here just one peer's instance is taken. The totals are free, so construction succeeds and
    // the conflict appears at Get() for that peer.
    registry.key(Path("queue/size"))
        ->instance("ep=tcp://127.0.0.1:3")
        ->get_or_create_value(&metrics::FrequencyCounter::create0);
    RpcMetrics rpc(registry, RpcMetrics::Options{true});
    try {
      rpc.connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:3"));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("Metric: wrong value type ("));
    }
    // Other peers are unaffected.
    EXPECT_NE(rpc.connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:4")), nullptr);
  }
}

TEST(RpcMetricsTest, LogsCreationAndDestructionAtTrace) {
  const int saved_process = Logger::logLevel.load();
  const int saved_library = library_log_level.load();
  const bool saved_console = Logger::outputToConsole.load();
  // Both levels are raised, the process's and the library's, and console output is on so that the
  // capture of stdout sees the lines.
  Logger::logLevel = TRACE;
  library_log_level = TRACE;
  Logger::outputToConsole = true;
  ::testing::internal::CaptureStdout();
  {
    MetricRegistry registry;
    RpcMetrics rpc(registry, RpcMetrics::Options{});
  }
  // Read after the inner scope has ended, because the second message comes from the destructor.
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The global settings are put back before the first ASSERT, which returns from the test on
  // failure and would leave them changed for later tests.
  Logger::logLevel = saved_process;
  library_log_level = saved_library;
  Logger::outputToConsole = saved_console;
  const size_t created = out.find("RpcMetrics: created");
  ASSERT_NE(created, std::string::npos) << out;
  // Searching from the first match onwards also checks the order of the two messages.
  EXPECT_NE(out.find("RpcMetrics: destroying", created), std::string::npos) << out;
}

}  // namespace
}  // namespace zyn::rpc
