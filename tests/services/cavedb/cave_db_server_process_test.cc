// CaveDbClient against zyn-cavedb-server running as a process of its own:
// the client reconnects when the server process is killed and a new one
// serves the same port, and the server's fault commands on stdin reach the
// client as failed, late and never-answered requests. The client is built
// with the flags the daemon uses (reconnect, wait for the connection, no
// disconnection reports).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/cavedb/cave_db_client.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/rpc/peer/peer_process.h"
#include "tests/services/cavedb/cavedb_harness.h"

namespace zyn::cavedb::testing {
namespace {

using zyn::rpc::peer::PeerProcess;

// The server program runs as a child process with two channels to it: RPC from the client, over
// the endpoint the program prints, and command lines on its stdin, answered by lines the test
// reads back. StartServer has to come before Connect, since it fills in the endpoint the client
// dials. Client callbacks run on the provider's loop and reach the test thread through recorders.
// The last test uses no client and looks only at the exit status for arguments the program cannot
// serve.
int32_t Code(rpc::StatusCode code) { return static_cast<int32_t>(code); }

// Starts the server on `uri` and returns it with the endpoint it serves.
std::unique_ptr<PeerProcess> StartServer(const std::string& uri, zyn::net::Endpoint& bound) {
  auto server = std::make_unique<PeerProcess>(
      std::vector<std::string>{ZYN_CAVEDB_SERVER_PATH, "--listen", uri, "--control-stdin"});
  // Waiting for this line also ensures that the server is listening before a client dials it.
  auto line = server->WaitFor("listening ");
  if (!line) throw std::runtime_error("the server printed no listening endpoint");
  bound = zyn::net::Endpoint(line->substr(std::string("listening ").size()));
  return server;
}

// Sends a command and waits for its "ok".
void Command(PeerProcess& server, const std::string& command) {
  // Waiting for the answer puts the command into effect before the next request is made. A failed
  // ASSERT here leaves only this function, not the calling test.
  ASSERT_TRUE(server.Send(command));
  auto answer = server.ReadLine();
  ASSERT_TRUE(answer.has_value()) << command;
  ASSERT_EQ(*answer, "ok") << command;
}

class CaveDbServerProcessTest : public ::testing::Test {
 protected:
  CaveDbServerProcessTest() { provider_.RunAsync(); }

  void Connect() {
    client_ =
        std::make_unique<CaveDbClient>("zyn-proxy", endpoint_, provider_, nullptr, true, true, false, FastOptions());
    client_->StartAsync();
    // Registered after the start without losing the event: a client that is already connected
    // tells a late registrant so.
    client_->RegisterConnectionCallback(Into(connections_));
    ASSERT_TRUE(connections_.WaitFor(1));
  }

  ObjectsAnswer Get(uint32_t type, int64_t timeout_ms = 0) { return GetObjects(*client_, {type}, timeout_ms); }

  rpc::Status Change(std::vector<msg::ModifyMsg> changes) { return ModifyObjects(*client_, std::move(changes)); }

  // Members go in reverse order: the client first, then its loop, then the recorders its callbacks
  // write to, and the server process last.
  std::unique_ptr<PeerProcess> server_;
  zyn::net::Endpoint endpoint_;
  Recorder<bool> connections_;
  Recorder<ObjectsAnswer> objects_;
  Recorder<EchoAnswer> echoes_;
  zyn::AsioZynProvider provider_{"cavedb-process-test"};
  std::unique_ptr<CaveDbClient> client_;
};

TEST_F(CaveDbServerProcessTest, ReconnectsWhenTheServerProcessComesBack) {
  server_ = StartServer("tcp://127.0.0.1:0", endpoint_);
  Connect();
  ASSERT_TRUE(Change({Put(kCrlCache, "first server", true)}).ok());
  ASSERT_EQ(Get(kCrlCache).objects.size(), 1u);

  server_.reset();  // killed
  // The loss is not reported with these flags, so the test has to poll. A request made before the
  // client noticed could go out on the dying stream and fail instead of waiting.
  EXPECT_TRUE(WaitUntil([&] { return !client_->IsConnected(); }));
  // Made while no server runs: waits for the next one.
  client_->RequestObjects(Types({kCrlCache}), Into(objects_), 20000);
  zyn::net::Endpoint again;
  // The client keeps dialling the endpoint it was built with, so the new process must take the
  // same port; `again` is separate so that the two can be compared.
  server_ = StartServer(endpoint_.uri(), again);
  ASSERT_EQ(again, endpoint_);

  ASSERT_TRUE(connections_.WaitFor(2));
  EXPECT_EQ(connections_.values(), (std::vector<bool>{true, true}));
  ASSERT_TRUE(objects_.WaitFor(1));
  EXPECT_TRUE(objects_.at(0).status.ok()) << objects_.at(0).status.ToString();
  EXPECT_TRUE(objects_.at(0).objects.empty()) << "a new server process starts empty";
  ASSERT_TRUE(Change({Put(kCrlCache, "second server", true)}).ok());
  const ObjectsAnswer answer = Get(kCrlCache);
  ASSERT_EQ(answer.objects.size(), 1u);
  EXPECT_EQ(answer.objects[0].data(), "second server");
}

TEST_F(CaveDbServerProcessTest, FaultCommandsReachTheClient) {
  server_ = StartServer("tcp://127.0.0.1:0", endpoint_);
  Connect();

  Command(*server_, "fail get 12");
  EXPECT_EQ(Get(kCrlCache).status.code, Code(rpc::StatusCode::INTERNAL));

  Command(*server_, "hang echo");
  // The echo's own deadline of 150 ms ends the hanging call quickly.
  ASSERT_TRUE(client_->Echo("ping", Into(echoes_), 150));
  ASSERT_TRUE(echoes_.WaitFor(1));
  EXPECT_EQ(echoes_.at(0).status.code, Code(rpc::StatusCode::TIMEOUT));

  Command(*server_, "delay modify 200");
  // An answer 200 ms late is still within the client's default deadline, so the change succeeds
  // and is stored.
  EXPECT_TRUE(Change({Put(kCrlCache, "late", true)}).ok());

  Command(*server_, "clear");
  const ObjectsAnswer answer = Get(kCrlCache);
  ASSERT_TRUE(answer.status.ok());
  ASSERT_EQ(answer.objects.size(), 1u);
  EXPECT_EQ(answer.objects[0].data(), "late");

  Command(*server_, "drop");
  ASSERT_TRUE(connections_.WaitFor(2));
  EXPECT_TRUE(connections_.at(1));
  EXPECT_TRUE(Get(kCrlCache).status.ok());

  // Sent directly because Command accepts only "ok" as the answer. The count is 1 although the
  // echo was never answered: hanging calls are counted too.
  ASSERT_TRUE(server_->Send("count echo"));
  EXPECT_EQ(server_->ReadLine(), std::optional<std::string>("count echo 1"));
  // The program must end with status 0 even though the client is still connected.
  EXPECT_EQ(server_->Finish(), std::optional<int>(0));
}

TEST(CaveDbServerProgramTest, RefusesWhatItCannotServe) {
  zyn::net::Endpoint busy;
  // Has to live through the whole loop, so that its port stays taken for the first case.
  auto holder = StartServer("tcp://127.0.0.1:0", busy);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for an endpoint that cannot be served, status 1 for arguments the program does
  // not understand.
  const std::vector<Case> cases = {
      {"port in use", {"--listen", busy.uri()}, 2},
      {"not an endpoint", {"--listen", "tcp://"}, 2},
      {"not a network endpoint", {"--listen", "zyn://db"}, 2},
      {"unknown option", {"--verbose"}, 1},
      {"option without its value", {"--listen"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {ZYN_CAVEDB_SERVER_PATH, "--control-stdin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerProcess server(argv);
    EXPECT_EQ(server.Finish(), std::optional<int>(c.status));
  }
}

}  // namespace
}  // namespace zyn::cavedb::testing
