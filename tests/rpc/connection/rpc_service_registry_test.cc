/*
 * Checks a registry that maps full service names to service objects and full method names to
 * method descriptors, with fake services built from plain strings. Most tests register one or more
 * fakes, then look names up and compare the returned pointers with the fake's own, so a wrong or
 * stale entry shows as a pointer mismatch. Registration is expected to be all or nothing: after a
 * refusal, the tests look for leftovers of the refused service as well as for damage to the one
 * already served. Later tests cover removal by object identity, stream observers, lookups from
 * other threads during registration, and the text form of the options.
 */
#include "rpc/connection/rpc_service_registry.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/rpc_log.h"
#include "tests/logging/capture_log.h"

namespace zyn::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// What `fn` logs at the process level INFO.
template <class Fn>
std::string CaptureLog(Fn fn) {
  return ::zyn::logging::testing::CaptureLogAt(LibraryLogLevel::INFO, fn);
}

class NoopHandler : public MethodHandler {
 public:
  Status Invoke(const Parameters&) override { return Status(StatusCode::SUCCESS); }
};

// A service object with a given full name and unary methods "<name>/<m>"
// (or fully spelled method names when they contain a '/').
class FakeService : public ServiceBase {
 public:
  // Builds the chain that a descriptor needs: name text, then RpcMethod, then RpcServiceMethod.
  // Growing a deque at its end leaves existing elements where they are, so the pointers and
  // references taken in earlier turns of the loop stay valid.
  FakeService(const std::string& name, const std::vector<std::string>& methods) : name_(name) {
    for (const std::string& m : methods) {
      // For the service "a.Intruder", "Put" becomes "a.Intruder/Put", while "a.Owner/Get" is kept
      // as it is. That is how a test makes one service claim a method name of another.
      names_.push_back(m.find('/') == std::string::npos ? name + "/" + m : m);
      const std::string& full = names_.back();
      // The short name points into the same buffer as the full one, just past the first '/': for
      // "a.Svc/Shared" it is "Shared". The step above guarantees that there is a '/'.
      rpc_methods_.emplace_back("", "", "", full.c_str() + full.find('/') + 1, full.c_str(), RMT_SIMPLE,
                                CallSide::SERVER);
      descriptors_.push_back(std::make_unique<RpcServiceMethod>(rpc_methods_.back(), &handler_));
    }
    // The descriptor only borrows: it points into name_ and descriptors_, so it is valid no longer
    // than this object.
    descriptor_.full_name = name_.c_str();
    for (const auto& d : descriptors_) descriptor_.methods.push_back(d.get());
  }

  const ServiceDescriptor& service() const override { return descriptor_; }
  // Lets a test damage a descriptor that the constructor built correctly, so that one defect at a
  // time is under test.
  ServiceDescriptor& mutable_descriptor() { return descriptor_; }
  // The index follows the order of the constructor's method list. A bad index throws from at()
  // instead of reading past the end.
  const RpcServiceMethod* method(size_t i) const { return descriptors_.at(i).get(); }

 private:
  std::string name_;
  std::deque<std::string> names_;  // stable addresses for the RpcMethod texts
  std::deque<RpcMethod> rpc_methods_;
  std::vector<std::unique_ptr<RpcServiceMethod>> descriptors_;
  // One handler serves all methods of the service, since these tests compare descriptors and do
  // not invoke them.
  NoopHandler handler_;
  ServiceDescriptor descriptor_;
};

// Differs from the default options in priority and in window (4096 against 0), so a test can tell
// whether a later registration with default options has overwritten the stored ones.
RpcServiceOptions HighPriorityOptions() {
  RpcServiceOptions options;
  options.channel.priority = RPC_CHANNEL_PRIORITY_HIGH;
  options.channel.flow_control.max_rx_window = 4096;
  return options;
}

// A lookup that finds nothing is an ordinary answer: a null method, or an entry with a null
// service and default options. Callers must test entry.service before they use the entry.
TEST(RpcServiceRegistryTest, EmptyRegistryAnswersUnknown) {
  RpcServiceRegistry registry(7);
  EXPECT_EQ(registry.name(), "RpcServiceRegistry[7]");
  EXPECT_TRUE(registry.GetServiceNames().empty());
  EXPECT_EQ(registry.GetMethod("a.B/C"), nullptr);

  const RpcServiceRegistry::RpcServiceEntry entry = registry.GetServiceInfo("a.B");
  EXPECT_EQ(entry.service, nullptr);
  EXPECT_EQ(entry.options.channel.priority, RPC_CHANNEL_PRIORITY_NORMAL);
  EXPECT_EQ(entry.options.channel.flow_control.max_rx_window, 0u);
  EXPECT_FALSE(entry.options.channel.internal.has_value());
  EXPECT_EQ(entry.options.internal, nullptr);

  // With no services the line break comes right after the colon and space, which shows that the
  // list itself is empty.
  const std::string log = CaptureLog([&] { registry.LogServices(); });
  EXPECT_THAT(log, HasSubstr("Services registered: \n"));
}

TEST(RpcServiceRegistryTest, RegisteredServiceIsFoundByNameAndMethods) {
  RpcServiceRegistry registry(1);
  FakeService echo("quorix.zyn.test.EchoService", {"Echo", "Ping"});
  FakeService other("quorix.zyn.test.Other", {"Get"});

  // ASSERT_TRUE returns from the enclosing function on failure, which here is the lambda. It
  // therefore works only in a lambda that returns void, and the test body goes on after it.
  std::string log = CaptureLog([&] {
    ASSERT_TRUE(registry.RegisterService(&echo, HighPriorityOptions()).ok());
    ASSERT_TRUE(registry.RegisterService(&other, RpcServiceOptions()).ok());
  });
  EXPECT_THAT(log, HasSubstr("RpcServiceRegistry[1] Registering local service quorix.zyn.test.EchoService"));

  EXPECT_THAT(registry.GetServiceNames(), UnorderedElementsAre("quorix.zyn.test.EchoService", "quorix.zyn.test.Other"));
  const auto entry = registry.GetServiceInfo("quorix.zyn.test.EchoService");
  EXPECT_EQ(entry.service, &echo);
  EXPECT_EQ(entry.options.channel, HighPriorityOptions().channel);

  EXPECT_EQ(registry.GetMethod("quorix.zyn.test.EchoService/Echo"), echo.method(0));
  EXPECT_EQ(registry.GetMethod("quorix.zyn.test.EchoService/Ping"), echo.method(1));
  EXPECT_EQ(registry.GetMethod("quorix.zyn.test.Other/Get"), other.method(0));
  // Keys are full method names only.
  EXPECT_EQ(registry.GetMethod("Echo"), nullptr);
  // "Echo" exists, but under EchoService. The service part belongs to the key, so another
  // service's prefix must not find it.
  EXPECT_EQ(registry.GetMethod("quorix.zyn.test.Other/Echo"), nullptr);

  log = CaptureLog([&] { registry.LogServices(); });
  // Every name is followed by ", "; the order is the map's.
  EXPECT_THAT(log, HasSubstr("Services registered: "));
  EXPECT_THAT(log, HasSubstr("quorix.zyn.test.EchoService, "));
  EXPECT_THAT(log, HasSubstr("quorix.zyn.test.Other, "));
}

// A second object under a served name must not take over any of the first
// one's methods: the registration is refused whole.
TEST(RpcServiceRegistryTest, DuplicateServiceNameIsRefusedWhole) {
  RpcServiceRegistry registry(2);
  FakeService first("a.Svc", {"Shared", "OnlyFirst"});
  FakeService second("a.Svc", {"Shared", "OnlySecond"});
  // The first object gets the high-priority options and the second is offered with defaults, so
  // both the object and the options reveal an overwrite.
  ASSERT_TRUE(registry.RegisterService(&first, HighPriorityOptions()).ok());

  // Declared outside because CaptureLog returns the log text; the lambda passes the status out by
  // reference.
  Status status;
  const std::string log = CaptureLog([&] { status = registry.RegisterService(&second, RpcServiceOptions()); });
  EXPECT_EQ(status.code, static_cast<int32_t>(StatusCode::ALREADY_EXISTS));
  EXPECT_THAT(status.message, HasSubstr("a.Svc"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"RPC502\""));
  EXPECT_THAT(log, HasSubstr("Can't register local service a.Svc: already registered"));

  const auto entry = registry.GetServiceInfo("a.Svc");
  EXPECT_EQ(entry.service, &first);
  EXPECT_EQ(entry.options.channel, HighPriorityOptions().channel);
  EXPECT_EQ(registry.GetMethod("a.Svc/Shared"), first.method(0));
  EXPECT_EQ(registry.GetMethod("a.Svc/OnlyFirst"), first.method(1));
  // "OnlySecond" collides with nothing, so adding methods one by one would have left it behind.
  // Its absence shows that the refusal covered the whole service.
  EXPECT_EQ(registry.GetMethod("a.Svc/OnlySecond"), nullptr);
  EXPECT_THAT(registry.GetServiceNames(), UnorderedElementsAre("a.Svc"));

  // The same object twice is refused too, and changes nothing.
  EXPECT_EQ(registry.RegisterService(&first, RpcServiceOptions()).code,
            static_cast<int32_t>(StatusCode::ALREADY_EXISTS));
  EXPECT_EQ(registry.GetServiceInfo("a.Svc").options.channel, HighPriorityOptions().channel);
}

TEST(RpcServiceRegistryTest, MethodNameServedByAnotherServiceIsRefusedWhole) {
  RpcServiceRegistry registry(3);
  FakeService owner("a.Owner", {"Get"});
  // The free name "Put" stands before the taken one. An implementation that inserted while
  // checking would already have stored "a.Intruder/Put" when it met the conflict.
  FakeService intruder("a.Intruder", {"Put", "a.Owner/Get"});
  ASSERT_TRUE(registry.RegisterService(&owner, RpcServiceOptions()).ok());

  const Status status = registry.RegisterService(&intruder, RpcServiceOptions());
  EXPECT_EQ(status.code, static_cast<int32_t>(StatusCode::ALREADY_EXISTS));
  EXPECT_THAT(status.message, HasSubstr("a.Owner/Get"));
  EXPECT_EQ(registry.GetServiceInfo("a.Intruder").service, nullptr);
  EXPECT_EQ(registry.GetMethod("a.Intruder/Put"), nullptr);
  EXPECT_EQ(registry.GetMethod("a.Owner/Get"), owner.method(0));
}

TEST(RpcServiceRegistryTest, MalformedServicesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(FakeService&)> spoil;
    // An int, not the enum, so that the table can hold values outside the valid priorities, such
    // as -1 and 3.
    int priority = RPC_CHANNEL_PRIORITY_NORMAL;
    const char* message = "";  // a part of the status message
  };
  // Leaves the descriptor intact, so that the priority is the only reason for a refusal.
  const auto keep = [](FakeService&) {};
  const std::vector<Case> cases = {
      {"null name", [](FakeService& s) { s.mutable_descriptor().full_name = nullptr; }},
      {"empty name", [](FakeService& s) { s.mutable_descriptor().full_name = ""; }},
      {"null method", [](FakeService& s) { s.mutable_descriptor().methods.push_back(nullptr); }},
      {"method listed twice",
       [](FakeService& s) { s.mutable_descriptor().methods.push_back(s.mutable_descriptor().methods[0]); }},
      {"negative channel priority", keep, -1, "service a.Bad: invalid channel priority -1"},
      {"channel priority above high", keep, 3, "service a.Bad: invalid channel priority 3"},
  };
  // Each case gets its own registry and service, so one spoiled descriptor cannot influence the
  // next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcServiceRegistry registry(4);
    FakeService service("a.Bad", {"M"});
    c.spoil(service);
    RpcServiceOptions options;
    options.channel.priority = static_cast<RpcChannelPriority>(c.priority);
    const Status status = registry.RegisterService(&service, options);
    EXPECT_EQ(status.code, static_cast<int32_t>(StatusCode::INVALID_ARGUMENT));
    // The default message "" is found at position 0 of any string, so this line checks only the
    // cases that name a text.
    EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
    EXPECT_TRUE(registry.GetServiceNames().empty());
    EXPECT_EQ(registry.GetMethod("a.Bad/M"), nullptr);
  }
  // A null service has no descriptor to spoil, so it cannot be a row of the table.
  RpcServiceRegistry registry(4);
  EXPECT_EQ(registry.RegisterService(nullptr, RpcServiceOptions()).code,
            static_cast<int32_t>(StatusCode::INVALID_ARGUMENT));
}

TEST(RpcServiceRegistryTest, UnregisterRemovesOnlyTheRegisteredObjectsNames) {
  RpcServiceRegistry registry(5);
  FakeService served("a.Svc", {"A", "B"});
  FakeService refused("a.Svc", {"A"});
  ASSERT_TRUE(registry.RegisterService(&served, RpcServiceOptions()).ok());
  ASSERT_FALSE(registry.RegisterService(&refused, RpcServiceOptions()).ok());

  // The refused object does not own the name and takes nothing away.
  EXPECT_EQ(registry.UnregisterService(&refused).code, static_cast<int32_t>(StatusCode::NOT_FOUND));
  EXPECT_EQ(registry.GetServiceInfo("a.Svc").service, &served);
  EXPECT_EQ(registry.GetMethod("a.Svc/A"), served.method(0));

  // Removing the service must also remove both of its method names, or lookups would return
  // descriptors of an object that its owner may since have destroyed.
  EXPECT_TRUE(registry.UnregisterService(&served).ok());
  EXPECT_TRUE(registry.GetServiceNames().empty());
  EXPECT_EQ(registry.GetMethod("a.Svc/A"), nullptr);
  EXPECT_EQ(registry.GetMethod("a.Svc/B"), nullptr);
  EXPECT_EQ(registry.UnregisterService(&served).code, static_cast<int32_t>(StatusCode::NOT_FOUND));

  // Once free, the name may be served by the other object.
  ASSERT_TRUE(registry.RegisterService(&refused, RpcServiceOptions()).ok());
  EXPECT_EQ(registry.GetMethod("a.Svc/A"), refused.method(0));
}

TEST(RpcServiceRegistryTest, ObserversAreReplacedClearedAndHandedOutAsCopies) {
  RpcServiceRegistry registry(6);
  EXPECT_FALSE(registry.GetOnStreamOpen());
  EXPECT_FALSE(registry.GetOnStreamClose());

  std::vector<std::string> seen;
  registry.SetOnStreamOpen([&](const RpcStreamInfo& info) { seen.push_back("first " + info.service); });
  // Taken before the replacement below, so it must go on calling the first observer whatever the
  // registry holds later.
  const ServiceRegistry::OnStreamOpen old_copy = registry.GetOnStreamOpen();
  registry.SetOnStreamOpen([&](const RpcStreamInfo& info) { seen.push_back("second " + info.service); });
  registry.SetOnStreamClose([&](const RpcStreamInfo& info, CloseReason reason) {
    seen.push_back(std::string("close ") + info.service + " " + CloseReasonToCStr(reason));
  });

  RpcStreamInfo info;
  info.service = "a.Svc";
  // The registry now yields the second observer and the old copy still runs the first, hence
  // "second" before "first" in the expected list.
  registry.GetOnStreamOpen()(info);
  old_copy(info);
  registry.GetOnStreamClose()(info, CloseReason::CLOSED_BY_REMOTE);
  EXPECT_EQ(seen, (std::vector<std::string>{"second a.Svc", "first a.Svc", "close a.Svc closed by remote"}));

  // An empty function object and a plain nullptr must both clear an observer; one setter is tried
  // with each.
  registry.SetOnStreamOpen(ServiceRegistry::OnStreamOpen());
  registry.SetOnStreamClose(nullptr);
  EXPECT_FALSE(registry.GetOnStreamOpen());
  EXPECT_FALSE(registry.GetOnStreamClose());
}

// Connections look services up on their loops while a builder registers on
// another thread: every answer is either absent or the registered object.
TEST(RpcServiceRegistryTest, LookupsRaceWithRegistration) {
  RpcServiceRegistry registry(8);
  FakeService service("a.Svc", {"M"});
  // Keeps the 4000 INFO lines of the loop out of the system log.
  const int was_level = library_log_level.exchange(LibraryLogLevel::WARNING);
  std::atomic<bool> stop{false};
  // Shared by the readers and the registering thread. They only count here, and the single
  // expectation runs after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The two lookups are separate calls, and the service may come or go between them. Each
        // result is therefore judged alone; one being null while the other is set is no error.
        const RpcServiceMethod* m = registry.GetMethod("a.Svc/M");
        const ServiceBase* s = registry.GetServiceInfo("a.Svc").service;
        if ((m != nullptr && m != service.method(0)) || (s != nullptr && s != &service)) ++wrong;
        for (const std::string& name : registry.GetServiceNames()) {
          if (name != "a.Svc") ++wrong;
        }
      }
    });
  }
  // Each turn leaves the registry empty again, so the next registration cannot meet its own
  // earlier entry. The loop ends early once anything has gone wrong.
  for (int i = 0; i < 2000 && wrong.load() == 0; ++i) {
    if (!registry.RegisterService(&service, RpcServiceOptions()).ok()) ++wrong;
    if (!registry.UnregisterService(&service).ok()) ++wrong;
  }
  // Must come before the joins, because the readers loop until they see it. They use this
  // function's locals by reference, so they have to be joined before it returns.
  stop = true;
  for (std::thread& t : readers) t.join();
  library_log_level = was_level;
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RpcServiceOptionsTest, ToString) {
  RpcServiceOptions options;
  EXPECT_EQ(options.to_string(), "{channel:" + options.channel.to_string() + "}");
  const RpcServiceOptions::Internal internal;
  // The options hold only a pointer, so `internal` must outlive its use here. A non-null pointer
  // is what adds the " internal:{}" part.
  options.internal = &internal;
  EXPECT_EQ(options.to_string(), "{channel:" + options.channel.to_string() + " internal:{}}");
}

}  // namespace
}  // namespace zyn::rpc
