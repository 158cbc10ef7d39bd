// SNMP trap files: the layout against golden files (fixed clock), the
// name's time field against an independent calendar, values that would
// forge lines, a link planted at the ".tmp" name, name parts that could
// leave the spool, two traps in one microsecond, the agent's wake-up, and
// the cases that write no trap.
#include "monitoring/snmp_reporter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/nicaid/nicaid.h"
#include "platform/root/root_path.h"
#include "tests/logging/capture_log.h"
#include "tests/monitoring/monitoring_harness.h"

namespace zyn::monitoring {
namespace {

using testing::MonitoringRoot;
using testing::Uuid;

// 2026-03-04 05:06:07.891234 UTC.
const std::chrono::system_clock::time_point kFixedTime{std::chrono::microseconds(1772600767891234LL)};
const char* const kNodeUuid = "11111111-2222-3333-4444-555555555555";
// A context member finds its OID by its name in upper case, with dashes as underscores and "_OID"
// added: "entity-name" looks up ENTITY_NAME_OID.
const char* const kVarbinds =
    "{\"APPLIANCE_ADDRESS_OID\": \"1.3.6.1.4.1.32473.120.1.1.10\", "
    "\"ENTITY_NAME_OID\": \"1.3.6.1.4.1.32473.120.1.1.11\"}";

// The two OIDs differ in the last arc, 17 for a raise and 18 for a clear, which shows up in the
// trap's file name.
std::shared_ptr<Config> TrapConfig() {
  auto c = std::make_shared<Config>();
  c->feature_id = 35;
  c->source_id = "ccp_alarm";
  c->event_type_id = 7;
  c->event_type = "connection_down";
  c->severity = "error";
  c->event_true_snmp_oid = "1.3.6.1.4.1.32473.120.0.17";
  c->event_false_snmp_oid = "1.3.6.1.4.1.32473.120.0.18";
  c->sample_size = 1;
  c->sensitivity = 100;
  c->sampling_interval = 1;
  return c;
}

// The default config is made anew on each call, so changing one event's config does not reach
// another.
ReportedEventPtr Event(bool status, std::shared_ptr<Config> config = TrapConfig(),
                       std::string context =
                           "{\"appliance_address\": \"10.0.0.1\", \"entity_id\": \"x\", "
                           "\"entity-name\": \"node-a\"}") {
  auto event = std::make_shared<ReportedEvent>();
  event->entity_id = Uuid("00000000-0000-0000-0000-00000000000a");
  event->config = std::move(config);
  event->status = status;
  event->feature_context = std::move(context);
  return event;
}

// Gives each test a fresh root with varbinds and a node uuid, and a clock that stands still unless
// the test passes its own. Changes to the root's files come before the call to Reporter().
class SnmpReporterTest : public ::testing::Test {
 protected:
  SnmpReporterTest() : helper_(RootPath(kHostCfgPath), RootPath(kIssueFilePath)) {
    root_.Varbinds(kVarbinds);
    helper_.SetNodeUuid(kNodeUuid);
  }

  std::unique_ptr<SnmpReporter> Reporter(SnmpReporter::Clock clock = [] { return kFixedTime; }) {
    SnmpReporter::Options options = SnmpReporter::DefaultOptions();
    options.clock = std::move(clock);
    return std::make_unique<SnmpReporter>(helper_, options);
  }

  // Comes before helper_, whose paths RootPath forms inside this root; the members are built in
  // this order.
  MonitoringRoot root_;
  NodeInfoHelper helper_;
};

TEST_F(SnmpReporterTest, RaiseAndClearMatchTheGoldenFiles) {
  // Listens before the first report, so that each Report finds a socket to wake and the count
  // below rises by one per trap.
  testing::AgentSocket agent(RootPath(kSnmpControlSocket));
  auto reporter = Reporter();
  const bool statuses[] = {true, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ReportedEventPtr event = Event(statuses[i]);
    ASSERT_TRUE(reporter->Report(event));
    ASSERT_TRUE(agent.WaitFor(i + 1));
  }
  const std::vector<std::string> traps = root_.Traps();
  ASSERT_EQ(traps.size(), 3u);
  // 1772600767891234 microseconds since 1970 plus 17987443200000000 from 1400 to 1970 give the
  // first field. Then come 6, the OID's last arc, 32473 and the source id; with no SmartNIC uuid
  // the name ends in the underscore.
  EXPECT_EQ(traps[0], root_.Spool() + "19760043967891234_6_17_32473_ccp_alarm_.trp");
  EXPECT_EQ(traps[1], root_.Spool() + "19760043967891234_6_18_32473_ccp_alarm_.trp");
  // The raise again in the same microsecond: the first stays, the second
  // steps to the next microsecond.
  EXPECT_EQ(traps[2], root_.Spool() + "19760043967891235_6_17_32473_ccp_alarm_.trp");
  EXPECT_EQ(MonitoringRoot::Read(traps[0]), MonitoringRoot::Read(ZYN_MONITORING_TEST_DATA "/trap_raise.golden"));
  EXPECT_EQ(MonitoringRoot::Read(traps[1]), MonitoringRoot::Read(ZYN_MONITORING_TEST_DATA "/trap_clear.golden"));
  EXPECT_EQ(MonitoringRoot::Read(traps[2]), MonitoringRoot::Read(traps[0]));
  // Swaps ".trp" for ".tmp": the name used while writing must be gone once the trap is in place.
  EXPECT_EQ(access((traps[0].substr(0, traps[0].size() - 4) + ".tmp").c_str(), F_OK), -1);
}

TEST_F(SnmpReporterTest, NameTimeFieldIsMicrosecondsSince1400) {
  namespace bpt = boost::posix_time;
  // Boost's own calendar starts at this date, so it can count the span without the reporter's
  // arithmetic.
  const bpt::ptime epoch1400(boost::gregorian::date(1400, 1, 1));
  // Besides the fixed time these are the Unix epoch itself, which must give 17987443200000000, and
  // the last microsecond of 2099.
  for (const auto& when : {kFixedTime, std::chrono::system_clock::time_point{},
                           std::chrono::system_clock::time_point{std::chrono::microseconds(4102444799999999LL)}}) {
    const int64_t unix_us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const bpt::ptime at = bpt::from_time_t(unix_us / 1000000) + bpt::microseconds(unix_us % 1000000);
    EXPECT_EQ(SnmpReporter::MicrosSince1400(when), (at - epoch1400).total_microseconds());
  }
}

TEST_F(SnmpReporterTest, SmartNicUuidEndsTheName) {
  root_.Write(NicAid::kNicAidInfoPath, "sn_uuid = 99999999-0000-0000-0000-000000000001\n");
  auto reporter = Reporter();
  ReportedEventPtr event = Event(true);
  ASSERT_TRUE(reporter->Report(event));
  const auto traps = root_.Traps();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0],
            root_.Spool() + "19760043967891234_6_17_32473_ccp_alarm_99999999-0000-0000-0000-000000000001.trp");
}

TEST_F(SnmpReporterTest, NamePartsThatCouldLeaveTheSpoolWriteNoTrap) {
  struct Case {
    const char* sn_uuid;  // the facts file's value
    const char* oid;      // the raise's OID in the catalogue
    const char* source_id;
  };
  // Each case spoils one part: a uuid that is a path, holds slashes, has a digit outside
  // hexadecimal or is too long, then an OID and a source id with slashes. An empty uuid is
  // allowed, so the last two fail for their own part alone.
  const Case cases[] = {
      {"../../../escaped", "1.3.6.1.4.1.32473.120.0.17", "ccp_alarm"},
      {"99999999-0000-0000-0000-00000000/../x", "1.3.6.1.4.1.32473.120.0.17", "ccp_alarm"},
      {"99999999-0000-0000-0000-00000000000g", "1.3.6.1.4.1.32473.120.0.17", "ccp_alarm"},
      {"99999999-0000-0000-0000-0000000000011", "1.3.6.1.4.1.32473.120.0.17", "ccp_alarm"},
      {"", "1.3.6.1.4.1.32473.120.0./../../../escaped", "ccp_alarm"},
      {"", "1.3.6.1.4.1.32473.120.0.17", "../../../escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sn_uuid) + " " + c.oid + " " + c.source_id);
    root_.Write(NicAid::kNicAidInfoPath, std::string("sn_uuid = ") + c.sn_uuid + "\n");
    auto config = TrapConfig();
    config->event_true_snmp_oid = c.oid;
    config->source_id = c.source_id;
    auto reporter = Reporter();
    ReportedEventPtr event = Event(true, config);
    const std::string log = logging::testing::CaptureLogAt(5, [&] { reporter->Report(event); });
    EXPECT_NE(log.find("no trap file written"), std::string::npos) << log;
    EXPECT_TRUE(root_.Traps().empty());
    // Searches the whole root, since a name with "../" would land above the spool. "_32473_" is
    // part of every trap name, so a leftover ".tmp" is found too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("_32473_"), std::string::npos) << entry.path();
    }
  }
  // Upper-case hexadecimal is a uuid too.
  root_.Write(NicAid::kNicAidInfoPath, "sn_uuid = 99999999-ABCD-0000-0000-000000000001\n");
  ReportedEventPtr event = Event(true);
  EXPECT_TRUE(Reporter()->Report(event));
  EXPECT_EQ(root_.Traps().size(), 1u);
}

TEST_F(SnmpReporterTest, ControlCharactersInValuesNeverStartALine) {
  auto config = TrapConfig();
  // Each control character turns into one blank, so these two leave two blanks between the words.
  config->event_type = "connection\r\ndown";
  // If let through, this would put a ";" line, the end mark of a trap file, in the middle of the
  // text.
  helper_.SetNodeUuid(std::string(kNodeUuid) + "\n;");
  auto reporter = Reporter();
  // JSON escapes of a line feed, a carriage return and a tab.
  ReportedEventPtr event = Event(
      true, config, "{\"appliance_address\": \"10.0.0.1\\n.1.3.6.1.4.1.1|4|forged\\r;\", \"entity-name\": \"a\\tb\"}");
  ASSERT_TRUE(reporter->Report(event));
  const auto traps = root_.Traps();
  ASSERT_EQ(traps.size(), 1u);
  const std::string text = MonitoringRoot::Read(traps[0]);
  EXPECT_NE(text.find("|4|connection  down\n"), std::string::npos) << text;
  EXPECT_NE(text.find("|4|10.0.0.1 .1.3.6.1.4.1.1|4|forged ;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("|4|a b\n"), std::string::npos) << text;
  int lines = 0;
  for (const char c : text) lines += c == '\n';
  // Eleven fixed lines plus one for each of the two context members; a line break let through
  // would make it more.
  EXPECT_EQ(lines, 13);
  EXPECT_EQ(text.substr(text.size() - 3), "\n;\n");
}

TEST_F(SnmpReporterTest, LinkAtTheTmpNameIsNeverFollowed) {
  const std::string victim = root_.path() + "/victim";
  {
    std::ofstream out(victim);
    out << "keep";
  }
  const std::string name = root_.Spool() + "19760043967891234_6_17_32473_ccp_alarm_";
  // Takes the first ".tmp" name the reporter will try. The reporter has to treat it as taken and
  // step on to the next microsecond, which ends in 235.
  ASSERT_EQ(symlink(victim.c_str(), (name + ".tmp").c_str()), 0);
  auto reporter = Reporter();
  ReportedEventPtr event = Event(true);
  ASSERT_TRUE(reporter->Report(event));
  EXPECT_EQ(MonitoringRoot::Read(victim), "keep");
  const auto traps = root_.Traps();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0], root_.Spool() + "19760043967891235_6_17_32473_ccp_alarm_.trp");
  struct stat st {};
  EXPECT_EQ(lstat((name + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SnmpReporterTest, FailedWriteLeavesNoFile) {
  auto reporter = Reporter();
  // A file-size limit cuts the write short: no .tmp, no .trp, false.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, as an unprivileged process can raise that again up to the hard
  // one. With SIGXFSZ ignored, the write fails with an error instead of ending the process.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = reporter->WriteToTrpFile(1, "17", "src", std::string(4096, 'x') + "\n;\n");
  // Restored before any check, because the test's own output may go to a file and meet the limit
  // too.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(written);
  EXPECT_EQ(access((root_.Spool() + "1_6_17_32473_src_.tmp").c_str(), F_OK), -1);
  EXPECT_TRUE(root_.Traps().empty());

  // A name the file system refuses: nothing written either.
  EXPECT_FALSE(reporter->WriteToTrpFile(1, "17", std::string(300, 's'), "x\n;\n"));
  EXPECT_TRUE(root_.Traps().empty());
}

TEST_F(SnmpReporterTest, OidWithoutZeroArcAndUnusualContexts) {
  auto config = TrapConfig();
  // Without the ".0." arc the OID is not split: the enterprise is left as a bare dot and the
  // specific number empty, but a trap is still built.
  config->event_true_snmp_oid = "1.3.6.1.4.1.32473.120.17";
  auto reporter = Reporter();
  struct Case {
    std::string context;
    std::size_t context_lines;
    bool warns;
  };
  // None of these adds a line. Text that is not JSON and a member with no OID are warned about; an
  // empty context and entity_id are not.
  const Case cases[] = {
      {"", 0, false}, {"not json", 0, true}, {"{\"unknown\": \"v\"}", 0, true}, {"{\"entity_id\": \"e\"}", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    std::optional<SnmpReporter::Trap> trap;
    const std::string log = logging::testing::CaptureLogAt(
        5, [&] { trap = reporter->BuildTrap(*Event(true, config, c.context), kFixedTime); });
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->text.substr(0, 5), ".\n6\n\n");
    EXPECT_EQ(trap->specific, "");
    int lines = 0;
    for (const char ch : trap->text) lines += ch == '\n';
    // Eleven is three header lines, seven fixed bindings and the closing ";".
    EXPECT_EQ(static_cast<std::size_t>(lines), 11 + c.context_lines);
    EXPECT_EQ(log.find("WARNING") != std::string::npos, c.warns) << log;
  }
  EXPECT_EQ(reporter->FileName(5, "", "src", ""), root_.Spool() + "5_6__32473_src_");
}

TEST_F(SnmpReporterTest, NoTrapCases) {
  auto reporter = Reporter();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  // The severity is matched by case, so "Error" is unknown where "error" is not.
  const Case cases[] = {
      {"disallowed", [](Config& c) { c.disallow_snmp_trap = true; }},
      {"suppressed", [](Config& c) { c.suppress_snmp_trap = true; }},
      {"unknown severity", [](Config& c) { c.severity = "Error"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = TrapConfig();
    c.change(*config);
    ReportedEventPtr event = Event(true, config);
    reporter->Report(event);
    EXPECT_TRUE(root_.Traps().empty());
  }
  // Takes effect on the reporter already built, which reads the uuid through helper_ at report
  // time.
  helper_.SetNodeUuid("");
  ReportedEventPtr event = Event(true);
  reporter->Report(event);
  EXPECT_TRUE(root_.Traps().empty());

  // "notice" is a severity of its own.
  auto notice = TrapConfig();
  notice->severity = "notice";
  helper_.SetNodeUuid(kNodeUuid);
  const auto trap = reporter->BuildTrap(*Event(true, notice), kFixedTime);
  ASSERT_TRUE(trap);
  EXPECT_NE(trap->text.find(".1.3.6.1.4.1.32473.120.1.1.4|2|5\n"), std::string::npos);
}

TEST_F(SnmpReporterTest, MissingVarbindsOrSpool) {
  unlink(RootPath(kVarbindsPath).c_str());
  {
    auto reporter = Reporter();
    ReportedEventPtr event = Event(true);
    EXPECT_FALSE(reporter->Report(event));
    EXPECT_TRUE(root_.Traps().empty());
  }
  root_.Varbinds(kVarbinds);
  // rmdir takes only an empty directory, so this also proves that the first part left no file
  // behind.
  ASSERT_EQ(rmdir(root_.Spool().c_str()), 0);
  auto now = kFixedTime;
  auto reporter = Reporter([&] { return now; });
  auto warnings = [&] {
    const std::string log = logging::testing::CaptureLogAt(5, [&] {
      ReportedEventPtr event = Event(true);
      EXPECT_FALSE(reporter->Report(event));
    });
    return log.find("does not exist. Bailing out.") != std::string::npos;
  };
  EXPECT_TRUE(warnings());
  // One warning is due per 300 seconds. This call comes at the same instant and the next after 299
  // seconds, so both stay quiet; at 300 the warning returns, counted from the last one logged, not
  // the last attempt.
  EXPECT_FALSE(warnings());
  now += std::chrono::seconds(299);
  EXPECT_FALSE(warnings());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(warnings());
}

TEST_F(SnmpReporterTest, NodeTypeNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"node-type = zyn-manager\n", "0"},
      {"node-type = zyn-edge\n", "1"},
      {"node-type = zyn-kvoi\n", "2"},
      {"node-type = zyn-sleskvm\n", "3"},
      {"node-type = zyn-public-cloud-gateway\n", "4"},
      {"node-type = zyn-analytics\n", "5"},
      {"node-type = zyn-standalone-edge\n", "6"},
      {"version = 1\n", "-1"},
      {"node-type = something-else\n", "-1"},
  };
  for (const auto& [issue, number] : cases) {
    SCOPED_TRACE(issue);
    root_.Write(kIssueFilePath, issue);
    // helper_ is the same throughout, so each new reporter has to see the file as just rewritten;
    // no node-type line or an unknown name gives -1.
    EXPECT_EQ(Reporter()->GetNodeTypeId(), number);
  }
}

TEST_F(SnmpReporterTest, AbsentAgentKeepsTheTrap) {
  // No socket listens in this test. A failed wake-up is only logged: Report still succeeds and the
  // file stays in the spool.
  auto reporter = Reporter();
  ReportedEventPtr event = Event(true);
  const std::string log = logging::testing::CaptureLogAt(5, [&] { EXPECT_TRUE(reporter->Report(event)); });
  EXPECT_NE(log.find("SnmpReporter: error connecting to"), std::string::npos) << log;
  EXPECT_EQ(root_.Traps().size(), 1u);
}

}  // namespace
}  // namespace zyn::monitoring
