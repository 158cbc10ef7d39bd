// The alarms-provider client of an event source against
// zyn-test-alarms-provider in a process of its own: host data, subscription
// and reports with the DPU id written into their contexts; the provider
// killed and started again (a new stub, host data, subscription, and what
// changed meanwhile delivered); a sync asked for before any stub sent once
// subscribed; each request type answered or left alone;
// host-data failures and ended subscriptions retried; nil node ids; a node
// without SmartNIC that never connects.
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitoring/alarms_provider_communicator.h"
#include "monitoring/event_source_api.h"
#include "platform/nicaid/nicaid.h"
#include "tests/logging/capture_log.h"
#include "tests/monitoring/monitoring_harness.h"
#include "tests/rpc/peer/peer_process.h"
#include "tests/support/wait.h"

namespace zyn::monitoring {
namespace {

using testing::CatalogEntry;
using testing::JsonObject;
using testing::MonitoringRoot;
using testing::Uuid;
using zyn::rpc::peer::PeerProcess;

constexpr uint16_t kFeature = 40;
constexpr uint16_t kType = 2;
const char* const kSn = "5e000000-0000-4000-8000-0000000000d1";
const char* const kHost = "40000000-0000-4000-8000-0000000000f1";
const char* const kNode = "a0000000-0000-4000-8000-00000000000e";
const char* const kNodeToo = "a0000000-0000-4000-8000-00000000002e";
const char* const kA = "00000000-0000-0000-0000-00000000000a";
const char* const kB = "00000000-0000-0000-0000-00000000000b";
const std::string kSource = std::string("src@") + kSn;

// The provider program, with its stdin commands and their answers.
class Provider {
 public:
  explicit Provider(const std::string& listen)
      : process_({ZYN_TEST_ALARMS_PROVIDER, "--listen", listen, "--host-uuid", kHost, "--sn-uuid", kSn, "--node-id",
                  kNode}) {
    const auto line = process_.WaitFor("listening ");
    if (!line) throw std::runtime_error("the provider printed no listening endpoint");
    uri_ = line->substr(std::string("listening ").size());
  }

  const std::string& uri() const { return uri_; }

  std::string Command(const std::string& command) {
    if (!process_.Send(command)) return "error: not sent";
    return process_.ReadLine(std::chrono::seconds(30)).value_or("error: no answer");
  }
  // Waits for `count` records of `kind`.
  bool Wait(const std::string& kind, size_t count) {
    return Command("wait " + kind + " " + std::to_string(count)) == "ok";
  }
  // The record lines of `kind` (without "record ").
  std::vector<std::string> Records(const std::string& kind) {
    std::vector<std::string> lines;
    for (size_t i = 0;; ++i) {
      const std::string answer = Command("get " + kind + " " + std::to_string(i));
      if (answer.rfind("record ", 0) != 0) return lines;
      lines.push_back(answer.substr(7));
    }
  }

 private:
  PeerProcess process_;
  std::string uri_;
};

// One report line's fields before the context.
std::string ReportHead(const char* entity, bool status) {
  return "report " + kSource + " " + kSn + " " + std::to_string(kFeature) + " " + std::to_string(kType) + " " + entity +
         " " + (status ? "1" : "0");
}

class AlarmsProviderTest : public ::testing::Test {
 protected:
  AlarmsProviderTest() {
    root_.Catalog(JsonObject({CatalogEntry("poll_type", kFeature, kType, {{"sample_size", "1"}})}));
  }

  void SmartNic() {
    root_.Write(NicAid::kNicAidInfoPath, std::string("sn_uuid = ") + kSn + "\nsn_host_uuid = " + kHost +
                                             "\nnode_persona = 2\nsn_mgmt_ip = 192.0.2.7\n");
  }

  void StartProvider(const std::string& listen = "tcp://127.0.0.1:0") {
    provider_ = std::make_unique<Provider>(listen);
    endpoint_ = provider_->uri();
  }

  void StartSource() {
    SourceIdentity identity{"src", kFeature};
    EventSource::Options options;
    options.interval_unit_ns = 5000000;
    options.provider.endpoint = endpoint_;
    options.provider.regain_delay_ms = 20;
    ASSERT_TRUE(api_.CreateEx(&identity, options));
    ASSERT_EQ(api_.SetConfigCallback([](const EventTypeCfgSampleChg*, int) { return 0; }), ES_SUCCESS);
    ASSERT_EQ(api_.Start(), ES_SUCCESS);
  }

  void Sample(const char* entity, bool value, const std::string& context = "") {
    ASSERT_EQ(api_.SetEventInstanceSample(kType, Uuid(entity), value, context.empty() ? nullptr : context.c_str()),
              ES_SUCCESS);
  }

  // Waits until the provider has `count` reports and returns them.
  std::vector<std::string> Reports(size_t count) {
    EXPECT_TRUE(provider_->Wait("report", count));
    return provider_->Records("report");
  }

  // Hands one report to the source's provider reporter directly.
  bool Report(const char* entity, bool status) {
    auto event = std::make_shared<ReportedEvent>();
    event->entity_id = Uuid(entity);
    event->config = api_.source()->GetEventType(kType)->GetCurrentConfig();
    event->status = status;
    return api_.source()->reporters().provider->Report(event);
  }

  std::string NodeUuid() { return api_.source()->GetNodeInfoHelper().GetNodeUuid(); }

  MonitoringRoot root_;
  std::unique_ptr<Provider> provider_;
  std::string endpoint_;  // the last provider's, kept while it is down
  EventSourceAPI api_;
};

TEST_F(AlarmsProviderTest, HostDataSubscriptionAndReports) {
  SmartNic();
  StartProvider();
  StartSource();
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  EXPECT_EQ(provider_->Records("hostdata"), std::vector<std::string>{"hostdata " + kSource + " 192.0.2.7"});
  EXPECT_EQ(provider_->Records("subscribe"), std::vector<std::string>{"subscribe " + kSource + " " + kSource});
  EXPECT_EQ(NodeUuid(), kNode);

  Sample(kA, true, R"({"dpu_id": "", "n": 5})");
  Sample(kA, false);
  const auto reports = Reports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind(ReportHead(kA, true) + " ", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find(std::string("\"dpu_id\": \"") + kSn + "\""), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"n\": \"5\""), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1].rfind(ReportHead(kA, false) + " ", 0), 0u) << reports[1];
  // Sent: the reporter says so, and the DPU id is the provider's.
  EXPECT_TRUE(Report(kB, true));
  EXPECT_EQ(api_.source()->reporters().provider->GetDpuId(), kSn);
}

TEST_F(AlarmsProviderTest, ProviderRestartDeliversWhatChangedMeanwhile) {
  SmartNic();
  StartProvider();
  StartSource();
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  Sample(kA, true);
  ASSERT_EQ(Reports(1).size(), 1u);

  const std::string uri = provider_->uri();
  provider_.reset();  // killed
  // Made while nobody listens: the clear of A, and B raised then cleared
  // then raised again, of which only the last state may arrive.
  Sample(kA, false);
  Sample(kB, true);
  Sample(kB, false);
  Sample(kB, true);

  StartProvider(uri);
  ASSERT_EQ(provider_->uri(), uri);
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  ASSERT_TRUE(provider_->Wait("hostdata", 1));
  const auto after = Reports(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], ReportHead(kA, false) + " ");
  EXPECT_EQ(after[1], ReportHead(kB, true) + " ");

  // A full synchronisation re-sends the raised instance, and answers done.
  EXPECT_EQ(provider_->Command("push full c1"), "ok 1");
  ASSERT_TRUE(provider_->Wait("msg", 1));
  EXPECT_EQ(provider_->Records("msg"), std::vector<std::string>{"msg 1 c1 " + kSource + " 1 - "});
  const auto synced = Reports(3);
  ASSERT_EQ(synced.size(), 3u) << ::testing::PrintToString(synced);
  EXPECT_EQ(synced[2], ReportHead(kB, true) + " ");
}

TEST_F(AlarmsProviderTest, SyncRequestedWithoutStubSentOnceSubscribed) {
  SmartNic();
  StartProvider();
  const std::string uri = provider_->uri();
  provider_.reset();  // nobody serves the endpoint yet
  StartSource();
  EXPECT_EQ(api_.SetClusterEventLeader(true, nullptr, 0), ES_SUCCESS);

  StartProvider(uri);
  ASSERT_TRUE(provider_->Wait("sync", 1));
  EXPECT_EQ(provider_->Records("sync"), std::vector<std::string>{"sync " + kSource});
  EXPECT_EQ(provider_->Records("subscribe").size(), 1u);
  // With the stub there it goes at once.
  EXPECT_EQ(api_.SetClusterEventLeader(true, nullptr, 0), ES_SUCCESS);
  EXPECT_TRUE(provider_->Wait("sync", 2));
}

TEST_F(AlarmsProviderTest, RequestsAnsweredByType) {
  SmartNic();
  StartProvider();
  StartSource();
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  Sample(kA, true, R"({"name": "a"})");
  ASSERT_EQ(Reports(1).size(), 1u);

  const std::string type = std::to_string(kType);
  // Left without answer: no type, type 3 without its request, an unknown
  // type, and the node-id notice (which changes the node uuid).
  for (const char* silent : {"push untyped s1", "push sync-bare s2", "push unknown s3"}) {
    EXPECT_EQ(provider_->Command(silent), "ok 1") << silent;
  }
  EXPECT_EQ(provider_->Command(std::string("push node s4 ") + kNodeToo), "ok 1");
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return NodeUuid() == kNodeToo; }));
  // The notice re-reports the raised instance to the provider.
  EXPECT_EQ(Reports(2).size(), 2u);

  EXPECT_EQ(provider_->Command("push sync c1 " + type + " " + kA), "ok 1");
  EXPECT_EQ(provider_->Command("push sync c2 " + type + " " + kB), "ok 1");
  // The low 16 bits name the type: 65536 + type is the same type.
  EXPECT_EQ(provider_->Command("push sync c3 " + std::to_string(65536 + kType) + " " + kA), "ok 1");
  EXPECT_EQ(provider_->Command(std::string("push sync c4 99 ") + kA), "ok 1");
  EXPECT_EQ(provider_->Command("push full c5"), "ok 1");
  ASSERT_TRUE(provider_->Wait("msg", 5));
  EXPECT_EQ(provider_->Records("msg"), (std::vector<std::string>{
                                           "msg 2 c1 " + kSource + " - 1 {\"name\": \"a\"}",
                                           "msg 2 c2 " + kSource + " - 0 ",
                                           "msg 2 c3 " + kSource + " - 1 {\"name\": \"a\"}",
                                           "msg 2 c4 " + kSource + " - 0 ",
                                           "msg 1 c5 " + kSource + " 1 - ",
                                       }));
}

TEST_F(AlarmsProviderTest, HostDataFailureAndEndedSubscriptionRetried) {
  SmartNic();
  StartProvider();
  ASSERT_EQ(provider_->Command("hostdata fail"), "ok");
  StartSource();
  ASSERT_TRUE(provider_->Wait("hostdata", 1));
  // Made before any DPU id is known: kept, and sent with the DPU id once
  // the host data came.
  Sample(kA, true, R"({"dpu_id": ""})");
  auto* reporter = dynamic_cast<ProviderReporter*>(api_.source()->reporters().provider.get());
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return reporter->communicator().undelivered_count() == 1; }));
  ASSERT_EQ(provider_->Command("hostdata ok"), "ok");
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  EXPECT_GE(provider_->Records("hostdata").size(), 2u);
  const auto reports = Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(std::string("\"dpu_id\": \"") + kSn + "\""), std::string::npos) << reports[0];

  EXPECT_EQ(provider_->Command("end"), "ok 1");
  ASSERT_TRUE(provider_->Wait("subscribe", 2));
  // The new subscription serves requests.
  EXPECT_EQ(provider_->Command("push full c1"), "ok 1");
  EXPECT_TRUE(provider_->Wait("msg", 1));
}

TEST_F(AlarmsProviderTest, NodeIdNilOrAbsent) {
  SmartNic();
  StartProvider();
  ASSERT_EQ(provider_->Command("hostdata none"), "ok");
  StartSource();
  // No node id at all: asked again after the regain delay.
  ASSERT_TRUE(provider_->Wait("hostdata", 2));
  ASSERT_EQ(provider_->Command("hostdata nil"), "ok");
  // A nil node id: subscribed, the nil uuid not taken as the node's.
  ASSERT_TRUE(provider_->Wait("subscribe", 1));
  EXPECT_EQ(NodeUuid(), "");
  EXPECT_EQ(provider_->Command(std::string("push node s1 ") + kNode), "ok 1");
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return NodeUuid() == kNode; }));
  // A nil notice leaves it; the full sync after it is the barrier.
  EXPECT_EQ(provider_->Command("push node s2 00000000-0000-0000-0000-000000000000"), "ok 1");
  EXPECT_EQ(provider_->Command("push full c1"), "ok 1");
  ASSERT_TRUE(provider_->Wait("msg", 1));
  EXPECT_EQ(NodeUuid(), kNode);
}

TEST_F(AlarmsProviderTest, NodeWithoutSmartNicNeverConnects) {
  StartProvider();
  const std::string log = logging::testing::CaptureLog([&] {
    StartSource();
    Sample(kA, true);
    EXPECT_FALSE(Report(kB, true));  // dropped
    // Delivers every queued report before it returns.
    api_.Destroy();
  });
  EXPECT_NE(log.find("Source src has empty snic proxy uuid"), std::string::npos) << log;
  EXPECT_NE(log.find("snic can't send event reports due to missing sn uuid"), std::string::npos) << log;
  EXPECT_EQ(provider_->Command("connections"), "connections 0");
  EXPECT_EQ(provider_->Records("hostdata").size(), 0u);
}

// A loop that does not end the link in time: the destructor says so and
// returns, and the process goes on.
TEST_F(AlarmsProviderTest, ALinkWhoseLoopIsStuckIsLeftWithAnErrorNotAnAbort) {
  StartProvider();
  StartSource();
  AsioZynProvider loop("stuck");
  loop.RunAsync();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  loop.dispatcher().Post([released, &entered] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  AlarmsProviderCommunicator::Options options;
  options.endpoint = endpoint_;
  options.stop_deadline = std::chrono::milliseconds(50);
  auto link = std::make_unique<AlarmsProviderCommunicator>(*api_.source(), loop, "stuck-link", options);
  const std::string log = logging::testing::CaptureLog([&] { link.reset(); });
  EXPECT_NE(log.find("[~AlarmsProviderCommunicator] Exception: the event source's loop did not stop the provider link"),
            std::string::npos)
      << log;
  release.set_value();
  loop.StopAndWait();
}

}  // namespace
}  // namespace zyn::monitoring
