// Records as the syslog socket and standard output receive them.
#include "logging/logger.h"

#include <unistd.h>

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging_startup.h"
#include "tests/logging/logging_harness.h"

namespace zyn::logging {
namespace {

using testing::Datagram;
using testing::DrainUntilMarker;
using testing::StdoutCapture;
using testing::SyslogReceiver;
using testing::TempDir;

// Each test gets a temp dir and a bound socket of its own, but the level, echo flag and dictionary
// are statics of Logger that outlive the fixture. SetUp therefore puts them in a known state and
// TearDown resets them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up reads both variables, so a value in the caller's environment would change the level
    // or add messages.
    unsetenv("ZYN_LOG_LEVEL");
    unsetenv("ZYN_SYSLOG_METHOD");
    Start();
    Logger::logLevel = TRACE;
    Logger::outputToConsole = false;
  }

  void TearDown() override {
    Logger::logLevel = INFO;
    Logger::outputToConsole = false;
    Logger::structuredData.clear();
  }

  // Runs start-up against the temp dir (with `dictionary` as the
  // structured-data file when given) and consumes its messages.
  void Start(const std::string& dictionary = "") {
    LoggingOptions options;
    options.issue_file = dir_.path() + "/issue";
    options.message_ids_file = dir_.path() + "/message-ids.txt";
    // none.txt is not created by the fixture, so without a dictionary the load leaves the map
    // empty and tags go unchecked.
    options.structured_data_file = dictionary.empty() ? dir_.path() + "/none.txt" : dir_.Write("sd.txt", dictionary);
    options.syslog_socket = receiver_.path();
    InitLogging(options);
    // Takes the start-up messages off the socket, or the first Sent() would return them along with
    // the test's own record.
    ASSERT_TRUE(DrainUntilMarker(receiver_).marker_seen);
  }

  // What the last statement sent: the datagrams before the marker.
  std::vector<Datagram> Sent() {
    testing::Received received = DrainUntilMarker(receiver_);
    EXPECT_TRUE(received.marker_seen);
    return received.datagrams;
  }

  // Returns a default Datagram (priority -1, empty line) when nothing came, so the caller's
  // comparison fails instead of front() being called on an empty vector.
  Datagram SentOne() {
    std::vector<Datagram> sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Datagram() : sent.front();
  }

  static std::string Head() { return "ZYN " + std::to_string(getpid()) + " - "; }
  static std::string Tid() { return "tid=\"" + std::to_string(testing::ThreadId()) + "\""; }

  // The parameters after level="INFO" of a line whose text is "t".
  static std::string TagParams(const std::string& line) {
    // For a line ending in level="INFO" a="b:c"] t this returns a="b:c" with its leading space;
    // with no tags it returns an empty string.
    const std::string from = "level=\"INFO\"";
    const std::size_t at = line.find(from);
    const std::size_t end = line.rfind("] t");
    if (at == std::string::npos || end == std::string::npos || end < at) return "<malformed>";
    return line.substr(at + from.size(), end - at - from.size());
  }

  // Must stay before receiver_: the socket path is built from it, and members are destroyed in
  // reverse, so the socket is unlinked while the directory still exists.
  TempDir dir_;
  SyslogReceiver receiver_{dir_.path() + "/syslog.sock"};
};

TEST_F(LoggerTest, EachLevelHasItsWordPriorityAndWholeLine) {
  struct Case {
    int level;
    const char* word;
    int priority;
  };
  // A syslog priority is facility * 8 + severity. Here the facility is 22 (LOG_LOCAL6), so FATAL
  // is 176 + 2 = 178 and INFO 176 + 6 = 182. DEBUG and TRACE share 183 because syslog has no
  // severity below LOG_DEBUG.
  const Case cases[] = {{1, "FATAL", 178}, {2, "ERROR", 179}, {3, "WARNING", 180},
                        {4, "INFO", 182},  {5, "DEBUG", 183}, {6, "TRACE", 183}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The temporary ends with this statement, which is when the record goes out, so SentOne can
    // read it right after.
    Logger(c.level).s2comp("zyn-rpc").tag("errorCode:RPC60").put("%s failed", "open");
    const Datagram d = SentOne();
    EXPECT_EQ(d.priority, c.priority);
    EXPECT_EQ(d.tag, testing::ProgramName());
    // The day is padded with a space, as in "Mar  5", hence the space among the first digits.
    EXPECT_TRUE(std::regex_match(d.timestamp, std::regex(R"([A-Z][a-z][a-z] [ 123]\d \d\d:\d\d:\d\d)"))) << d.timestamp;
    EXPECT_EQ(d.line, Head() +
                          "[zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" "
                          "s2comp=\"zyn-rpc\" " +
                          Tid() + " level=\"" + c.word + "\" errorCode=\"RPC60\"] open failed");
  }
}

TEST_F(LoggerTest, LevelOutsideOneToSixSendsOnlyTheInvalidLevelMessage) {
  Logger::outputToConsole = true;
  // 0 and -1 lie below every valid level, so a plain comparison with logLevel would let them
  // through; they need a range check of their own.
  for (int level : {0, 7, -1}) {
    StdoutCapture out;
    Logger(level).subcomp("cert-monitor").tag("PRX0000").put("text");
    const std::string echoed = out.Finish();
    const Datagram d = SentOne();
    EXPECT_EQ(d.priority, 11);  // LOG_ERR with the default facility, LOG_USER
    EXPECT_EQ(d.line, "Invalid log level " + std::to_string(level));
    EXPECT_EQ(echoed, "");
  }
}

TEST_F(LoggerTest, ComponentWordsAndEntityId) {
  struct Case {
    const char* name;
    void (*fill)(Logger&);
    const char* expected;  // the parameters between comp and tid
  };
  // Null and empty differ by field. A null subcomp goes back to "zyn-proxy" and a null s2comp
  // removes the parameter, while an empty s2comp is kept as s2comp="". For entid both null and
  // empty leave the earlier value alone.
  const Case cases[] = {
      {"nothing set", [](Logger&) {}, " subcomp=\"zyn-proxy\""},
      {"subcomp", [](Logger& l) { l.subcomp("cert-monitor"); }, " subcomp=\"cert-monitor\""},
      {"null subcomp", [](Logger& l) { l.subcomp("x").subcomp(nullptr); }, " subcomp=\"zyn-proxy\""},
      {"empty s2comp", [](Logger& l) { l.s2comp(""); }, " subcomp=\"zyn-proxy\" s2comp=\"\""},
      {"null s2comp", [](Logger& l) { l.s2comp("zyn-rpc").s2comp(nullptr); }, " subcomp=\"zyn-proxy\""},
      {"entid", [](Logger& l) { l.entid("uuid-1"); }, " subcomp=\"zyn-proxy\" entId=\"uuid-1\""},
      {"empty entid", [](Logger& l) { l.entid("uuid-1").entid("").entid(nullptr); },
       " subcomp=\"zyn-proxy\" entId=\"uuid-1\""},
      {"only empty entid", [](Logger& l) { l.entid(std::string()); }, " subcomp=\"zyn-proxy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The record is sent when it leaves this block. Were it still alive at SentOne, its datagram
      // would follow the marker and be missed.
      Logger record(INFO);
      c.fill(record);
      record.put("t");
    }
    EXPECT_EQ(SentOne().line, Head() + "[zyn@32473 comp=\"zyn-kvo\"" + c.expected + " " + Tid() + " level=\"INFO\"] t");
  }
}

TEST_F(LoggerTest, TagsWithoutDictionary) {
  struct Case {
    std::vector<const char*> tags;
    const char* expected;
  };
  // The first colon splits key from value, so "a:b:c" gives a="b:c". A missing or empty key
  // becomes "tag", and an empty value is kept if there is a key. A lone colon, an empty string and
  // null add nothing.
  const Case cases[] = {
      {{"PRX0303"}, " tag=\"PRX0303\""},
      {{":"}, ""},
      {{"a:b:c"}, " a=\"b:c\""},
      {{"key:"}, " key=\"\""},
      {{":value"}, " tag=\"value\""},
      {{"", nullptr}, ""},
      {{"errorCode:RPC55", "MI0000", "x:1"}, " errorCode=\"RPC55\" tag=\"MI0000\" x=\"1\""},
  };
  for (const Case& c : cases) {
    {
      Logger record(INFO);
      for (const char* t : c.tags) record.tag(t);
      record.put("t");
    }
    EXPECT_EQ(TagParams(SentOne().line), c.expected) << c.expected;
  }
}

TEST_F(LoggerTest, TagsCheckedAgainstDictionary) {
  // Runs start-up a second time to replace the empty dictionary. errorCode now takes two values;
  // anyValue has an empty set, which admits whatever value it is given.
  Start("errorCode:RPC60,RPC100\nanyValue:\n");
  struct Case {
    std::vector<const char*> tags;
    const char* expected;
  };
  // Refused tags leave no trace of their text, only one invalid="true" after the accepted ones:
  // the last case has two refused tags and still one flag. Values are compared with case, so rpc60
  // is refused.
  const Case cases[] = {
      {{"errorCode:RPC100"}, " errorCode=\"RPC100\""},
      {{"errorCode:RPC55"}, " invalid=\"true\""},
      {{"errorCode:rpc60"}, " invalid=\"true\""},
      {{"unknown:x"}, " invalid=\"true\""},
      {{"PRX0000"}, " invalid=\"true\""},  // key "tag" is not listed
      {{"anyValue:whatever"}, " anyValue=\"whatever\""},
      {{":"}, ""},
      {{"unknown:x", "errorCode:RPC60", "errorCode:RPC55", "anyValue:"},
       " errorCode=\"RPC60\" anyValue=\"\" invalid=\"true\""},
  };
  for (const Case& c : cases) {
    {
      Logger record(INFO);
      for (const char* t : c.tags) record.tag(t);
      record.put("t");
    }
    EXPECT_EQ(TagParams(SentOne().line), c.expected) << c.expected;
  }
}

TEST_F(LoggerTest, ParamValuesAreEscaped) {
  // Inside the element a quote, a backslash and a closing bracket each get a backslash, so a"b\c]d
  // becomes a\"b\\c\]d. The text after the element is sent as it is.
  Logger(INFO).entid("a\"b\\c]d").tag("k:v]\"").put("t \"]\\");
  EXPECT_THAT(SentOne().line,
              ::testing::EndsWith(" entId=\"a\\\"b\\\\c\\]d\" " + Tid() + " level=\"INFO\" k=\"v\\]\\\"\"] t \"]\\"));
}

TEST_F(LoggerTest, TextIsConcatenatedAndNewlineRunsCollapseForSyslogOnly) {
  struct Case {
    const char* name;
    void (*fill)(Logger&);
    const char* syslog_text;
    const char* echo_text;
  };
  // Each run of newlines becomes one space in the syslog text, also at the edges: "\na\nb\n\n"
  // turns into " a b ".
  const Case cases[] = {
      {"two puts", [](Logger& l) { l.put("abc").put("%d", 5); }, "abc5", "abc5"},
      {"newline run", [](Logger& l) { l.put("a\n\n\nb"); }, "a b", "a\n\n\nb"},
      {"edges", [](Logger& l) { l.put("\na\nb\n\n"); }, " a b ", "\na\nb\n\n"},
      {"no text", [](Logger& l) { l.put(); }, "", ""},
      {"null and empty format",
       [](Logger& l) {
         // An empty format that is not a literal: a literal one draws GCC's
         // zero-length-format warning, a variable clang's format-security one.
         const char* empty = "";
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
         l.put("x").put(nullptr).put("%s", "").put(empty);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
       },
       "x", "x"},
  };
  Logger::outputToConsole = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the record and finished after its block, because the echo is written when the
    // record ends.
    StdoutCapture out;
    {
      Logger record(INFO);
      c.fill(record);
    }
    const std::string echoed = out.Finish();
    const std::string line = SentOne().line;
    // The first "] " closes the element, as no parameter in these cases contains one. With no text
    // the line ends there and substr gives an empty string.
    const std::size_t element_end = line.find("] ");
    ASSERT_NE(element_end, std::string::npos);
    EXPECT_EQ(line.substr(element_end + 2), c.syslog_text);
    const std::size_t echo_end = echoed.find("] ");
    ASSERT_NE(echo_end, std::string::npos);
    // The echo adds one newline of its own after those in the text.
    EXPECT_EQ(echoed.substr(echo_end + 2), std::string(c.echo_text) + "\n");
  }
}

TEST_F(LoggerTest, FormattedTextUpToTheLargestBufferIsKept) {
  // Syslog datagrams cannot carry megabytes, so the text is read from the echo.
  Logger::logLevel = 0;
  Logger::outputToConsole = true;
  struct Case {
    std::size_t length;
    bool kept;
  };
  // The limit lies at 2 MiB: 2097151 characters are kept and 2097152 are dropped whole, not cut.
  // The shorter lengths lie around 2 KiB and at 4 KiB.
  const Case cases[] = {{2047, true}, {2048, true}, {4096, true}, {2097151, true}, {2097152, false}, {3000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    StdoutCapture out;
    // The brackets are separate puts, so "<>" shows that an oversized put loses only its own text
    // and the record still goes out.
    Logger(INFO).put("<").put("%s", text.c_str()).put(">");
    const std::string echoed = out.Finish();
    const std::size_t at = echoed.find("] <");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(echoed.substr(at + 2), c.kept ? "<" + text + ">\n" : std::string("<>\n"));
  }
  // INFO is 4 and the process level 0, so syslog gets nothing. The marker still arrives because it
  // goes straight to the sink, past the level check.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(LoggerTest, ProcessLevelGatesSyslogButNotTheEcho) {
  // A higher number is less severe: WARNING (3) is beyond ERROR (2) and reaches only the echo.
  Logger::logLevel = ERROR;
  Logger::outputToConsole = true;
  StdoutCapture out;
  Logger(WARNING).put("below");
  Logger(ERROR).put("at");
  const std::string echoed = out.Finish();
  const std::vector<Datagram> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].line, ::testing::EndsWith("level=\"ERROR\"] at"));
  EXPECT_THAT(echoed, ::testing::HasSubstr("level=\"WARNING\"] below\n"));
  EXPECT_THAT(echoed, ::testing::HasSubstr("level=\"ERROR\"] at\n"));
}

TEST_F(LoggerTest, EchoLineHasUtcMillisecondStampElementAndText) {
  Logger::outputToConsole = true;
  StdoutCapture out;
  Logger(DEBUG).s2comp("zyn-core").put("hello\nthere");
  const std::string echoed = out.Finish();
  // regex_match has to cover the whole output, so a second line or stray text would fail. The \n
  // in the raw string is the regex escape for the newline that the echo keeps.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[zyn@32473 comp="zyn-kvo" )"
                        R"(subcomp="zyn-proxy" s2comp="zyn-core" tid="\d+" level="DEBUG"\] hello\nthere\n)");
  EXPECT_TRUE(std::regex_match(echoed, form)) << echoed;
  EXPECT_THAT(SentOne().line, ::testing::EndsWith("level=\"DEBUG\"] hello there"));
}

TEST_F(LoggerTest, EchoIsOffByDefault) {
  Logger::outputToConsole = false;
  StdoutCapture out;
  Logger(INFO).put("quiet");
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(LoggerTest, GateEvaluatesNoArgumentOfASuppressedStatement) {
  // A statement has to pass both this library level and the process level. The first two
  // statements each fail one of them, and the counter shows that their arguments were not
  // evaluated.
  LogLevelVar library{WARNING};
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  ZYN_LOG(library, INFO).put("%d", count());  // below the library level
  Logger::logLevel = WARNING;
  library = TRACE;
  ZYN_LOG(library, DEBUG).put("%d", count());  // below the process level
  EXPECT_EQ(evaluated, 0);
  // The missing braces are deliberate: a macro that expanded to several statements would not
  // compile before the else.
  if (true)
    ZYN_LOG(library, WARNING).put("%d", count());
  else
    ADD_FAILURE();
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(SentOne().line, ::testing::EndsWith("] 1"));
}

TEST_F(LoggerTest, NodeTypeFromStartUpIsTheComp) {
  // Written before Start, which is what reads it; the run in SetUp found no issue file.
  dir_.Write("issue", "node-type: zyn-edge\n");
  Start();
  Logger(INFO).put("t");
  EXPECT_THAT(SentOne().line, ::testing::StartsWith(Head() + "[zyn@32473 comp=\"zyn-edge\" "));
}

}  // namespace
}  // namespace zyn::logging
