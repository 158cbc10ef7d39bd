// Start-up: dictionaries, issue file and the two environment variables.
#include "logging/logging_startup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/logging/logging_harness.h"

namespace zyn::logging {
namespace {

using testing::Datagram;
using testing::TempDir;
using Dictionary = std::map<std::string, std::set<std::string>>;

TEST(NodeTypeTest, IssueFileLines) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const std::string long_line(300, 'z');
  // The long line stands between two node-type lines, so the result tells whether reading went on
  // past it.
  const std::string cut = "node-type: zyn-edge\n" + long_line + "\nnode-type: zyn-bms\n";
  // The last matching line wins, and only the first word of its value counts. The key must start
  // the line and match in case. A run of colons is one separator, so "node-type::zyn-bms" works,
  // but a further colon in or after the value voids the line. A key with no value gives an empty
  // type, not the default "zyn-kvo".
  const Case cases[] = {
      {"node-type: zyn-edge\n", "zyn-edge"},
      {"node-type:zyn-bms", "zyn-bms"},  // no newline at the end
      {"node-type:\t zyn-edge  \t\n", "zyn-edge"},
      {"node-type: zyn-edge second word\n", "zyn-edge"},
      {"node-type:   zyn-edge    second\n", "zyn-edge"},
      {"node-type: zyn-edge\nnode-type: zyn-public-cloud-gateway\n", "zyn-public-cloud-gateway"},
      {"node-type : zyn-edge\n", "zyn-kvo"},
      {" node-type: zyn-edge\n", "zyn-kvo"},
      {"Node-Type: zyn-edge\n", "zyn-kvo"},
      {"node-type::zyn-bms\n", "zyn-bms"},
      {"node-type: a:b\n", "zyn-kvo"},
      {"node-type: zyn-edge:\n", "zyn-kvo"},
      {":node-type: zyn-edge\n", "zyn-kvo"},
      {"#node-type: zyn-edge\n", "zyn-kvo"},
      {"node-type: zyn-edge\nnode-type:\n", ""},
      {"node-type:   \n", ""},
      {"version: 4.1\nnode-type: zyn-cluster-control-plane\nname: x\n", "zyn-cluster-control-plane"},
      {"", "zyn-kvo"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(ReadNodeType(dir.Write("issue", c.content)), c.expected) << c.content;
  }
  EXPECT_EQ(ReadNodeType(dir.Write("issue", cut)), "zyn-edge") << "reading stops after a long line";
  // This line has 19 + 240 + 4 = 263 characters, and its value is still used although the line is
  // long.
  EXPECT_EQ(ReadNodeType(dir.Write("issue", "node-type: zyn-edge" + std::string(240, ' ') + "tail\n")), "zyn-edge");
  EXPECT_EQ(ReadNodeType(dir.path() + "/missing"), "zyn-kvo");
}

TEST(StructuredDataTest, DictionaryLines) {
  struct Case {
    const char* content;
    Dictionary expected;
  };
  // Only the ends of the value list are trimmed: "a, b ,c" keeps " b " with its blanks, and a key
  // keeps its own. An empty item between commas vanishes, but a trailing comma adds an empty
  // value. A repeated key replaces the earlier set. Lines with "#" in front, without a colon or
  // with a second separate colon are skipped.
  const Case cases[] = {
      {"errorCode:RPC60,RPC100\n", {{"errorCode", {"RPC60", "RPC100"}}}},
      {"errorCode::RPC60\n", {{"errorCode", {"RPC60"}}}},
      {"errorCode:RPC60:RPC100\n", {}},
      {"key:\n", {{"key", {}}}},
      {"key: \t \n", {{"key", {}}}},
      {"key: a,,b \n", {{"key", {"a", "b"}}}},
      {"key:a, b ,c\n", {{"key", {"a", " b ", "c"}}}},
      {" key :v\n", {{" key ", {"v"}}}},
      {"key:a\nkey:b\n", {{"key", {"b"}}}},
      {"#key:a\nbare\n\nk2:x", {{"k2", {"x"}}}},
      {"key:a,\n", {{"key", {"a", ""}}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The stale entry shows that loading replaces the map's content instead of adding to it.
    Dictionary loaded{{"stale", {}}};
    LoadStructuredData(dir.Write("sd.txt", c.content), loaded);
    EXPECT_EQ(loaded, c.expected) << c.content;
  }
  Dictionary loaded{{"stale", {}}};
  LoadStructuredData(dir.path() + "/missing", loaded);
  EXPECT_TRUE(loaded.empty());
}

TEST(StructuredDataTest, OverlongLineIsCutUsedAndEndsReading) {
  TempDir dir;
  const std::string values(600, 'v');
  Dictionary loaded;
  LoadStructuredData(dir.Write("sd.txt", "a:1\nk:" + values + "\nb:2\n"), loaded);
  // A line is cut at 511 characters; "k:" takes two of them, which leaves 509 of the 600 values.
  // The cut line still counts, but b:2 after it is not read.
  EXPECT_EQ(loaded, (Dictionary{{"a", {"1"}}, {"k", {std::string(509, 'v')}}}));

  // A line of exactly 511 characters still fits the buffer.
  LoadStructuredData(dir.Write("sd.txt", "k:" + std::string(509, 'v') + "\nb:2\n"), loaded);
  // With 2 + 509 = 511 characters nothing is cut, so reading goes on to b:2.
  EXPECT_EQ(loaded, (Dictionary{{"k", {std::string(509, 'v')}}, {"b", {"2"}}}));
}

TEST(MessageIdsTest, TrimmedNonEmptyUniqueIds) {
  TempDir dir;
  std::set<std::string> ids{"stale"};
  // Both spellings of id1 trim to the same id, and the blank and "#" lines give none.
  LoadMessageIds(dir.Write("ids.txt", " id1 \nid1\n\n  \n#comment\nid2"), ids);
  EXPECT_EQ(ids, (std::set<std::string>{"id1", "id2"}));
  LoadMessageIds(dir.path() + "/missing", ids);
  EXPECT_TRUE(ids.empty());
  // A file far larger than any dictionary is not read at all.
  std::string many;
  while (many.size() <= (1 << 20)) many += "id" + std::to_string(many.size()) + "\n";
  // The loop stops as soon as the text exceeds 1 MiB (1 << 20 bytes), so this file is just over
  // that size.
  LoadMessageIds(dir.Write("ids.txt", many), ids);
  EXPECT_TRUE(ids.empty());
}

// Start-up against a temp dir; returns its syslog messages (priority, text).
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZYN_LOG_LEVEL");
    unsetenv("ZYN_SYSLOG_METHOD");
  }
  // Runs after a failed ASSERT too, so a variable set by one test does not reach the next.
  void TearDown() override {
    unsetenv("ZYN_LOG_LEVEL");
    unsetenv("ZYN_SYSLOG_METHOD");
    Logger::logLevel = INFO;
  }

  using Messages = std::vector<std::pair<int, std::string>>;

  // InitLogging has to come first: it directs the sink to this receiver, and the marker travels
  // through that sink. The messages are returned in the order they were sent.
  Messages Run() {
    LoggingOptions options;
    options.issue_file = dir_.path() + "/issue";
    options.message_ids_file = dir_.path() + "/ids";
    options.structured_data_file = dir_.path() + "/sd";
    options.syslog_socket = receiver_.path();
    InitLogging(options);
    testing::Received received = testing::DrainUntilMarker(receiver_);
    EXPECT_TRUE(received.marker_seen);
    // Plain syslog(3) messages: the text alone after the tag.
    Messages messages;
    for (const Datagram& d : received.datagrams) {
      EXPECT_EQ(d.tag, testing::ProgramName()) << d.raw;
      messages.emplace_back(d.priority, d.line);
    }
    return messages;
  }

  TempDir dir_;
  testing::SyslogReceiver receiver_{dir_.path() + "/syslog.sock"};
};

// LOG_USER is facility 1, so the priorities are 8 + 3 = 11 and 8 + 6 = 14.
constexpr int kErr = 11;   // LOG_ERR, default facility LOG_USER
constexpr int kInfo = 14;  // LOG_INFO, default facility LOG_USER

TEST_F(StartUpTest, LogLevelVariable) {
  struct Case {
    const char* value;
    int level;
    Messages messages;
  };
  // The variable has words of its own: PANIC, VERBOSE and TRIVIA stand for the levels that records
  // print as FATAL, DEBUG and TRACE, so "DEBUG" is refused here. A refused value is reported
  // first, cut to nine characters ("ERRORS_AN"), and then INFO is set.
  const Case cases[] = {
      {"PANIC", 1, {{kInfo, "Set log level to PANIC"}}},
      {"ERROR", 2, {{kInfo, "Set log level to ERROR"}}},
      {"WARNING", 3, {{kInfo, "Set log level to WARNING"}}},
      {"INFO", 4, {{kInfo, "Set log level to INFO"}}},
      {"VERBOSE", 5, {{kInfo, "Set log level to VERBOSE"}}},
      {"TRIVIA", 6, {{kInfo, "Set log level to TRIVIA"}}},
      {"info", 4, {{kErr, "Invalid log level info, ignore"}, {kInfo, "Set log level to INFO"}}},
      {"DEBUG", 4, {{kErr, "Invalid log level DEBUG, ignore"}, {kInfo, "Set log level to INFO"}}},
      {"ERRORS_AND_MORE", 4, {{kErr, "Invalid log level ERRORS_AN, ignore"}, {kInfo, "Set log level to INFO"}}},
      {"", 4, {{kErr, "Invalid log level , ignore"}, {kInfo, "Set log level to INFO"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts from a level other than INFO, so the refused values show that INFO is really set and
    // the old level not just kept.
    Logger::logLevel = 6;
    setenv("ZYN_LOG_LEVEL", c.value, 1);
    Messages messages = Run();
    // back() and pop_back() on an empty vector are undefined, so this has to stop the test.
    ASSERT_FALSE(messages.empty());
    // The message about the syslog method comes last; it is taken off so that only those about the
    // level are compared.
    EXPECT_EQ(messages.back(), (Messages::value_type{kInfo, "Use default syslog"}));
    messages.pop_back();
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(Logger::logLevel, c.level);
  }
}

TEST_F(StartUpTest, UnsetLogLevelKeepsTheLevelAndSaysNothing) {
  Logger::logLevel = 2;
  // An unset variable differs from an empty one, which is reported as invalid and sets INFO.
  EXPECT_EQ(Run(), (Messages{{kInfo, "Use default syslog"}}));
  EXPECT_EQ(Logger::logLevel, 2);
}

TEST_F(StartUpTest, SyslogMethodVariable) {
  const Messages fine{{kInfo, "Use default syslog"}};
  auto invalid = [](const std::string& value) {
    return Messages{{kErr, "Invalid UDP port provided in ZYN_SYSLOG_METHOD environment variable: " + value +
                               ". Using default syslog UDP port"},
                    {kInfo, "Use default syslog"}};
  };
  // Besides DEVLOG, a decimal number with an optional sign is accepted if it fits a 32-bit int, so
  // even 0 and -3 draw no complaint. Both ends of the range are here.
  for (const char* value : {"DEVLOG", "514", "-3", "+7", "0", "2147483647", "-2147483648"}) {
    setenv("ZYN_SYSLOG_METHOD", value, 1);
    EXPECT_EQ(Run(), fine) << value;
  }
  // The whole value must be the number. " 514" is refused although strtol would skip the blank,
  // and the two ten-digit values lie one past either end of the range.
  for (const char* value : {"udp", "", "devlog", "5 14", " 514", "514 ", "+", "-", "1x", "0x10", "2147483648",
                            "-2147483649", "99999999999999999999"}) {
    setenv("ZYN_SYSLOG_METHOD", value, 1);
    EXPECT_EQ(Run(), invalid(value)) << value;
  }
}

TEST_F(StartUpTest, FilesFillTheLoggerState) {
  // The three names must match those that Run puts in its options.
  dir_.Write("issue", "node-type: zyn-bms\n");
  dir_.Write("sd", "errorCode:RPC60\n");
  dir_.Write("ids", "MSG1\n");
  Run();
  EXPECT_EQ(Logger::nodeType, "zyn-bms");
  EXPECT_EQ(Logger::structuredData, (Dictionary{{"errorCode", {"RPC60"}}}));
  EXPECT_EQ(Logger::messageIds, (std::set<std::string>{"MSG1"}));

  // Run again without the files: defaults come back.
  std::remove((dir_.path() + "/issue").c_str());
  std::remove((dir_.path() + "/sd").c_str());
  std::remove((dir_.path() + "/ids").c_str());
  // A second run in the same process has to reset the state, not keep what the first one loaded.
  Run();
  EXPECT_EQ(Logger::nodeType, "zyn-kvo");
  EXPECT_TRUE(Logger::structuredData.empty());
  EXPECT_TRUE(Logger::messageIds.empty());
}

// A run under a root of its own logs to that root's syslog socket.
TEST(StartUpPathsTest, FixedPathsFollowTheRoot) {
  const char* old = std::getenv("ZYN_ROOT");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  setenv("ZYN_ROOT", "/tmp/a-root", 1);
  // The paths are fixed when the options are constructed, so the variable can be put back before
  // the checks.
  const LoggingOptions options;
  // Tells an unset variable from an empty one, so the environment ends up as it was.
  if (old) {
    setenv("ZYN_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("ZYN_ROOT");
  }
  EXPECT_EQ(options.syslog_socket, "/tmp/a-root/dev/log");
  EXPECT_EQ(options.issue_file, "/tmp/a-root/etc/zyn_issue");
}

// Run only in the child that StaticStartUpTest.RunsBeforeMain starts.
TEST(StaticStartUpTest, DISABLED_ChildSeesTheLevelOfItsEnvironment) { EXPECT_EQ(Logger::logLevel, TRACE); }

TEST(StaticStartUpTest, RunsBeforeMain) {
  // Starts this same test program again. The filter selects only the disabled test, so the child
  // does not come back here and spawn another.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=StaticStartUpTest.DISABLED_*"};
  // Holds pointers into args, which must not change until the spawn; posix_spawn needs the null at
  // the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string level = "ZYN_LOG_LEVEL=TRIVIA";
  // The child's whole environment. Its test does not call InitLogging, so the level can be TRACE
  // only if start-up ran on its own before the test.
  char* envp[] = {level.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's test report out of this program's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The test program returns 0 only if its tests passed, which is how the child's check gets back
  // here.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zyn::logging
