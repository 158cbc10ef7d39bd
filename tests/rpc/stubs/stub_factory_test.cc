#include "rpc/stubs/stub_factory.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "rpc/connection/rpc_channel_factory.h"
#include "tests/rpc/stubs/stub_harness.h"

namespace zyn::rpc::testing {
namespace {

using Creator = StubFactory::StubCreator<Echo::Stub>;

std::string CreatorName(const std::string& endpoint, const std::string& client) {
  return "RpcStubCreator[Echo, " + endpoint + ", " + client + "]";
}

// A policy that allows `retries` retries after the first attempt.
zyn::RetryPolicy Retries(uint32_t retries, int64_t delay_ms = 1) {
  return zyn::RetryPolicy(delay_ms, delay_ms, 1.0, retries);
}

// CreateSync of `creator` on a thread of its own; the caller keeps the
// creator and joins through the future.
class SyncCreation {
 public:
  explicit SyncCreation(std::shared_ptr<Creator> creator) : creator_(std::move(creator)) {
    Creator* raw = creator_.get();
    thread_ = std::thread([raw, this] { result_.set_value(raw->CreateSync()); });
    future_ = result_.get_future();
  }
  ~SyncCreation() {
    if (thread_.joinable()) thread_.join();
  }
  // The creation's answer; nullopt inside when it failed. Throws when it
  // does not end in time.
  std::optional<Echo::Stub> Get() {
    if (future_.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("CreateSync did not end");
    thread_.join();
    return future_.get();
  }
  void DropCreator() { creator_.reset(); }

 private:
  std::shared_ptr<Creator> creator_;
  std::promise<std::optional<Echo::Stub>> result_;
  std::future<std::optional<Echo::Stub>> future_;
  std::thread thread_;
};

class StubFactoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Node> MakeNode(const std::string& name, bool serve_echo = false,
                                 std::vector<std::string> endpoint_ids = {}) {
    Node::Options options;
    options.name = name;
    options.serve_echo = serve_echo;
    options.endpoint_ids = std::move(endpoint_ids);
    return std::make_unique<Node>(options);
  }

  std::shared_ptr<Creator> NewCreator(Node& node, const std::string& client, const std::string& endpoint,
                                      const zyn::RetryPolicy& policy, int64_t timeout_ms,
                                      const ClientContext& context = ClientContext()) {
    return std::make_shared<Creator>(client, endpoint, context, policy, timeout_ms, node.stubs(),
                                     StubFactory::DefaultChannelOptions(), node.stubs().timers());
  }

  // Destroyed in reverse: the nodes before the log capture.
  LogWatch log_;
  TempDir dir_;
  std::unique_ptr<Node> client_;
  std::unique_ptr<Node> peer_;
};

TEST_F(StubFactoryTest, CreatesWorkingStubForNetworkEndpoint) {
  peer_ = MakeNode("peer", /*serve_echo=*/true);
  client_ = MakeNode("client");
  const std::string endpoint = peer_->Listen("tcp://127.0.0.1:0").uri();
  ClientContext context;
  context.set_client_id("ctx-id");

  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::string client = sync ? "direct-sync" : "direct-async";
    const std::string name = CreatorName(endpoint, client);
    std::optional<Echo::Stub> stub;
    ResultRecorder results(client_->loop().dispatcher());
    if (sync) {
      stub = NewCreator(*client_, client, endpoint, Retries(0), 10000, context)->CreateSync();
    } else {
      LoopBlocker blocker(client_->loop());
      client_->stubs().CreateStub<Echo::Stub>(client, endpoint, context, Retries(0), 10000, results.Callback());
      results.MarkReturned();
      blocker.Release();
      ASSERT_TRUE(results.WaitFor(1));
      const ResultRecorder::Result result = results.at(0);
      EXPECT_EQ(result.status, CREATED);
      EXPECT_TRUE(result.on_loop);
      EXPECT_TRUE(result.after_return);
      stub = result.stub;
    }
    ASSERT_TRUE(stub.has_value());
    EXPECT_EQ(stub->client_name(), client);
    EXPECT_EQ(stub->endpoint(), endpoint);
    EXPECT_EQ(stub->context().client_id(), "ctx-id");
    EXPECT_EQ(stub->service_name(), "quorix.zyn.test.Echo");
    EXPECT_EQ(Say(*stub, "hello " + client), "hello " + client);
    // The request carries no status: its payload alone ends the client's
    // side at the server, which finds no second request to end it again.
    EXPECT_EQ(log_.Count("Already in"), 0u);
    EXPECT_EQ(log_.Count(name + " Scheduling stub creation timeout of 10000 ms"), 1u);
    EXPECT_EQ(log_.Count(name + " Successfully created stub"), 1u);
    EXPECT_EQ(log_.Count(name + " Requesting new channel"), 1u);
    results.Clear();
  }
}

// Two creations towards one endpoint at once: the second finds the
// connection still being opened, waits for that attempt and shares the
// connection, with no failed attempt and no retry.
TEST_F(StubFactoryTest, ConcurrentCreationsShareTheConnection) {
  peer_ = MakeNode("peer", /*serve_echo=*/true);
  client_ = MakeNode("client");
  const std::string endpoint = peer_->Listen("tcp://127.0.0.1:0").uri();
  ResultRecorder first(client_->loop().dispatcher());
  ResultRecorder second(client_->loop().dispatcher());
  {
    // Both requests are made before the loop can complete the first connect.
    LoopBlocker blocker(client_->loop());
    client_->stubs().CreateStub<Echo::Stub>("first", endpoint, ClientContext(), Retries(3, 10), 10000,
                                            first.Callback());
    client_->stubs().CreateStub<Echo::Stub>("second", endpoint, ClientContext(), Retries(3, 10), 10000,
                                            second.Callback());
  }
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  ASSERT_EQ(first.at(0).status, CREATED);
  ASSERT_EQ(second.at(0).status, CREATED);
  EXPECT_EQ(log_.Count(CreatorName(endpoint, "second") + " Got channel callback with status 114-"), 0u);
  EXPECT_EQ(log_.Count(CreatorName(endpoint, "second") + " Scheduling channel request in 10 ms"), 0u);
  EXPECT_EQ(log_.Count(CreatorName(endpoint, "second") + " Requesting new channel"), 1u);
  EXPECT_EQ(log_.Count(CreatorName(endpoint, "first") + " Requesting new channel"), 1u);
  EXPECT_EQ(Say(*first.at(0).stub, "one"), "one");
  EXPECT_EQ(Say(*second.at(0).stub, "two"), "two");
  size_t connections = 0;
  client_->RunSync([&] { connections = client_->rpc().transport().EnumerateConnections({}); });
  EXPECT_EQ(connections, 1u);
  first.Clear();
  second.Clear();
}

// The name is announced by a peer that connects only after the creation has
// asked for it; without a deadline the creation waits for it.
TEST_F(StubFactoryTest, CreatesStubForNameAnnouncedLater) {
  struct Case {
    const char* endpoint;
    bool sync;
    int64_t timeout_ms;
  } cases[] = {
      {"zyn://late-peer", false, -1},
      {"service://quorix.zyn.test.Echo", false, 0},
      {"zyn://late-peer", true, 0},
      {"service://quorix.zyn.test.Echo", true, -1},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + (c.sync ? " sync" : " async"));
    client_ = MakeNode("client");
    const zyn::net::Endpoint listening = client_->Listen("tcp://127.0.0.1:0");
    const std::string client = "late-" + std::to_string(row++);
    const std::string name = CreatorName(c.endpoint, client);
    ResultRecorder results(client_->loop().dispatcher());
    std::shared_ptr<Creator> creator;
    std::unique_ptr<SyncCreation> sync;
    if (c.sync) {
      creator = NewCreator(*client_, client, c.endpoint, Retries(0), c.timeout_ms);
      LogWatch::Trace trace;
      sync = std::make_unique<SyncCreation>(creator);
      // Logged once the name has been asked for.
      ASSERT_TRUE(log_.WaitFor(name + " Waiting on condition variable"));
    } else {
      // The name is asked for before CreateStub returns.
      client_->stubs().CreateStub<Echo::Stub>(client, c.endpoint, ClientContext(), Retries(0), c.timeout_ms,
                                              results.Callback());
    }
    EXPECT_EQ(log_.Count(name + " Stub creation timeout is infinite"), 1u);

    peer_ = MakeNode("peer", /*serve_echo=*/true, {"late-peer"});
    peer_->Connect(listening);

    std::optional<Echo::Stub> stub;
    if (c.sync) {
      stub = sync->Get();
    } else {
      ASSERT_TRUE(results.WaitFor(1));
      EXPECT_EQ(results.at(0).status, CREATED);
      stub = results.at(0).stub;
    }
    ASSERT_TRUE(stub.has_value());
    EXPECT_EQ(Say(*stub, "late"), "late");
    stub.reset();
    results.Clear();
    sync.reset();
    creator.reset();
    peer_.reset();
    client_.reset();
  }
}

// A context naming a connection binds the stub to it: two peers announce
// one name, and each bound creation lands on the connection it names (the
// unbound one on the newest); a connection that is gone or does not
// announce the name creates no stub, whatever else answers for the name.
TEST_F(StubFactoryTest, AStubBoundToAConnectionUsesThatConnectionOnly) {
  client_ = MakeNode("client");
  auto first = MakeNode("first", /*serve_echo=*/true, {"named"});
  peer_ = MakeNode("second", /*serve_echo=*/true, {"named"});
  const auto first_connection = client_->Connect(first->Listen("tcp://127.0.0.1:0"));
  const auto second_connection = client_->Connect(peer_->Listen("tcp://127.0.0.1:0"));
  const uint32_t first_id = first_connection->id();
  const uint32_t second_id = second_connection->id();

  auto create = [&](uint32_t bound, const std::string& endpoint) {
    ClientContext context;
    context.set_connection_id(bound);
    ResultRecorder results(client_->loop().dispatcher());
    client_->stubs().CreateStub<Echo::Stub>("bound", endpoint, context, Retries(0), 10000, results.Callback());
    if (!results.WaitFor(1)) throw std::runtime_error("no stub result");
    return results.at(0).stub;
  };
  struct Case {
    uint32_t bound;
    std::string endpoint;
    size_t first_streams;  // streams on the peers after the call; 0, 0: no stub
    size_t second_streams;
  };
  const Case cases[] = {
      {first_id, "zyn://named", 1, 0}, {second_id, "zyn://named", 0, 1},
      {0, "zyn://named", 0, 1},        {first_id, "service://quorix.zyn.test.Echo", 1, 0},
      {first_id, "zyn://other", 0, 0}, {4242, "zyn://named", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bound) + " " + c.endpoint);
    std::optional<Echo::Stub> stub = create(c.bound, c.endpoint);
    const bool created = c.first_streams + c.second_streams > 0;
    ASSERT_EQ(stub.has_value(), created);
    if (!created) continue;
    EXPECT_EQ(Say(*stub, "bound"), "bound");
    EXPECT_EQ(first->StreamCount(), c.first_streams);
    EXPECT_EQ(peer_->StreamCount(), c.second_streams);
    stub.reset();
    ASSERT_TRUE(first->WaitUntil([&] { return first->rpc().transport().EnumerateStreams({}) == 0; }));
    ASSERT_TRUE(peer_->WaitUntil([&] { return peer_->rpc().transport().EnumerateStreams({}) == 0; }));
  }

  // The bound connection goes: no stub, though the other peer announces
  // the name still.
  first.reset();
  ASSERT_TRUE(client_->WaitUntil([&] { return client_->rpc().transport().EnumerateConnections({}) == 1; }));
  EXPECT_FALSE(create(first_id, "zyn://named").has_value());
  EXPECT_TRUE(create(second_id, "zyn://named").has_value());
}

// A TCP port bound but not listening: connects to it are refused, and no
// one else can take it while the socket is open.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    uri_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  const std::string& uri() const { return uri_; }

 private:
  int fd_;
  std::string uri_;
};

// Endpoints where no connection can be made: a refused TCP port, a unix
// socket path nobody serves. Every attempt fails; the retry policy ends the
// creation.
TEST_F(StubFactoryTest, GivesUpWhenTheRetryPolicyIsSpent) {
  client_ = MakeNode("client");
  RefusingPort refusing;
  const std::string nobody = dir_.Uri("nobody.sock");

  int row = 0;
  for (const std::string& endpoint : {refusing.uri(), nobody}) {
    for (const bool sync : {false, true}) {
      SCOPED_TRACE(endpoint + (sync ? " sync" : " async"));
      const std::string client = "refused-" + std::to_string(row++);
      const std::string name = CreatorName(endpoint, client);
      if (sync) {
        EXPECT_FALSE(NewCreator(*client_, client, endpoint, Retries(2), 20000)->CreateSync().has_value());
        EXPECT_EQ(log_.Count(name + " Failed to create stub in time"), 0u);
      } else {
        ResultRecorder results(client_->loop().dispatcher());
        client_->stubs().CreateStub<Echo::Stub>(client, endpoint, ClientContext(), Retries(2), 20000,
                                                results.Callback());
        ASSERT_TRUE(results.WaitFor(1));
        EXPECT_EQ(results.at(0).status, NOT_CREATED);
        EXPECT_FALSE(results.at(0).stub.has_value());
        EXPECT_EQ(log_.Count(name + " Failed to create stub in time"), 1u);
      }
      EXPECT_EQ(log_.Count(name + " Requesting new channel"), 3u);
      EXPECT_EQ(log_.Count(name + " Scheduling channel request in 1 ms"), 2u);
      EXPECT_EQ(log_.Count(name + " Maximum number of attempts reached"), 1u);
      EXPECT_EQ(log_.Count(name + " Successfully created stub"), 0u);
    }
  }
}

// A peer that does not serve the service never acknowledges the stream:
// only the deadline ends the creation.
TEST_F(StubFactoryTest, DeadlineBoundsAPeerWithoutTheService) {
  peer_ = MakeNode("peer", /*serve_echo=*/false);
  client_ = MakeNode("client");
  const std::string endpoint = peer_->Listen("tcp://127.0.0.1:0").uri();
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::string client = sync ? "unserved-sync" : "unserved-async";
    const std::string name = CreatorName(endpoint, client);
    if (sync) {
      EXPECT_FALSE(NewCreator(*client_, client, endpoint, Retries(3), 300)->CreateSync().has_value());
    } else {
      ResultRecorder results(client_->loop().dispatcher());
      client_->stubs().CreateStub<Echo::Stub>(client, endpoint, ClientContext(), Retries(3), 300, results.Callback());
      ASSERT_TRUE(results.WaitFor(1));
      EXPECT_EQ(results.at(0).status, NOT_CREATED);
    }
    EXPECT_EQ(log_.Count(name + " Timeout reached (300 ms)"), 1u);
    EXPECT_EQ(log_.Count(name + " Failed to create stub in time"), 1u);
    EXPECT_EQ(log_.Count(name + " Requesting new channel"), 1u);
  }
}

// Failed attempts are retried after the policy's growing delays until the
// peer listens.
TEST_F(StubFactoryTest, RetriesUntilThePeerListens) {
  client_ = MakeNode("client");
  int row = 0;
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::string endpoint = dir_.Uri("later-" + std::to_string(row) + ".sock");
    const std::string client = "retry-" + std::to_string(row++);
    const std::string name = CreatorName(endpoint, client);
    const zyn::RetryPolicy policy(20, 80, 2.0, zyn::RetryPolicy::kUnlimited);
    ResultRecorder results(client_->loop().dispatcher());
    std::unique_ptr<SyncCreation> creation;
    if (sync) {
      creation = std::make_unique<SyncCreation>(NewCreator(*client_, client, endpoint, policy, 20000));
    } else {
      client_->stubs().CreateStub<Echo::Stub>(client, endpoint, ClientContext(), policy, 20000, results.Callback());
    }
    ASSERT_TRUE(log_.WaitFor(name + " Scheduling channel request in 40 ms"));
    peer_ = MakeNode("peer", /*serve_echo=*/true);
    peer_->Listen(endpoint);

    std::optional<Echo::Stub> stub;
    if (sync) {
      stub = creation->Get();
    } else {
      ASSERT_TRUE(results.WaitFor(1));
      EXPECT_EQ(results.at(0).status, CREATED);
      stub = results.at(0).stub;
    }
    ASSERT_TRUE(stub.has_value());
    EXPECT_TRUE(
        log_.InOrder(name + " Scheduling channel request in 20 ms", name + " Scheduling channel request in 40 ms"));
    EXPECT_EQ(log_.Count(name + " Successfully created stub"), 1u);
    EXPECT_EQ(Say(*stub, "retried"), "retried");
    stub.reset();
    results.Clear();
    creation.reset();
    peer_.reset();
  }
}

// The deadline passes while the name is still unknown: the creation fails
// at once, and its request for the name ends with it, in the resolver too.
// When the name appears afterwards no channel is opened for the creation
// and nothing more is delivered.
TEST_F(StubFactoryTest, DeadlinePassesBeforeTheNameAppears) {
  enum class Form { ASYNC, SYNC_KEEPING_CREATOR, SYNC_DROPPING_CREATOR };
  const Form forms[] = {Form::ASYNC, Form::SYNC_KEEPING_CREATOR, Form::SYNC_DROPPING_CREATOR};
  int row = 0;
  for (const Form form : forms) {
    SCOPED_TRACE(row);
    client_ = MakeNode("client");
    const zyn::net::Endpoint listening = client_->Listen("tcp://127.0.0.1:0");
    const std::string id = "absent-" + std::to_string(row);
    const std::string endpoint = "zyn://" + id;
    const std::string client = "deadline-" + std::to_string(row++);
    const std::string name = CreatorName(endpoint, client);
    ResultRecorder results(client_->loop().dispatcher());
    std::unique_ptr<SyncCreation> creation;

    if (form == Form::ASYNC) {
      client_->stubs().CreateStub<Echo::Stub>(client, endpoint, ClientContext(), Retries(0), 200, results.Callback());
      ASSERT_TRUE(results.WaitFor(1));
      EXPECT_EQ(results.at(0).status, NOT_CREATED);
      EXPECT_FALSE(results.at(0).stub.has_value());
      EXPECT_TRUE(results.at(0).on_loop);
    } else {
      creation = std::make_unique<SyncCreation>(NewCreator(*client_, client, endpoint, Retries(0), 200));
      EXPECT_FALSE(creation->Get().has_value());
      if (form == Form::SYNC_DROPPING_CREATOR) creation->DropCreator();
    }
    EXPECT_EQ(log_.Count(name + " Scheduling stub creation timeout of 200 ms"), 1u);
    // The creation's deadline and the request's, which is what was left of
    // it, pass together: either ends the creation.
    EXPECT_GE(
        log_.Count(name + " Failed to create stub in time") + log_.Count(name + " Maximum number of attempts reached"),
        1u);
    // The request for the name went with the deadline it was given.
    ASSERT_TRUE(log_.WaitFor(" Request for '" + id + "' timed out - withdrawing it"));

    peer_ = MakeNode("peer", /*serve_echo=*/true, {id});
    peer_->Connect(listening);
    ASSERT_TRUE(client_->WaitUntil([&] { return client_->rpc().endpoint_resolver().TryGet(id).has_value(); }));
    // Anything an answer for the name could have started has run by now.
    client_->RunSync([] {});
    client_->RunSync([] {});
    size_t streams = 0;
    client_->rpc().transport().EnumerateStreams([&](const RpcStreamInfo&) { ++streams; });
    EXPECT_EQ(streams, 0u);
    EXPECT_EQ(results.size(), form == Form::ASYNC ? 1u : 0u);
    EXPECT_EQ(log_.Count(name + " Successfully created stub"), 0u);
    EXPECT_EQ(log_.Count(name + " Close Channel"), 0u);
    EXPECT_EQ(log_.Count(name + " Requesting new channel"), 1u);

    results.Clear();
    creation.reset();
    peer_.reset();
    client_.reset();
  }
}

// Failures that are known at once still reach the callback only through
// the dispatcher, after CreateStub has returned, whichever thread calls it.
TEST_F(StubFactoryTest, ImmediateFailuresAreNeverDeliveredInline) {
  struct Case {
    bool shut_down;
    bool on_loop;
    const char* endpoint;
    const char* line;
  } cases[] = {
      {true, false, "tcp://127.0.0.1:9", " Transport is shutdown. Not scheduling channel request."},
      {true, true, "zyn://anyone", " Transport is shutdown. Not scheduling channel request."},
      {false, false, "tcp://127.0.0.1", " Invalid endpoint: "},
      {false, true, "no endpoint at all", " Invalid endpoint: "},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row);
    client_ = MakeNode("client");
    if (c.shut_down) client_->rpc().Shutdown();
    const std::string client = "at-once-" + std::to_string(row++);
    const std::string name = CreatorName(c.endpoint, client);
    // Unlimited retries after a shut-down: the shut-down ends the creation
    // whatever the policy says.
    const zyn::RetryPolicy policy = c.shut_down ? zyn::RetryPolicy(1) : Retries(0);
    ResultRecorder results(client_->loop().dispatcher());
    auto create = [&] {
      client_->stubs().CreateStub<Echo::Stub>(client, c.endpoint, ClientContext(), policy, -1, results.Callback());
      results.MarkReturned();
    };
    if (c.on_loop) {
      client_->RunSync(create);
    } else {
      // The loop waits until CreateStub has returned: a result seen before
      // then was delivered inside the call.
      LoopBlocker blocker(client_->loop());
      create();
    }
    ASSERT_TRUE(results.WaitFor(1));
    const ResultRecorder::Result result = results.at(0);
    EXPECT_EQ(result.status, NOT_CREATED);
    EXPECT_FALSE(result.stub.has_value());
    EXPECT_TRUE(result.on_loop);
    EXPECT_TRUE(result.after_return);
    EXPECT_EQ(log_.Count(name + c.line), 1u);
    EXPECT_EQ(log_.Count(name + " Requesting new channel"), 1u);

    if (c.shut_down) {
      const std::string sync_client = client + "-sync";
      const std::string sync_name = CreatorName(c.endpoint, sync_client);
      EXPECT_FALSE(NewCreator(*client_, sync_client, c.endpoint, policy, -1)->CreateSync().has_value());
      EXPECT_EQ(log_.Count(sync_name + c.line), 1u);
      EXPECT_EQ(log_.Count(sync_name + " Failed to create stub in time"), 0u);
    }
    results.Clear();
    client_.reset();
  }
}

// A shared connection that runs local flow control accepts no stream with
// receive window 0, the only window the factory asks for.
TEST_F(StubFactoryTest, ConnectionWithLocalFlowControlRefusesTheChannel) {
  peer_ = MakeNode("peer", /*serve_echo=*/true);
  client_ = MakeNode("client");
  const zyn::net::Endpoint endpoint = peer_->Listen("tcp://127.0.0.1:0");
  RpcConnectionOptions flow_controlled;
  flow_controlled.flow_control.rx_window = 65536;
  std::shared_ptr<Connection> connection = client_->Connect(endpoint, flow_controlled);
  ASSERT_TRUE(connection->IsLocalFlowControlEnabled());

  const std::string name = CreatorName(endpoint.uri(), "flow");
  ResultRecorder results(client_->loop().dispatcher());
  client_->stubs().CreateStub<Echo::Stub>("flow", endpoint.uri(), ClientContext(), Retries(1), 10000,
                                          results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.at(0).status, NOT_CREATED);
  EXPECT_EQ(log_.Count(name + " Got channel callback with status 95-"), 2u);
  EXPECT_EQ(log_.Count("StreamFlowControl configuration coherence check failed (stream receive window 0)"), 2u);
  EXPECT_EQ(client_->StreamCount(), 0u);
  connection.reset();
}

// The channel factory of a provider whose service registry and channel
// scheduler are gone throws from NewClientChannel. Each attempt fails on the
// loop instead (operation canceled), the retry policy ends the creation and
// the loop runs on.
TEST_F(StubFactoryTest, ChannelFactoryOfAProviderGoingAwayFailsTheAttempts) {
  peer_ = MakeNode("peer", /*serve_echo=*/true);
  client_ = MakeNode("client");
  const std::string endpoint = peer_->Listen("tcp://127.0.0.1:0").uri();
  UuidGenerator uuids;
  RpcChannelFactory orphaned(std::weak_ptr<RpcServiceRegistry>(), std::weak_ptr<ChannelScheduler>(), uuids,
                             client_->loop().timers());
  StubFactory factory(client_->rpc().transport(), orphaned, client_->loop().dispatcher(), client_->loop().timers());

  const std::string name = CreatorName(endpoint, "orphaned");
  ResultRecorder results(client_->loop().dispatcher());
  factory.CreateStub<Echo::Stub>("orphaned", endpoint, ClientContext(), Retries(1), 10000, results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.at(0).status, NOT_CREATED);
  EXPECT_TRUE(results.at(0).on_loop);
  EXPECT_EQ(log_.Count(name + " Got channel callback with status 125-"), 2u);
  EXPECT_EQ(log_.Count("StubFactory: no channel for quorix.zyn.test.Echo at " + endpoint +
                       ", the channel factory's provider is going away"),
            2u);
  EXPECT_EQ(client_->StreamCount(), 0u);
  // The provider's own factory still makes stubs on the same loop.
  ResultRecorder after(client_->loop().dispatcher());
  client_->stubs().CreateStub<Echo::Stub>("after", endpoint, ClientContext(), Retries(0), 10000, after.Callback());
  ASSERT_TRUE(after.WaitFor(1));
  EXPECT_EQ(after.at(0).status, CREATED);
  after.Clear();
  results.Clear();
}

// give a channel: the creation ends at once, before any request.
TEST_F(StubFactoryTest, InvalidChannelPriorityCreatesNoStub) {
  peer_ = MakeNode("peer", /*serve_echo=*/true);
  client_ = MakeNode("client");
  const std::string endpoint = peer_->Listen("tcp://127.0.0.1:0").uri();
  for (const int priority : {-1, 3}) {
    SCOPED_TRACE(priority);
    const std::string client = "priority" + std::to_string(priority);
    const std::string name = CreatorName(endpoint, client);
    RpcChannelOptions options;
    options.priority = static_cast<RpcChannelPriority>(priority);
    auto creator = std::make_shared<Creator>(client, endpoint, ClientContext(), Retries(0), 10000, client_->stubs(),
                                             options, client_->stubs().timers());
    EXPECT_FALSE(creator->CreateSync().has_value());
    EXPECT_EQ(log_.Count(name +
                         " Invalid channel options, no stub created: INVALID_ARGUMENT: invalid channel "
                         "priority " +
                         std::to_string(priority) + ": must be 0 (low), 1 (normal) or 2 (high)"),
              1u);
    EXPECT_EQ(log_.Count(name + " Requesting new channel"), 0u);
  }
  EXPECT_EQ(client_->StreamCount(), 0u);
}

// CreateSync waits on a condition variable that a boost::thread can be
// interrupted in; the creator is then left unlocked and can be dropped.
TEST_F(StubFactoryTest, SyncCreationEndsWhenItsThreadIsInterrupted) {
  client_ = MakeNode("client");
  const std::string endpoint = "zyn://never-announced";
  const std::string name = CreatorName(endpoint, "interrupted");
  std::shared_ptr<Creator> creator = NewCreator(*client_, "interrupted", endpoint, Retries(0), -1);
  std::atomic<bool> interrupted{false};
  std::atomic<bool> returned{false};
  LogWatch::Trace trace;
  boost::thread thread([&] {
    try {
      creator->CreateSync();
      returned = true;
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(log_.WaitFor(name + " Waiting on condition variable"));
  thread.interrupt();
  ASSERT_TRUE(thread.try_join_for(boost::chrono::seconds(20)));
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(returned);
  creator.reset();
}

}  // namespace
}  // namespace zyn::rpc::testing
