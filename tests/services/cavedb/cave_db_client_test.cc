// CaveDbClient against the project's database server over real RPC (TCP on
// the loopback), each end on an event loop of its own: object and modify
// requests and echo, the connection callbacks, reconnection after the server
// drops its connections or goes away and comes back, failed, late and
// never-answered requests, giving up, and the external mutex.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/cavedb/cave_db_client.h"
#include "services/cavedb/server/cave_db_server.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/services/cavedb/cavedb_harness.h"

namespace zyn::cavedb::testing {
namespace {

using server::CaveDbServer;
using Method = server::CaveDbServiceImpl::Method;
using Fault = server::CaveDbServiceImpl::Fault;

// Each test first gets an endpoint into endpoint_, from StartServer or VacantEndpoint, and then
// builds a client that dials it. The client's callbacks run on the provider's loop and put their
// results into recorders; the test thread waits on a recorder before it reads it. Faults set on
// the server's service decide whether a request is refused, delayed or left hanging. A client has
// to be gone before the recorders and the mutex its callbacks use, which is why several tests
// reset it by hand.
int32_t Code(rpc::StatusCode code) { return static_cast<int32_t>(code); }

// Listed in the order of the three booleans in the client's constructor, so a test can write
// Flags{true, c.wait, false}.
struct Flags {
  // When false, no new attempt follows a dropped connection, and requests then fail with
  // UNAVAILABLE even if wait_for_connection is set.
  bool reconnect = true;
  // When false, a request made while the client is still connecting fails with UNAVAILABLE at
  // once.
  bool wait_for_connection = true;
  // When true, a loss calls the connection callbacks with false; otherwise a reconnecting client
  // shows it only as a further true.
  bool report_disconnect = false;
};

// The test body and the client's loop are different threads; results cross between them through
// the recorders.
class CaveDbClientTest : public ::testing::Test {
 protected:
  // Connecting and the callbacks need a running loop; without it the first wait for a connection
  // would run out.
  CaveDbClientTest() { provider_.RunAsync(); }

  // Port 0 lets the system pick a free port, so endpoint_ is taken from the started server and not
  // from the argument. Passing the uri of an earlier endpoint puts a new server on the same port,
  // and passing a store hands it the objects of an earlier one.
  CaveDbServer& StartServer(const std::string& endpoint = "tcp://127.0.0.1:0",
                            std::shared_ptr<server::ObjectStore> store = nullptr) {
    // The assignment destroys a previous server before Start is called on the new one, so the two
    // do not compete for a port.
    server_ = std::make_unique<CaveDbServer>(CaveDbServer::Options{endpoint, "cavedb-test-server", std::move(store)});
    std::string error;
    // Throws because gtest's ASSERT macros work only in functions returning void; gtest reports
    // the exception as a failed test.
    if (!server_->Start(&error)) throw std::runtime_error("server: " + error);
    endpoint_ = server_->endpoint();
    return *server_;
  }

  // A free loopback endpoint: one a server bound and gave up again.
  zyn::net::Endpoint VacantEndpoint() {
    StartServer();
    const zyn::net::Endpoint endpoint = endpoint_;
    // From here connection attempts to the endpoint fail until StartServer is called with its uri.
    server_.reset();
    return endpoint;
  }

  // Builds the client without connecting it; that takes StartAsync. It replaces client_, so a
  // reference from an earlier call is no longer valid.
  CaveDbClient& MakeClient(Flags flags = Flags(), CaveDbClient::Options options = FastOptions(),
                           boost::recursive_mutex* mutex = nullptr) {
    client_ = std::make_unique<CaveDbClient>("cavedb-test", endpoint_, provider_, mutex, flags.reconnect,
                                             flags.wait_for_connection, flags.report_disconnect, options);
    // Registered before the start, so connections_ holds the events from the first one on.
    client_->RegisterConnectionCallback(Into(connections_));
    return *client_;
  }

  // A started client, connected.
  CaveDbClient& Connected(Flags flags = Flags(), CaveDbClient::Options options = FastOptions()) {
    CaveDbClient& client = MakeClient(flags, options);
    client.StartAsync();
    // Recorded events are not cleared here: a test that connects a second client must clear
    // connections_ first, or an event of the earlier client satisfies this wait.
    if (!connections_.WaitFor(1) || !connections_.at(0)) throw std::runtime_error("the client did not connect");
    return client;
  }

  // Runs an empty task on the client's loop and waits for it: whatever the
  // loop had queued before has run.
  void SyncClientLoop() {
    // Shared with the posted task, so the promise still exists if the wait times out and this
    // function returns before the task runs.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    provider_.dispatcher().Post([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  }

  // Blocks the test thread until the answer is there. The answer arrives on the client's loop, so
  // a callback on that loop must not call this.
  ObjectsAnswer Get(const std::vector<uint32_t>& types, int64_t timeout_ms = 0) {
    return GetObjects(*client_, types, timeout_ms);
  }

  rpc::Status Change(std::vector<msg::ModifyMsg> changes) { return ModifyObjects(*client_, std::move(changes)); }

  // Destroyed in reverse: the client, its provider, then the server; the
  // recorders outlive the client whose callbacks fill them.
  std::unique_ptr<CaveDbServer> server_;
  // Keeps its value after the server is destroyed, so a client can be pointed at an endpoint that
  // nobody serves.
  zyn::net::Endpoint endpoint_;
  Recorder<bool> connections_;
  Recorder<ObjectsAnswer> objects_;
  Recorder<rpc::Status> modified_;
  Recorder<EchoAnswer> echoes_;
  zyn::AsioZynProvider provider_{"cavedb-client-test"};
  std::unique_ptr<CaveDbClient> client_;
};

// --- Requests -----------------------------------------------------------------

TEST_F(CaveDbClientTest, ModifyAndObjectRequestsRoundTrip) {
  StartServer();
  Connected();
  // Two batches in one modify call: the puts of type 108 add, the put of
  // type 231 with the replace flag keeps one object.
  client_->Modify({Request({Put(kCcpSession, "s1"), Put(kCrlCache, "cache v1", true)}),
                   Request({Put(kCcpSession, "s2"), Put(kCrlCache, "cache v2", true)})},
                  Into(modified_));
  ASSERT_TRUE(modified_.WaitFor(1));
  EXPECT_TRUE(modified_.at(0).ok()) << modified_.at(0).ToString();

  ObjectsAnswer answer = Get({kCrlCache, kCcpSession});
  ASSERT_TRUE(answer.status.ok()) << answer.status.ToString();
  // Four puts leave three objects: the second cache put replaces the first, while both session
  // puts stay. They come back in the order the types were asked for, the cache first, and within
  // the session type in the order they were put.
  ASSERT_EQ(answer.objects.size(), 3u);
  EXPECT_EQ(answer.objects[0].type(), kCrlCache);
  EXPECT_EQ(answer.objects[0].data(), "cache v2");
  EXPECT_EQ(answer.objects[1].data(), "s1");
  EXPECT_EQ(answer.objects[2].data(), "s2");

  ASSERT_TRUE(Change({Flush({kCcpSession})}).ok());
  answer = Get({kCcpSession});
  EXPECT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.objects.empty());
  EXPECT_EQ(server_->store().Objects(kCrlCache).size(), 1u) << "the flush reached another type";
}

TEST_F(CaveDbClientTest, PatchChangesTheMatchingSessionRecord) {
  StartServer();
  Connected();
  // No session has been put yet: flushing a type without objects must still succeed.
  ASSERT_TRUE(Change({Flush({kCcpSession})}).ok());
  ASSERT_TRUE(Change({Put(kCcpSession, Session(1, 0x0a000001, "one.example").SerializeAsString())}).ok());
  ASSERT_TRUE(Change({Put(kCcpSession, Session(2, 0x0a000002, "two.example").SerializeAsString())}).ok());
  // Only the first argument, 2, ties the patch to the stored record, since the address and name
  // differ from it. Port 9999 and state 7 are sent as well, but the mask leaves them out, so 1235
  // and 1 from the earlier put must remain.
  ASSERT_TRUE(Change({Patch(Session(2, 0xc0a80002, "moved.example", 9999, 7), Mask{true, false, true})}).ok());

  const ObjectsAnswer answer = Get({kCcpSession});
  ASSERT_TRUE(answer.status.ok());
  ASSERT_EQ(answer.objects.size(), 2u);
  const msg::CcpSessionMsg one = ParseSession(answer.objects[0]);
  const msg::CcpSessionMsg two = ParseSession(answer.objects[1]);
  EXPECT_EQ(one.fqdn(), "one.example");
  EXPECT_EQ(one.address().ipv4(), 0x0a000001u);
  EXPECT_EQ(two.fqdn(), "moved.example");
  EXPECT_EQ(two.address().ipv4(), 0xc0a80002u);
  EXPECT_EQ(two.port(), 1235u) << "the port is not in the mask";
  EXPECT_EQ(two.session_state(), 1u) << "the state is not in the mask";
}

TEST_F(CaveDbClientTest, EchoIsRefusedUntilConnected) {
  StartServer();
  CaveDbClient& client = MakeClient();
  // Echo does not wait for the connection, although this client is built with wait_for_connection.
  // The refusal is the return value alone; the callback must not run later either.
  EXPECT_FALSE(client.Echo("early", Into(echoes_)));
  client.StartAsync();
  ASSERT_TRUE(connections_.WaitFor(1));
  EXPECT_TRUE(client.IsConnected());
  ASSERT_TRUE(client.Echo("ping", Into(echoes_)));
  ASSERT_TRUE(echoes_.WaitFor(1));
  EXPECT_TRUE(echoes_.at(0).status.ok()) << echoes_.at(0).status.ToString();
  EXPECT_EQ(echoes_.at(0).reply, "ping");
  // Gives a wrongly kept callback of the first echo the chance to run before the count is taken.
  SyncClientLoop();
  EXPECT_EQ(echoes_.size(), 1u) << "the refused echo was answered";
}

TEST_F(CaveDbClientTest, FailuresReachTheCallerAsStatus) {
  StartServer();
  Connected();
  ASSERT_TRUE(Change({Put(kCrlCache, "kept")}).ok());
  struct Case {
    Method method;
    rpc::StatusCode code;
  };
  // A different code for each method shows that the caller gets the code the server sent and not
  // one general failure.
  for (const Case& c :
       {Case{Method::GET_OBJECTS, rpc::StatusCode::UNAVAILABLE}, Case{Method::MODIFY, rpc::StatusCode::INTERNAL},
        Case{Method::ECHO, rpc::StatusCode::ABORTED}}) {
    SCOPED_TRACE(server::CaveDbServiceImpl::MethodToCStr(c.method));
    server_->service().SetFault(c.method, Fault::Fail(rpc::Status(c.code)));
    rpc::Status status;
    switch (c.method) {
      case Method::GET_OBJECTS: {
        const ObjectsAnswer answer = Get({kCrlCache});
        status = answer.status;
        EXPECT_TRUE(answer.objects.empty());
        break;
      }
      case Method::MODIFY:
        status = Change({Flush({kCrlCache})});
        break;
      case Method::ECHO: {
        Recorder<EchoAnswer> echoes;
        ASSERT_TRUE(client_->Echo("ping", Into(echoes)));
        ASSERT_TRUE(echoes.WaitFor(1));
        status = echoes.at(0).status;
        break;
      }
    }
    EXPECT_EQ(status.code, Code(c.code)) << status.ToString();
    // The refused batch further down must be judged by the database itself, not by a MODIFY fault
    // left over from this loop.
    server_->service().ClearFaults();
  }
  EXPECT_EQ(server_->store().Objects(kCrlCache).size(), 1u) << "the failed flush was applied";

  // A batch the database refuses.
  const rpc::Status refused = Change({Put(kCrlCache, "new"), Patch(Session(1, 1, "f"), Mask{}, kCrlCache)});
  EXPECT_EQ(refused.code, Code(rpc::StatusCode::INVALID_ARGUMENT)) << refused.ToString();
  // The put in the refused batch has no replace flag and would have made this 2. A count of 1
  // shows that a refused batch is not applied even in part.
  EXPECT_EQ(server_->store().Objects(kCrlCache).size(), 1u);
}

TEST_F(CaveDbClientTest, LateAnswerBeforeTheDeadlineArrives) {
  StartServer();
  Connected();
  ASSERT_TRUE(Change({Put(kCrlCache, "slow")}).ok());
  server_->service().SetFault(Method::GET_OBJECTS, Fault::Delay(std::chrono::milliseconds(300)));
  // A delay of 300 ms against a deadline of 10000 ms leaves ample room on a slow machine.
  const ObjectsAnswer answer = Get({kCrlCache}, 10000);
  EXPECT_TRUE(answer.status.ok()) << answer.status.ToString();
  ASSERT_EQ(answer.objects.size(), 1u);
  EXPECT_EQ(answer.objects[0].data(), "slow");
  EXPECT_EQ(server_->service().answered(Method::GET_OBJECTS), 1u);
}

TEST_F(CaveDbClientTest, AnswerAfterTheDeadlineIsNotDeliveredAgain) {
  StartServer();
  Connected();
  // The answer cannot come before the deadline: the delay starts when the
  // server receives the request, the deadline when the client sends it.
  server_->service().SetFault(Method::MODIFY, Fault::Delay(std::chrono::milliseconds(1000)));
  // With a deadline of 100 ms and a delay of 1000 ms, the callback gets TIMEOUT about 900 ms
  // before the server answers.
  client_->Modify({Request({Put(kCrlCache, "late")})}, Into(modified_), 100);
  ASSERT_TRUE(modified_.WaitFor(1));
  EXPECT_EQ(modified_.at(0).code, Code(rpc::StatusCode::TIMEOUT)) << modified_.at(0).ToString();
  // The server answers the cancelled call later; a request made after that
  // answer went out is answered after it arrived.
  ASSERT_TRUE(server_->service().WaitAnswered(Method::MODIFY, 1, kDeadline));
  ASSERT_TRUE(Get({kCrlCache}).status.ok());
  SyncClientLoop();
  EXPECT_EQ(modified_.size(), 1u) << "the late answer reached the callback too";
}

TEST_F(CaveDbClientTest, NeverAnsweredRequestsEndAtTheirDeadline) {
  StartServer();
  CaveDbClient::Options options = FastOptions();
  // Applies to Modify and Echo below, which name no timeout; RequestObjects passes 100 and so
  // overrides it.
  options.request_timeout_ms = 200;
  Connected(Flags(), options);
  // Set without a method, the fault covers all three kinds of request.
  server_->service().SetFault(Fault::Hang());
  client_->RequestObjects(Types({kCrlCache}), Into(objects_), 100);    // its own deadline
  client_->Modify({Request({Put(kCrlCache, "x")})}, Into(modified_));  // the client's default
  ASSERT_TRUE(client_->Echo("ping", Into(echoes_)));
  ASSERT_TRUE(objects_.WaitFor(1));
  ASSERT_TRUE(modified_.WaitFor(1));
  ASSERT_TRUE(echoes_.WaitFor(1));
  EXPECT_EQ(objects_.at(0).status.code, Code(rpc::StatusCode::TIMEOUT));
  EXPECT_EQ(modified_.at(0).code, Code(rpc::StatusCode::TIMEOUT));
  EXPECT_EQ(echoes_.at(0).status.code, Code(rpc::StatusCode::TIMEOUT));

  // The stream survives the cancelled calls.
  server_->service().ClearFaults();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_TRUE(Get({kCrlCache}).status.ok());
  // Still the one event from Connected: a reconnect would have added a second true.
  EXPECT_EQ(connections_.size(), 1u);
}

TEST_F(CaveDbClientTest, CallsInFlightEndWhenTheStreamGoesDown) {
  StartServer();
  Connected();
  server_->service().SetFault(Method::GET_OBJECTS, Fault::Hang());
  client_->RequestObjects(Types({kCrlCache}), Into(objects_), 60000);
  // The call has to be with the server before the drop; otherwise it might not be in flight yet
  // and would test something else.
  ASSERT_TRUE(server_->service().WaitReceived(Method::GET_OBJECTS, 1, kDeadline));
  server_->DropConnections();
  // Long before the request's own deadline.
  ASSERT_TRUE(objects_.WaitFor(1));
  // The client does not repeat the call on its new connection; the caller gets the error and
  // decides whether to ask again.
  EXPECT_EQ(objects_.at(0).status.code, Code(rpc::StatusCode::COMMUNICATION_ERROR)) << objects_.at(0).status.ToString();
  // With the default flags the loss itself is silent, so the second event is the new connection.
  ASSERT_TRUE(connections_.WaitFor(2));
}

TEST_F(CaveDbClientTest, DestroyingTheClientDropsPendingCallbacks) {
  StartServer();
  for (const bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "destroyed by its own callback" : "destroyed by the test");
    connections_.Clear();
    echoes_.Clear();
    Connected();
    server_->service().SetFault(Method::GET_OBJECTS, Fault::Hang());
    client_->RequestObjects(Types({kCrlCache}), Into(objects_), 60000);
    // One server serves both rounds and its count runs on: the hanging request is number 1 in the
    // first round and number 2 in the second.
    ASSERT_TRUE(server_->service().WaitReceived(Method::GET_OBJECTS, from_callback ? 2 : 1, kDeadline));
    if (from_callback) {
      ASSERT_TRUE(client_->Echo("bye", [this](const std::string& reply, const rpc::Status& status) {
        // Destroys the client on the loop thread, inside its own callback. Recording comes after
        // it, so once the test thread sees the echo client_ is already empty. The next line also
        // relies on reply and status staying valid without the client.
        client_.reset();
        echoes_.Add(EchoAnswer{reply, status});
      }));
      ASSERT_TRUE(echoes_.WaitFor(1));
      EXPECT_TRUE(echoes_.at(0).status.ok());
    } else {
      client_.reset();
    }
    // The first pass runs what was queued at the destruction, the second what those tasks queued
    // in turn.
    SyncClientLoop();
    SyncClientLoop();
    // The hanging request's callback must not run at all, not even with an error status.
    EXPECT_EQ(objects_.size(), 0u);
    server_->service().ClearFaults();
  }
}

// As at the daemon's shut-down: the loop is not running when the client
// goes, so it stops on the destroying thread.
TEST_F(CaveDbClientTest, ClientMayBeDestroyedWhileItsLoopIsStopped) {
  StartServer();
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "loop stopped" : "loop never ran");
    Recorder<bool> connections;
    Recorder<ObjectsAnswer> objects;
    // A provider of its own, because the fixture's loop is already running and this test needs one
    // that is stopped or was never started.
    auto provider = std::make_unique<zyn::AsioZynProvider>("cavedb-stopped-loop");
    auto client =
        std::make_unique<CaveDbClient>("cavedb-test", endpoint_, *provider, nullptr, true, true, false, FastOptions());
    client->RegisterConnectionCallback(Into(connections));
    client->StartAsync();
    if (started) {
      provider->RunAsync();
      ASSERT_TRUE(connections.WaitFor(1));
      server_->service().SetFault(Method::GET_OBJECTS, Fault::Hang());
      client->RequestObjects(Types({kCrlCache}), Into(objects));
      // Waits for number 1 although this is the second round: in the first the loop never ran, so
      // no request reached the server.
      ASSERT_TRUE(server_->service().WaitReceived(Method::GET_OBJECTS, 1, kDeadline));
      // Stopped with a call still hanging, so the client is destroyed with an open stream and a
      // pending callback.
      provider->StopAndWait();
    } else {
      // Without a running loop neither the start nor this request can call back, so both recorders
      // must stay empty.
      client->RequestObjects(Types({kCrlCache}), Into(objects));
    }
    client.reset();
    // The provider shuts its connections down only on a running loop; the
    // stopped client's closed stream and its call end there too.
    if (started) provider->RunAsync();
    provider.reset();
    EXPECT_EQ(objects.size(), 0u);
    EXPECT_EQ(connections.size(), started ? 1u : 0u);
    server_->service().ClearFaults();
  }
}

// --- The connection -----------------------------------------------------------

TEST_F(CaveDbClientTest, LateRegistrantLearnsOfTheConnection) {
  StartServer();
  CaveDbClient& client = Connected();
  Recorder<bool> late;
  // The connection event has already passed. The client tells a newcomer the present state, so it
  // need not wait for the next change.
  client.RegisterConnectionCallback(Into(late));
  ASSERT_TRUE(late.WaitFor(1));
  EXPECT_TRUE(late.at(0));
  SyncClientLoop();
  EXPECT_EQ(late.size(), 1u);
  EXPECT_EQ(connections_.size(), 1u) << "the first registrant was told again";
  client_.reset();  // before `late` goes
}

TEST_F(CaveDbClientTest, DroppedConnectionIsReportedAsTheFlagsSay) {
  struct Case {
    const char* name;
    Flags flags;
    std::vector<bool> expected;  // connection callbacks after the drop
  };
  // The expected lists include the event from Connected, so they all begin with true. With
  // reconnection, a reported loss gives true, false, true and a silent one true, true.
  const std::vector<Case> cases = {
      {"reconnect", {true, true, false}, {true, true}},
      {"reconnect, report the loss", {true, true, true}, {true, false, true}},
      {"no reconnect, report the loss", {false, true, true}, {true, false}},
      {"no reconnect", {false, true, false}, {true}},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connections_.Clear();
    CaveDbClient& client = Connected(c.flags);
    server_->DropConnections();
    // In the last case the expected size is 1, which is met before the drop; there the poll of
    // IsConnected below is what waits for the loss.
    ASSERT_TRUE(connections_.WaitFor(c.expected.size()));
    if (c.flags.reconnect) {
      EXPECT_TRUE(Get({kCrlCache}).status.ok());
      EXPECT_TRUE(client.IsConnected());
    } else {
      // Not connected and not trying: even a waiting request fails at once.
      EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(); }));
      EXPECT_EQ(Get({kCrlCache}).status.code, Code(rpc::StatusCode::UNAVAILABLE));
    }
    // Runs an event too many that may still be queued, so that the exact comparison sees it.
    SyncClientLoop();
    EXPECT_EQ(connections_.values(), c.expected);
    // Gone before the next round clears connections_, or a late event of this client could be
    // taken for the next one's.
    client_.reset();
  }
}

TEST_F(CaveDbClientTest, ServerGoesAwayAndComesBack) {
  CaveDbServer& first = StartServer();
  // Keeps the objects alive past the first server. The second is given the same store; the final
  // read depends on that.
  const std::shared_ptr<server::ObjectStore> store = first.shared_store();
  const zyn::net::Endpoint endpoint = first.endpoint();
  Connected(Flags{true, true, true});
  ASSERT_TRUE(Change({Put(kCrlCache, "survives", true)}).ok());

  // The reference `first` is invalid from here on; the store and the endpoint were copied out
  // before.
  server_.reset();
  ASSERT_TRUE(connections_.WaitFor(2));
  EXPECT_FALSE(connections_.at(1));
  // Made while the server is away: waits for it.
  client_->RequestObjects(Types({kCrlCache}), Into(objects_), 20000);
  StartServer(endpoint.uri(), store);

  ASSERT_TRUE(connections_.WaitFor(3));
  EXPECT_TRUE(connections_.at(2));
  ASSERT_TRUE(objects_.WaitFor(1));
  ASSERT_TRUE(objects_.at(0).status.ok()) << objects_.at(0).status.ToString();
  ASSERT_EQ(objects_.at(0).objects.size(), 1u);
  EXPECT_EQ(objects_.at(0).objects[0].data(), "survives");
}

TEST_F(CaveDbClientTest, RequestsWhileConnectingWaitOnlyWhenAsked) {
  endpoint_ = VacantEndpoint();
  struct Case {
    const char* name;
    bool wait;
  };
  for (const Case& c : {Case{"fail at once", false}, Case{"wait", true}}) {
    SCOPED_TRACE(c.name);
    connections_.Clear();
    objects_.Clear();
    CaveDbClient& client = MakeClient(Flags{true, c.wait, false});
    client.StartAsync();
    // Nobody serves the endpoint yet, so the wait flag alone decides between UNAVAILABLE now and
    // an answer once a server is up.
    client.RequestObjects(Types({kCrlCache}), Into(objects_), 20000);
    if (!c.wait) {
      ASSERT_TRUE(objects_.WaitFor(1));
      EXPECT_EQ(objects_.at(0).status.code, Code(rpc::StatusCode::UNAVAILABLE));
      EXPECT_EQ(connections_.size(), 0u);
    } else {
      // The server appears while the client retries.
      StartServer(endpoint_.uri());
      ASSERT_TRUE(objects_.WaitFor(1));
      EXPECT_TRUE(objects_.at(0).status.ok()) << objects_.at(0).status.ToString();
      EXPECT_EQ(connections_.values(), std::vector<bool>{true});
    }
    client_.reset();
  }
}

TEST_F(CaveDbClientTest, GivesUpWhenTheAttemptsAreSpentAndStartsAgain) {
  endpoint_ = VacantEndpoint();
  CaveDbClient::Options options = FastOptions();
  // This policy runs out long before the request's 20000 ms, so the waiting request ends with
  // UNAVAILABLE because the client gave up, not with TIMEOUT.
  options.retry_policy = zyn::RetryPolicy(10, 10, 1.0, 2);
  CaveDbClient& client = MakeClient(Flags(), options);
  client.StartAsync();
  client.RequestObjects(Types({kCrlCache}), Into(objects_), 20000);
  ASSERT_TRUE(objects_.WaitFor(1));
  EXPECT_EQ(objects_.at(0).status.code, Code(rpc::StatusCode::UNAVAILABLE)) << objects_.at(0).status.ToString();
  EXPECT_FALSE(client.IsConnected());

  // The server has to be up before the second start, or the client could spend its few attempts
  // again.
  StartServer(endpoint_.uri());
  // Giving up is not final: the same client can be started again, and the callback registered
  // before the first start still gets the event.
  client.StartAsync();
  ASSERT_TRUE(connections_.WaitFor(1));
  EXPECT_TRUE(connections_.at(0));
  EXPECT_TRUE(Get({kCrlCache}).status.ok());
}

TEST_F(CaveDbClientTest, CallbacksRunOnTheLoopHoldingTheExternalMutex) {
  StartServer();
  boost::recursive_mutex mutex;
  // Whether another thread could take the mutex, and whether the callback
  // ran on the client's loop thread, for each callback.
  Recorder<std::pair<bool, bool>> seen;
  auto probe = [&] {
    // The mutex is recursive, so try_lock on the callback's own thread would succeed even while it
    // is held; only another thread can tell. Waiting for the result with get() keeps the callback
    // running, and so its lock in place, during the test.
    const bool free = std::async(std::launch::async, [&] {
                        const bool locked = mutex.try_lock();
                        if (locked) mutex.unlock();
                        return locked;
                      }).get();
    seen.Add({free, provider_.dispatcher().IsLoopThread()});
  };
  client_ =
      std::make_unique<CaveDbClient>("cavedb-test", endpoint_, provider_, &mutex, true, true, false, FastOptions());
  // Built without MakeClient, so this probe is the only connection callback and the first entry in
  // `seen` is its own.
  client_->RegisterConnectionCallback([&](bool) { probe(); });
  client_->StartAsync();
  ASSERT_TRUE(seen.WaitFor(1));
  client_->RequestObjects(Types({kCrlCache}), [&](const auto&, const auto&) { probe(); });
  client_->Modify({Request({Put(kCrlCache, "x")})}, [&](const auto&) { probe(); });
  ASSERT_TRUE(client_->Echo("ping", [&](const auto&, const auto&) { probe(); }));
  // One callback each for the connection, the objects, the modify and the echo.
  ASSERT_TRUE(seen.WaitFor(4));
  for (const auto& [free, on_loop] : seen.values()) {
    EXPECT_FALSE(free) << "a callback ran without the external mutex";
    EXPECT_TRUE(on_loop);
  }
  client_.reset();  // before the mutex and `seen` go
  // The last callback may still hold the mutex on the loop thread after it
  // recorded itself: let the loop finish that task before the mutex goes.
  std::promise<void> idle;
  provider_.dispatcher().Post([&] { idle.set_value(); });
  idle.get_future().wait();
}

}  // namespace
}  // namespace zyn::cavedb::testing
