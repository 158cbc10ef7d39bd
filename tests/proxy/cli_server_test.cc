// The command socket against the stock ovs-appctl and a persistent client of
// the library: every command with its reply and effect, the library's own
// refusals, the maintenance rewrite after a reload of a foreign file, the
// socket directory's mode and stopping after the socket file was removed.
#include "proxy/cli_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/metrics/log.h"
#include "platform/metrics/metric_registry.h"
#include "platform/net/log.h"
#include "proxy/log.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/log.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/proxy/fixed_connector.h"
#include "tests/support/descriptors.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy {
namespace {

using testing::Controller;
using ::testing::HasSubstr;
using testing::ReadFile;

// Two distinct ids tell the sources apart: the fixture's own file configures this one, and the
// foreign file in the reload test names the other.
const std::string kCcp1 = "11111111-1111-4111-8111-111111111111";
const std::string kCcp2 = "22222222-2222-4222-8222-222222222222";

struct Appctl {
  // Stays -1 when the shell could not be started, and is set to -1 when the command ended on a
  // signal, so it never matches an expected 0 or 2.
  int status = -1;  // exit status
  std::string out;  // stdout and stderr
};

// Runs ovs-appctl -t SOCKET with `args`; the arguments are the test's own.
// A reply that never comes fails the command after 30 s (with the client's
// own message) rather than stalling the test until it is killed.
Appctl RunAppctl(const std::string& socket, const std::vector<std::string>& args) {
  // Each argument is put in single quotes so that the shell passes an empty one or a path as
  // exactly one word. An argument that itself holds a single quote would end the quoting early.
  std::string command = std::string(ZYN_OVS_APPCTL_PATH) + " --timeout=30 -t '" + socket + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  // popen hands back standard output alone, so the client's error text is folded into it.
  command += " 2>&1";
  Appctl result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // One trailing newline goes, and no more, so the tests can compare whole replies for equality.
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

// The six level globals, put back after each test.
struct SavedLevels {
  // Address of each level with the value it had at construction; the destructor writes the values
  // back through the same addresses.
  std::vector<std::pair<std::atomic<int>*, int>> saved;
  SavedLevels() {
    for (std::atomic<int>* level : {&Logger::logLevel, &proxy_log_level, &metrics::library_log_level,
                                    &net::library_log_level, &rpc::library_log_level, &cavedb::library_log_level}) {
      saved.emplace_back(level, level->load());
    }
  }
  ~SavedLevels() {
    for (auto& [level, value] : saved) level->store(value);
  }
};

class CliServerTest : public testing::ControllerInfoFixture {
 protected:
  // ZYN_ROOT is set before a server exists because the server's socket path lies below it, under
  // var/run/quorix/zyn-proxy in the temporary directory.
  CliServerTest() {
    setenv("ZYN_ROOT", dir().path().c_str(), 1);
    WriteControllerInfo(Controller(kCcp1, "<server>10.0.0.1</server>"));
    // The empty path loads the controller-info file just written. A constructor cannot use the
    // ASSERT macros, so a failed load throws instead.
    if (!config().LoadControllerInfo(std::string())) throw std::runtime_error("controller-info not loaded");
  }
  ~CliServerTest() override {
    // The server is destroyed first, while ZYN_ROOT, the registry and the fixture's manager that
    // it was given still exist.
    server_.reset();
    unsetenv("ZYN_ROOT");
  }

  // Starts a server and waits until its socket accepts.
  void StartServer(HubListReader hubs = {}, AgentReportReader agents = {}) {
    // make_unique finishes before the assignment destroys an older server, so a test that restarts
    // must reset server_ first, or two servers would exist for a moment. A failed ASSERT below
    // returns from this helper and not from the test that called it.
    server_ = std::make_unique<CliServer>(registry_, std::move(hubs), config_ptr_, std::move(agents));
    server_->Start();
    // Listening once a client gets through.
    ASSERT_TRUE(zyn::testing::WaitUntil([&] {
      // A fresh client for each attempt, dropped again at once; Connect returns 0 on success and
      // an error number otherwise.
      std::unique_ptr<UnixctlClient> probe;
      return UnixctlClient::Connect(server_->socket_path(), probe) == 0;
    }));
  }
  std::string socket() const { return server_->socket_path(); }
  Appctl Run(const std::vector<std::string>& args) { return RunAppctl(socket(), args); }
  // Opens the counter under the server's own metric name and picks the number out of its text. The
  // search for a digit starts just behind the six characters of "v~last", and stoull stops at the
  // first character that is not a digit.
  uint64_t Replied() {
    metrics::Metric<metrics::UnitCounterT<uint64_t>> tx(registry_, "cli/msg/tx");
    const std::string text = tx->string(true);
    const std::string::size_type at = text.find_first_of("0123456789", text.find("v~last") + 6);
    return std::stoull(text.substr(at));
  }

  // Declared before the registry and the server pointer, so the levels are saved before a test
  // body changes them and put back after those members are gone.
  SavedLevels levels_;
  metrics::MetricRegistry registry_;
  // The fixture's manager, shared without ownership.
  boost::shared_ptr<ConfigManager> config_ptr_{&config(), [](ConfigManager*) {}};
  std::unique_ptr<CliServer> server_;
};

// The rows share one server and run in order, and later rows rely on what earlier ones set:
// set-rpc/loglevel moves the level from info (4) to debug (5), and the next row reads debug back.
TEST_F(CliServerTest, EveryCommandRepliesAndActs) {
  Logger::logLevel = 4;
  proxy_log_level = 4;
  rpc::library_log_level = 4;
  net::library_log_level = 4;
  // LogLevelToName gives an empty string for such a value, so the get command replies with an
  // empty level and the set reply has two spaces after "from".
  metrics::library_log_level = 9;  // outside the names
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    // Null for rows that change no level; the check of the global is then skipped.
    std::atomic<int>* level = nullptr;
    int level_after = 0;
  };
  // Refused values are part of the table: "INFO" fails because names are matched with their case,
  // and "enable" fails because the mode must be spelled "enabled". Each refusal is followed
  // somewhere below by a read or a check that the old value still holds.
  const Case cases[] = {
      {{"get/loglevel"}, R"({"level":"info"})"},
      {{"set/loglevel", "INFO"}, "Setting central logging level from info to INFO failed", &Logger::logLevel, 4},
      {{"set-proxy/loglevel", "verbose"},
       "Setting proxy logging level from info to verbose failed",
       &proxy_log_level,
       4},
      {{"set-rpc/loglevel", "debug"},
       "Setting rpc logging level from info to debug successfully",
       &rpc::library_log_level,
       5},
      {{"get-rpc/loglevel"}, R"({"level":"debug"})"},
      {{"set-net/loglevel", "off"},
       "Setting net logging level from info to off successfully",
       &net::library_log_level,
       0},
      {{"get-net/loglevel"}, R"({"level":"off"})"},
      {{"get-metrics/loglevel"}, R"({"level":""})"},
      {{"set-metrics/loglevel", "warn"},
       "Setting metrics logging level from  to warn successfully",
       &metrics::library_log_level,
       3},
      {{"set-cavedb/loglevel", "trace"},
       "Setting caveDb logging level from info to trace successfully",
       &cavedb::library_log_level,
       6},
      {{"get-cavedb/loglevel"}, R"({"level":"trace"})"},
      {{"set-proxy/loglevel", "error"},
       "Setting proxy logging level from info to error successfully",
       &proxy_log_level,
       2},
      {{"get-proxy/loglevel"}, R"({"level":"error"})"},
      {{"set/loglevel", "debug"},
       "Setting central logging level from info to debug successfully",
       &Logger::logLevel,
       5},
      {{"get/loglevel"}, R"({"level":"debug"})"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"disabled"})"},
      {{"set/maintenance-mode", "enabled"}, "Maintenance Mode: enabled"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"enabled"})"},
      {{"set/maintenance-mode", "enable"}, "Maintenance Mode setting failed"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"enabled"})"},
      {{"set/maintenance-mode", "disabled"}, "Maintenance Mode: disabled"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"disabled"})"},
      {{"controller-info/reload", ""}, "OK"},
      {{"controller-info/reload", dir().File("missing.xml")}, "FAIL"},
      {{"get/aph-conn-status"}, R"({"aph connection status":[]})"},
      {{"get/monitor-status"}, R"({"agent status":[],"threat state":{}})"},
  };
  // Baseline for the first row; the loop then compares each command with the count left by the one
  // before it.
  uint64_t replied = Replied();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Appctl result = Run(c.args);
    // A handler's "failed" or "FAIL" text is still an ordinary reply to the client, so the exit
    // status is 0 for these rows too. Status 2 is left to the refusals of the next test.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.reply);
    if (c.level) {
      EXPECT_EQ(c.level->load(), c.level_after);
    }
    // The two status commands do not add to cli/msg/tx, so the count must be unchanged after them
    // and one higher after the others. The check waits because the client may have its reply
    // before the counter has moved.
    const bool counted = c.args[0] != "get/aph-conn-status" && c.args[0] != "get/monitor-status";
    EXPECT_TRUE(zyn::testing::WaitUntil([&] { return Replied() == replied + (counted ? 1 : 0); }));
    replied = Replied();
  }
  // The accepted mode switches rewrote the file: it must still name its controller and carry the
  // last accepted mode, disabled.
  EXPECT_THAT(ReadFile(info_path()), HasSubstr(kCcp1));
  EXPECT_THAT(ReadFile(info_path()), HasSubstr("<maintenanceMode>false</maintenanceMode>"));
}

TEST_F(CliServerTest, LibraryRefusesWrongArgumentCountsAndListsCommands) {
  StartServer();
  // Each list is off by one argument: reload without its path, a get with an extra word, a set
  // without its value, and a maintenance switch with two values.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"controller-info/reload"}, {"get/loglevel", "x"}, {"set/loglevel"}, {"set/maintenance-mode", "a", "b"}}) {
    SCOPED_TRACE(args[0]);
    // Status 2 shows that the command was refused with an error reply, unlike a handler's own
    // failure text, which exits with 0.
    EXPECT_EQ(Run(args).status, 2);
  }
  const Appctl listed = Run({"list-commands"});
  EXPECT_EQ(listed.status, 0);
  for (const char* name :
       {"controller-info/reload", "set-cavedb/loglevel", "get/aph-conn-status", "get/monitor-status", "version"}) {
    EXPECT_THAT(listed.out, HasSubstr(name));
  }
  EXPECT_EQ(Run({"no/such-command"}).status, 2);
}

// The reload swaps the list in memory to the foreign controller but does not change which file a
// maintenance switch rewrites. The switch must therefore start from the configured file's
// controllers, or it would overwrite them with the foreign list.
TEST_F(CliServerTest, MaintenanceAfterForeignReloadKeepsConfiguredControllers) {
  StartServer();
  const std::string foreign = dir().File("foreign.xml");
  {
    // The inner scope closes the stream, so the file is complete on disk before the server is told
    // to read it.
    std::ofstream out(foreign);
    out << "<config><connectionList>" << Controller(kCcp2, "<server>10.0.0.2</server>")
        << "</connectionList><maintenanceMode>false</maintenanceMode></config>";
  }
  EXPECT_EQ(Run({"controller-info/reload", foreign}).out, "OK");
  EXPECT_EQ(config().GetCcpUuidList(), std::vector<std::string>{kCcp2});
  EXPECT_EQ(Run({"set/maintenance-mode", "enabled"}).out, "Maintenance Mode: enabled");
  const std::string written = ReadFile(info_path());
  EXPECT_THAT(written, HasSubstr(kCcp1));
  EXPECT_THAT(written, ::testing::Not(HasSubstr(kCcp2)));
  EXPECT_THAT(written, HasSubstr("<maintenanceMode>true</maintenanceMode>"));
  // The foreign file was read and never written, so it keeps its own mode although the switch set
  // true in the configured one.
  EXPECT_THAT(ReadFile(foreign), HasSubstr("<maintenanceMode>false</maintenanceMode>"));
  EXPECT_EQ(Run({"set/maintenance-mode", "disabled"}).out, "Maintenance Mode: disabled");
  // After the switches the list in memory is that of the configured file again; the effect of the
  // foreign reload is gone.
  EXPECT_EQ(config().GetCcpUuidList(), std::vector<std::string>{kCcp1});
}

// Another process holds the controller-info file's lock and never lets go:
// the switch fails with the cause in its answer instead of waiting, and the
// server stops while the holder still holds it.
TEST_F(CliServerTest, MaintenanceSwitchAgainstAForeignLockHolderFailsAndNeverHoldsUpStop) {
  StartServer();
  // Lives to the end of the test, so the lock is held during the failed switch, the read after it
  // and the stop.
  testing::LockHolder holder(info_path());
  EXPECT_EQ(Run({"set/maintenance-mode", "enabled"}).out,
            "Maintenance Mode setting failed: controller-info file " + info_path() + " is locked by another process");
  // The refused switch must leave the mode in memory as it was, not just the file.
  EXPECT_EQ(Run({"get/maintenance-mode"}).out, R"({"Maintenance Mode":"disabled"})");
  // Rewrites are stopped ahead of the server, with the lock still held, so a stop that waited for
  // the lock would hang right here.
  config().StopControllerInfoRewrites();
  server_->Stop();
  server_.reset();
}

// The readers supply both known and unknown numbers, so the replies show the names for the first
// and the fallback text for the second. Value 7 is no named connection state and comes out as
// UNKNOWN_CONNECTION_STATE.
TEST_F(CliServerTest, HubsAndAgentsAsTheirReadersGiveThem) {
  using quorix::zyn::daemon::TnThreatMsg;
  using quorix::zyn::daemon::TnThreatStateMsg;
  using testing::Hub;
  std::vector<mpa::AphInfo> hubs{Hub("aph-1", mpa::AphConnectionState::CONNECTED),
                                 Hub("aph-2", mpa::AphConnectionState::FAILED_TO_CONNECT),
                                 Hub("aph-3", static_cast<mpa::AphConnectionState>(7))};
  StartServer([&] { return std::optional<std::vector<mpa::AphInfo>>(hubs); },
              [](quorix::zyn::daemon::AgentStatusReportMsg& report) {
                auto* agent = report.add_agent_statuses();
                // Type 2 with status 1 must come out as "zyn-cfgd" and "UP". The second agent's 9
                // and 5 have no names and give "invalid" and "INVILID", spelled that way in the
                // reply.
                agent->set_agent_type(2);
                agent->set_agent_status(1);
                agent = report.add_agent_statuses();
                agent->set_agent_type(9);
                agent->set_agent_status(5);
                auto* state = report.mutable_threat_state();
                state->set_state(static_cast<TnThreatStateMsg::TnState>(1));
                auto* threat = state->add_threats();
                threat->set_entity_type(static_cast<TnThreatMsg::TnThreatEntityType>(1));
                threat->set_threat_type(static_cast<TnThreatMsg::TnThreatType>(1));
              });
  EXPECT_EQ(Run({"get/aph-conn-status"}).out,
            R"({"aph connection status":[{"UUID":"aph-1","STATUS":"CONNECTED"},)"
            R"({"UUID":"aph-2","STATUS":"FAILED_TO_CONNECT"},{"UUID":"aph-3","STATUS":"UNKNOWN_CONNECTION_STATE"}]})");
  // The expected names are taken from the generated protobuf functions for the same numbers put
  // into the report, so the test does not repeat the enum's spelling.
  const std::string state = TnThreatStateMsg::TnState_Name(static_cast<TnThreatStateMsg::TnState>(1));
  const std::string entity = TnThreatMsg::TnThreatEntityType_Name(static_cast<TnThreatMsg::TnThreatEntityType>(1));
  const std::string type = TnThreatMsg::TnThreatType_Name(static_cast<TnThreatMsg::TnThreatType>(1));
  EXPECT_EQ(Run({"get/monitor-status"}).out,
            R"({"agent status":[{"NAME":"zyn-cfgd","STATUS":"UP"},{"NAME":"invalid","STATUS":"INVILID"}],)"
            R"("threat state":{"TNSTATE":{"STATE":")" +
                state + R"("},"THREAT":[{"ENTITY":")" + entity + R"(","TYPE":")" + type + R"("}]}})");
}

TEST_F(CliServerTest, PersistentConnectionServesManyCommands) {
  StartServer();
  std::unique_ptr<UnixctlClient> client;
  ASSERT_EQ(UnixctlClient::Connect(socket(), client), 0);
  // Even rounds ask for the rpc level and odd ones for the maintenance mode, so a reply that
  // slipped by one round would show the wrong text. The level is info because SavedLevels undoes
  // what other tests set.
  for (int i = 0; i < 200; ++i) {
    const UnixctlClient::Result result = client->Transact(i % 2 ? "get/maintenance-mode" : "get-rpc/loglevel", {});
    ASSERT_EQ(result.error, 0);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.text, i % 2 ? R"({"Maintenance Mode":"disabled"})" : R"({"level":"info"})");
  }
  // error tells whether the exchange itself worked and ok whether the command was accepted. A
  // missing argument leaves error at 0 with ok false, so the connection still carried a proper
  // reply.
  const UnixctlClient::Result refused = client->Transact("set/loglevel", {});
  EXPECT_EQ(refused.error, 0);
  EXPECT_FALSE(refused.ok);
}

TEST_F(CliServerTest, SocketDirectoryIsMadePrivateAndAnExistingOneIsLeft) {
  StartServer();
  const std::string directory = std::filesystem::path(socket()).parent_path();
  struct stat st;
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so none of them may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  // Only the bits for others are checked here; the exact mode of the socket has its own test
  // further down.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // The first server must be gone before the second starts, so that the second finds a directory
  // it did not make.
  server_.reset();

  // 0755 differs from the 0750 a new directory gets, so finding it unchanged after the restart
  // proves that the mode was not applied again.
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  StartServer();
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Run({"get/loglevel"}).status, 0);
}

TEST_F(CliServerTest, StopsAfterTheSocketFileWasRemoved) {
  StartServer();
  // StartServer has already connected once, so the file exists and the unlink must succeed.
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  // Stopping cannot depend on reaching the server through its path, which no longer exists. The
  // reset then runs the destructor on a server already stopped.
  server_->Stop();
  server_.reset();
}

TEST_F(CliServerTest, StopsWhenTheSocketCouldNotBeCreated) {
  // A file where the socket's directory should be.
  std::filesystem::create_directories(dir().File("var/run/quorix"));
  // The temporary stream closes at the end of the statement and leaves a regular file, so no
  // directory can be made under that name and no socket inside it.
  std::ofstream(dir().File("var/run/quorix/zyn-proxy")) << "x";
  CliServer server(registry_, {}, config_ptr_, {});
  // Neither call may throw or hang when there is no socket to serve.
  server.Start();
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(server.socket_path()));
}

// A UnixctlServer served on a thread of its own as the command thread
// serves it, with one command ("test/size": the length of its argument),
// its notices recorded and its passes counted.
class UnixctlServerTest : public ::testing::Test {
 protected:
  // The thread uses the members, so it has to be joined before they are destroyed; destroying a
  // std::thread that is still joinable would also end the process.
  ~UnixctlServerTest() override { Stop(); }

  void Start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake_fd_, 0);
    zyn::testing::Latch created;
    thread_ = std::thread([this, &created] {
      std::unique_ptr<UnixctlServer> server;
      // A plain int suffices for the error: it is written before the count-down and read after the
      // wait, so the latch orders the two threads. The server is created, served and destroyed on
      // this one thread.
      create_error_ = UnixctlServer::Create(path_, server);
      created.CountDown();
      if (create_error_) return;
      server->SetNoticeHandler([this](const std::string& text) {
        {
          // The list is guarded by the waiter's own mutex, and the lock is released before Notify
          // wakes the test.
          std::lock_guard<std::mutex> lock(notices_.mutex());
          notice_lines_.push_back(text);
        }
        notices_.Notify();
      });
      // Takes none or one argument. args() starts with the command's name, so the argument is at
      // index 1 and a size of 1 means there was none, which replies "0".
      server->Register("test/size", "", 0, 1, [](UnixctlRequest& request) {
        request.Reply(std::to_string(request.args().size() > 1 ? request.args()[1].size() : 0));
      });
      while (running_) {
        server->RunOnce();
        ++passes_;
        // running_ is read again so that a stop during the pass skips the wait. A stop that comes
        // just after this check is not lost either: nothing reads the eventfd, so it stays
        // readable and Wait returns.
        if (running_) server->Wait(wake_fd_);
      }
    });
    ASSERT_TRUE(created.Wait());
    ASSERT_EQ(create_error_, 0) << std::strerror(create_error_);
  }
  void Stop() {
    // Lets the destructor call Stop again, or call it when Start never ran.
    if (!thread_.joinable()) return;
    // Cleared before the write, so the loop finds it false once the eventfd wakes it.
    running_ = false;
    const uint64_t one = 1;
    EXPECT_EQ(::write(wake_fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Joined before the close, so the descriptor is not closed, and its number not reused, while
    // the thread may still wait on it.
    thread_.join();
    ::close(wake_fd_);
  }

  // Waits for a notice containing `text`; the notice, or "" at the deadline.
  std::string WaitForNotice(const std::string& text) {
    std::string found;
    notices_.WaitFor([&] {
      for (const std::string& line : notice_lines_) {
        // With several matching lines the latest one is returned.
        if (line.find(text) != std::string::npos) found = line;
      }
      return !found.empty();
    });
    return found;
  }
  size_t Notices(const std::string& text) {
    std::lock_guard<std::mutex> lock(notices_.mutex());
    size_t n = 0;
    // Adds 1 for a line that contains the text, however often it occurs within that line.
    for (const std::string& line : notice_lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  // An unconnected unix stream socket; connected by Connect.
  static int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  bool Connect(int fd) const {
    // Zeroed, and filled to at most one byte short of the array, so the path is always terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Sends all of `data`; false once the peer has closed.
  static bool SendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed peer into an error return; without it SIGPIPE would kill the test program.
      const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // One JSON-RPC request for "test/size" with `argument`.
  static std::string SizeRequest(const std::string& argument, int id) {
    // The argument goes in without escaping, so it must hold no quotes, backslashes or control
    // characters; the tests pass plain letters.
    return R"({"method":"test/size","params":[")" + argument + R"("],"id":)" + std::to_string(id) + "}";
  }
  // Reads one whole JSON object (the reply); "" when the connection ends
  // first or at the deadline.
  static std::string ReadReply(int fd) {
    std::string reply;
    // Becomes 1 at the reply's opening brace, rises with nested objects, and is back at 0 when the
    // object is whole.
    int depth = 0;
    bool in_string = false, escaped = false;
    // Fixed once for the whole reply; each poll gets just the time that is left, so a slow trickle
    // of bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + zyn::testing::kWaitDeadline;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      // One byte at a time, so nothing of a following reply is taken from the socket.
      if (::read(fd, &c, 1) != 1) return "";
      reply += c;
      if (in_string) {
        escaped = !escaped && c == '\\';
        if (!escaped && c == '"') in_string = false;
        if (c != '\\') escaped = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return reply;
      }
    }
  }
  // Whether the server closed `fd`: a read ends (EOF or reset) before the
  // deadline.
  static bool ClosedByServer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + zyn::testing::kWaitDeadline;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      // Data that did arrive is thrown away and the loop goes on: 0 is an orderly close and -1 a
      // reset, which a unix socket reports when the peer closed with input unread.
      if (::read(fd, chunk, sizeof chunk) <= 0) return true;
    }
  }

  zyn::testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  const std::string path_ = dir_.File("server.ctl");
  std::atomic<bool> running_{true};
  // Raised after each RunOnce; the descriptor test reads it to tell a pausing loop from a spinning
  // one.
  std::atomic<uint64_t> passes_{0};
  int create_error_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  zyn::testing::Waiter notices_;
  // Filled on the server thread and read by the test, under the mutex of notices_.
  std::vector<std::string> notice_lines_;
};

// The socket's mode is the documented 0770 whatever the umask, so group
// members reach it under the usual 022 too.
TEST_F(UnixctlServerTest, SocketIsOwnerAndGroupWhateverTheUmask) {
  // Without the server's own handling the umask would cut the mode down: 0770 under 022 or 027
  // becomes 0750, and under 077 it becomes 0700. Each round's server is destroyed before the next
  // is created at the same path.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back before the assertion, which could
    // leave the test early.
    const mode_t saved = ::umask(mask);
    std::unique_ptr<UnixctlServer> server;
    const int error = UnixctlServer::Create(path_, server);
    ::umask(saved);
    ASSERT_EQ(error, 0) << std::strerror(error);
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
  }
}

// A request is bounded by what its connection sends without a newline
// before its reply: past 64 KiB the connection is dropped with a notice;
// newlines between tokens and replies between requests start the count
// again.
TEST_F(UnixctlServerTest, OverlongRequestClosesItsConnection) {
  Start();
  const std::string big(UnixctlServer::kMaxRequestBytes + 1024, 'a');
  {
    const int fd = NewSocket();
    ASSERT_TRUE(Connect(fd));
    // The result is ignored because the server may close the connection before the last byte is
    // sent.
    SendAll(fd, SizeRequest(big, 1));
    EXPECT_TRUE(ClosedByServer(fd));
    ::close(fd);
    EXPECT_NE(WaitForNotice("more than 65536 bytes without a newline"), "");
  }
  // One request of 40 KiB is below the limit but two add up to 80 KiB, so the second would be
  // dropped if the reply did not start the count again.
  const std::string line(40 * 1024, 'b');
  {
    // Three requests of 40 KiB in turn on one connection, then one whose
    // 100 KiB of newlines come before its tokens.
    const int fd = NewSocket();
    ASSERT_TRUE(Connect(fd));
    for (int id = 1; id <= 3; ++id) {
      ASSERT_TRUE(SendAll(fd, SizeRequest(line, id)));
      EXPECT_THAT(ReadReply(fd), HasSubstr(R"("result":"40960\n")"));
    }
    // 102400 newlines alone exceed 65536, so this passes only because they do not count towards
    // the request.
    ASSERT_TRUE(SendAll(fd, std::string(100 * 1024, '\n') + SizeRequest("ccc", 4)));
    EXPECT_THAT(ReadReply(fd), HasSubstr(R"("result":"3\n")"));
    ::close(fd);
  }
  // The one notice belongs to the first connection; the second stayed within the limit throughout.
  EXPECT_EQ(Notices("without a newline"), 1u);
}

// Out of descriptors, the server pauses its accepts, looking again every
// 100 ms instead of spinning on the readable socket, serves the connection
// that waited once a descriptor is free, and says so once at each end.
TEST_F(UnixctlServerTest, AcceptsPauseWhileDescriptorsAreShort) {
  if (zyn::testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
  Start();
  // Made before the descriptors are used up. Connecting needs no further one on this side, and the
  // connection waits in the listen queue until the server accepts it.
  const int fd = NewSocket();
  ASSERT_GE(fd, 0);
  {
    zyn::testing::HeldDescriptors held;
    ASSERT_TRUE(Connect(fd));
    EXPECT_THAT(WaitForNotice("paused: Too many open files"), HasSubstr(path_));
    // Five passes of the loop take at least four pauses: a loop spinning
    // on the socket makes them at once.
    const uint64_t first = passes_;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(zyn::testing::WaitUntil([&] { return passes_ >= first + 5; }));
    // The first of the five passes may end a wait that had already begun, so just the four after
    // it are sure to contain a full pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * UnixctlServer::kAcceptRetryDelay);
  }
  // The descriptors were released at the end of the scope above, so the connection made during the
  // shortage can now be accepted and answered.
  ASSERT_TRUE(SendAll(fd, SizeRequest("dddd", 7)));
  EXPECT_THAT(ReadReply(fd), HasSubstr(R"("result":"4\n")"));
  const std::string resumed = WaitForNotice("again after");
  EXPECT_THAT(resumed, HasSubstr(path_));
  ::close(fd);
  // The accept was retried several times during the shortage, yet each end may be reported just
  // once.
  EXPECT_EQ(Notices("paused"), 1u);
  EXPECT_EQ(Notices("again after"), 1u);
}

TEST(CliServerMetrics, AnotherKindUnderAMetricNameFailsTheConstructor) {
  metrics::MetricRegistry registry;
  // Takes the name as a latency counter first, so the server's own counter of another kind cannot
  // be opened under it.
  metrics::Metric<metrics::LatencyCounterT> taken(registry, "cli/msg/tx");
  EXPECT_THROW(CliServer(registry, {}, nullptr, {}), std::runtime_error);
}

TEST(LogLevelNames, RoundTripAndRefuseOthers) {
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(LogLevelFromName(LogLevelToName(level)), level);
  // Names match exactly: capitals and a trailing space are refused. The empty string, which
  // LogLevelToName gives for numbers outside 0 to 6, does not turn back into a level.
  for (const char* name : {"INFO", "Info", "info ", "", "verbose"}) EXPECT_EQ(LogLevelFromName(name), -1);
  EXPECT_EQ(LogLevelToName(-1), "");
  EXPECT_EQ(LogLevelToName(7), "");
}

}  // namespace
}  // namespace zyn::ZynProxy
