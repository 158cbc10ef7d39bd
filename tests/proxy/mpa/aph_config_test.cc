// The hub configuration: the appliance-info file read, rewritten and read
// again, its faults with their log lines, the certificate reformatting and
// the HTTP-proxy round robin, on files in temp dirs.
#include "proxy/mpa/aph_config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "proxy/mpa/log.h"
#include "tests/platform/net/net_harness.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/rpc/log_watch.h"

namespace zyn::mpa {
namespace {

using testing::AphFile;
using testing::Hub;
using ::zyn::net::testing::TestPki;
using ::zyn::testing::TempDir;

// Whole content with its line feeds; a file that can't be opened gives an empty string rather than
// an error, so a test comparing text fails on the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The reader refuses hubs whose uuid is not well-formed, so hubs that are meant to be accepted
// need full uuids such as these.
const std::string kUuid1 = "11111111-1111-1111-1111-111111111111";
const std::string kUuid2 = "22222222-2222-2222-2222-222222222222";
const std::string kUuid3 = "33333333-3333-3333-3333-333333333333";
const std::string kMp1 = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kMp2 = "aaaaaaaa-0000-0000-0000-000000000002";

class AphConfigTest : public ::testing::Test {
 protected:
  // The tests wait for log lines, some of which may be below the normal level. The level is
  // process-wide, so the destructor puts the old one back for the next test.
  AphConfigTest() : saved_level_(library_log_level.exchange(DEBUG)) {}
  ~AphConfigTest() override { library_log_level = saved_level_; }

  // Every manager of a test shares cache_, so certificates read by one are visible to the next
  // unless the cache is cleared. The function passed last tells the manager whether the node is
  // managed over IPv6.
  boost::shared_ptr<AphConfigManager> Manager(bool ipv6 = false, const std::string& name = "appliance-info.xml") {
    return boost::make_shared<AphConfigManager>(cache_, dir_.File(name), [ipv6] { return ipv6; });
  }
  std::string Write(const AphFile& file, const std::string& name = "appliance-info.xml") {
    return dir_.Write(name, file.Xml());
  }
  static std::string Pem() { return ReadFile(TestPki::Get().server_cert); }

  rpc::testing::LogWatch log_;
  int saved_level_;
  TempDir dir_{"zyn-aph"};
  boost::shared_ptr<IntentCertCache> cache_ = boost::make_shared<IntentCertCache>();
};

// One hub's fields as read back, for comparing two reads.
std::string Describe(const AphInfo& hub) {
  // The certificate is compared by the number of certificates parsed, and the connection state is
  // left out, as it isn't part of what the file holds.
  std::ostringstream out;
  out << hub.endpoint.uri() << " ip=" << hub.ip << " ipv6=" << hub.ipv6 << " fqdn=" << hub.fqdn
      << " fqdnv6=" << hub.fqdnv6 << " uuid=" << hub.uuid << " ssl=" << hub.ssl_enabled
      << " certs=" << hub.certificates.size() << " v6=" << hub.is_endpoint_v6;
  // Types are looked up in number order, 0 for the unknown one included, so the text doesn't
  // depend on the order in which the map iterates.
  for (uint32_t type = 0; type < 3; ++type) {
    const auto entity = hub.entities.find(static_cast<EntityType>(type));
    if (entity != hub.entities.end()) {
      out << " " << EntityTypeToString(entity->first) << ":" << entity->second.uuid << "/" << entity->second.mastership;
    }
  }
  return out.str();
}

// Each pass reads the file, rewrites it from memory and reads the result with a new manager; both
// reads must describe the same hubs.
TEST_F(AphConfigTest, FileRoundTripsThroughReadWriteRead) {
  const std::string pem = Pem();
  std::string one_line = pem;
  // A certificate on one line, the form in which the third hub gets it. The reader has to restore
  // the line breaks before it can be compared with the original PEM.
  one_line.erase(std::remove(one_line.begin(), one_line.end(), '\n'), one_line.end());
  AphFile file;
  file.hubs = {
      Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {{"MP", kMp1, "true"}, {"CCP", kUuid3, "false"}}},
      Hub{kUuid2, "", "fd00::5", "", "", "443", "true", pem, {{"mp", kMp2, "false"}}},
      Hub{kUuid3, "10.0.0.3", "fd00::3", "APH-3.Example.COM", "aph-3-v6.example.com", "8443", "true", one_line, {}},
  };
  // Given with the higher uuid first, so the order checked in the rewritten text can't simply be
  // the order of the input.
  file.intent_certs = {{kUuid2, "intent-2"}, {kUuid1, "intent-1"}};
  // A hub with an IPv6 address only has no endpoint on a node not managed
  // over IPv6: it is left out there.
  const struct {
    bool ipv6;
    std::vector<std::string> endpoints;
  } cases[] = {
      {false, {"tcp://10.0.0.1:443", "ssl://aph-3.example.com:8443"}},
      {true, {"tcp://10.0.0.1:443", "ssl://[fd00::5]:443", "ssl://aph-3-v6.example.com:8443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipv6 ? "ipv6" : "ipv4");
    // Written anew in each pass, since Serialize replaces the file with the hubs that were kept:
    // after the IPv4 pass the IPv6-only hub is no longer in it.
    const std::string path = Write(file);
    // The cache outlives the pass, and a file's certificates must be shown to come from that file.
    cache_->Clear();
    const auto first = Manager(c.ipv6);
    ASSERT_TRUE(first->ReadAphConfigFile());
    const AphInfoList read = first->GetCluster()->GetAphList();
    // Two hubs without IPv6 and three with it. The size is asserted first because the loop indexes
    // the expected endpoints.
    ASSERT_EQ(read.size(), c.endpoints.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].endpoint.uri(), c.endpoints[i]);
      EXPECT_FALSE(read[i].is_endpoint_v6);
      EXPECT_EQ(read[i].connection_state, AphConnectionState::NOT_CONNECTED);
      if (read[i].ssl_enabled) {
        EXPECT_EQ(read[i].certificates.size(), 1u) << read[i].uuid;
      }
    }
    if (!c.ipv6) {
      // For this hub there is neither an IPv4 address nor a name to use, so the endpoint comes out
      // with an empty host and the hub is dropped with a log line, while the others are kept.
      EXPECT_TRUE(log_.WaitFor("AphConfigManager: Bad APH endpoint ssl://:443 (")) << "the IPv6-only hub";
    }
    // In the file mastership is a flag: "true" is read as 1, the master, and "false" as 2.
    EXPECT_EQ(read[0].entities.at(EntityType::MP).mastership, 1u);
    EXPECT_EQ(read[0].entities.at(EntityType::CCP).mastership, 2u);
    // The last hub is the third one in both passes; its name was written in mixed case and is kept
    // in lower case.
    EXPECT_EQ(read.back().fqdn, "aph-3.example.com");
    EXPECT_EQ(read.back().certificate, pem) << "one-line certificate back in 64-character lines";
    EXPECT_EQ(cache_->GetIntentCerts(), (IntentCertCache::CertMap{{kUuid1, "intent-1"}, {kUuid2, "intent-2"}}));

    ASSERT_TRUE(first->Serialize());
    const std::string text = ReadFile(path);
    // rfind with position 0 can match only at the very start, so the declaration must be the first
    // thing in the file.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << text;
    EXPECT_NE(text.find("\n\t<appliance-proxies>"), std::string::npos);
    // The search text spans the uuid and the certificate after it, so that it can't match the
    // hub's own uuid element earlier in the file.
    EXPECT_LT(text.find(kUuid1 + "</uuid>\n\t\t\t<certificate>intent-1"),
              text.find(kUuid2 + "</uuid>\n\t\t\t<certificate>intent-2"))
        << "intent certificates ordered by uuid";

    // Emptied again, so the two certificates counted at the end must have been read back from the
    // rewritten file.
    cache_->Clear();
    const auto second = Manager(c.ipv6);
    ASSERT_TRUE(second->ReadAphConfigFile());
    const AphInfoList again = second->GetCluster()->GetAphList();
    ASSERT_EQ(again.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(Describe(again[i]), Describe(read[i]));
    EXPECT_EQ(cache_->GetIntentCerts().size(), 2u);
  }
}

// Writing turns type 0 into the text UNKNOWN, and reading that text gives type 0 back without
// complaint. An unfamiliar text such as XYZ is skipped instead, so the round trip depends on this
// exact word.
TEST_F(AphConfigTest, EntityOfNoKnownTypeSurvivesTheRewrite) {
  Write(AphFile{{Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}});
  const auto manager = Manager();
  ASSERT_TRUE(manager->ReadAphConfigFile());
  // The configuration processing keys an entity of a new type as 0.
  AphEntityMap entities{{static_cast<EntityType>(0), AphEntity{kMp1, 2}}, {EntityType::MP, AphEntity{kMp2, 1}}};
  // The cluster is put together by hand, as the file written above has no entities; SetCluster
  // makes it the one that Serialize writes.
  const auto cluster = boost::make_shared<AphAddressCluster>();
  cluster->AddMember(zyn::net::Endpoint("tcp://10.0.0.1:443"), "10.0.0.1", "", "", "", entities, kUuid1, false, "",
                     false);
  manager->SetCluster(cluster);
  ASSERT_TRUE(manager->Serialize());
  EXPECT_NE(ReadFile(manager->path()).find("<type>UNKNOWN</type>"), std::string::npos);

  // A separate manager, so that the entities come from the file and not from the cluster set
  // above.
  const auto again = Manager();
  ASSERT_TRUE(again->ReadAphConfigFile());
  const AphInfo hub = again->GetCluster()->GetAphList().at(0);
  ASSERT_EQ(hub.entities.count(static_cast<EntityType>(0)), 1u);
  EXPECT_EQ(hub.entities.at(static_cast<EntityType>(0)).uuid, kMp1);
  EXPECT_EQ(hub.entities.at(EntityType::MP).uuid, kMp2);
  EXPECT_EQ(log_.Count("errorCode=\"MPA1034\""), 0u);
}

// Any of these faults makes the read return false as a whole. A bad address or uuid by itself only
// drops its hub, so those cases fail because no hub is left, whereas a duplicate address or a bad
// port refuses the file even with a good hub in it.
TEST_F(AphConfigTest, FaultyFilesKeepThePreviousClusterAndSayWhy) {
  const Hub good{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {}};
  // Takes a copy of the good hub and changes the port alone, so the port is the only possible
  // reason for the refusal.
  auto with_port = [&](const std::string& port) {
    Hub hub = good;
    hub.port = port;
    return AphFile{{hub}, {}}.Xml();
  };
  // A bad port names the file and the key.
  const std::string path = dir_.File("appliance-info.xml");
  // The argument carries its own single quotes, which makes an empty port visible as '' in the
  // message.
  auto port_error = [&](const std::string& quoted) {
    return "std exception: " + path + ": appliance-info.appliance-proxies.appliance-proxy.port: bad APH port " + quoted;
  };
  // The ports sit just outside the range on both sides: 0 and 65536 are refused, so 1 to 65535
  // remain. Of the uuids one has 35 characters, and one has the full 36 but starts with g. The
  // oversized file holds 2 << 20 = 2097152 blanks, above the limit of 1048576 bytes.
  const struct {
    const char* name;
    std::string xml;  // empty: no file
    std::vector<std::string> lines;
  } cases[] = {
      {"no file", "", {"AphConfigManager: config exception: Failed to read appliance info file: file not found"}},
      {"not xml", "<appliance-info><appliance-proxies>", {"AphConfigManager: std exception:"}},
      {"no hubs element",
       "<appliance-info/>",
       {"No aph found in appliance-info.xml", "config exception: At least 1 APH needed in configuration"}},
      {"bad ip only",
       AphFile{{Hub{kUuid1, "10.0.0.300", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"errorCode=\"MPA1052\"", "AphConfigManager: Bad APH ip address: 10.0.0.300, discarding it",
        "At least 1 APH needed in configuration"}},
      {"no uuid only",
       AphFile{{Hub{"", "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"errorCode=\"MPA1048\"", "AphConfigManager: APH tcp://10.0.0.1:443, tcp://[]:443 has no uuid. Skipping it.",
        "At least 1 APH needed in configuration"}},
      // A uuid becomes the host of "zyn://" + uuid: nothing but uuid text.
      {"path in uuid only",
       AphFile{{Hub{"a/b", "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"errorCode=\"MPA1048\"", "AphConfigManager: APH tcp://10.0.0.1:443, tcp://[]:443 has a malformed uuid 'a/b'.",
        "At least 1 APH needed in configuration"}},
      {"uuid one digit short only",
       AphFile{{Hub{kUuid1.substr(1), "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"has a malformed uuid '" + kUuid1.substr(1) + "'", "At least 1 APH needed in configuration"}},
      {"uuid with a non-hex digit only",
       AphFile{{Hub{"g" + kUuid1.substr(1), "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"has a malformed uuid 'g" + kUuid1.substr(1) + "'", "At least 1 APH needed in configuration"}},
      {"duplicate",
       AphFile{{good, Hub{kUuid2, "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}}.Xml(),
       {"errorCode=\"MPA0107\"",
        "AphConfigManager: Duplicate APH ip address: UUID=" + kUuid2 + ", IP=10.0.0.1, IPv6=, port=443",
        "config exception: Found duplicate aph_address 10.0.0.1:443"}},
      {"empty port", with_port(""), {port_error("''")}},
      {"text port", with_port("https"), {port_error("'https'")}},
      {"port 0", with_port("0"), {port_error("'0'")}},
      {"port -1", with_port("-1"), {port_error("'-1'")}},
      {"port 65536", with_port("65536"), {port_error("'65536'")}},
      {"oversized",
       "<appliance-info>" + std::string(2 << 20, ' ') + "</appliance-info>",
       {"std exception: " + path + ": larger than the limit of 1048576 bytes"}},
  };
  const auto manager = Manager();
  Write(AphFile{{good}, {}}, "previous.xml");
  std::filesystem::copy_file(dir_.File("previous.xml"), manager->path());
  // A good file comes first, so there is a current cluster that the failed reads could wrongly
  // replace.
  ASSERT_TRUE(manager->ReadAphConfigFile());
  const auto previous = manager->GetCluster();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed in every case, as an empty xml text means that no file is to be there.
    std::filesystem::remove(manager->path());
    if (!c.xml.empty()) dir_.Write("appliance-info.xml", c.xml);
    std::vector<size_t> before;
    // Several cases expect the same line, for instance the one about at least 1 APH. Counting
    // before the read and waiting for one more keeps a line of an earlier case from passing for
    // this one.
    for (const std::string& line : c.lines) before.push_back(log_.Count(line));
    EXPECT_FALSE(manager->ReadAphConfigFile());
    // Compares the pointers: the very same cluster must stay in place, not an equal one.
    EXPECT_EQ(manager->GetCluster(), previous);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(log_.WaitFor(c.lines[i], before[i] + 1)) << c.lines[i];
  }
}

// Three of the four hubs are dropped, for a bad address, a missing uuid and a malformed one. The
// last of these replaces three characters by "../" and so keeps the full length of 36, which a
// check of the length alone would accept.
TEST_F(AphConfigTest, SkippedHubsAndEntitiesLeaveTheRest) {
  AphFile file;
  file.hubs = {
      Hub{kUuid1, "10.0.0.300", "", "", "", "443", "false", "", {}},
      Hub{"", "10.0.0.2", "", "", "", "443", "false", "", {}},
      Hub{"../" + kUuid2.substr(3), "10.0.0.4", "", "", "", "443", "false", "", {}},
      Hub{kUuid3,
          "10.0.0.3",
          "",
          "",
          "",
          "+443",
          "false",
          "",
          {{"XYZ", kMp1, "true"}, {"Ccp", kMp2, "true"}, {"ccp", kUuid1, "false"}}},
  };
  Write(file);
  const auto manager = Manager();
  ASSERT_TRUE(manager->ReadAphConfigFile());
  const AphInfoList hubs = manager->GetCluster()->GetAphList();
  // Only the fourth hub is left, so one usable hub is enough for the read to succeed.
  ASSERT_EQ(hubs.size(), 1u);
  // The port was written as "+443"; the sign is accepted and doesn't reach the endpoint.
  EXPECT_EQ(hubs[0].endpoint.uri(), "tcp://10.0.0.3:443");
  EXPECT_EQ(hubs[0].endpoint.port(), 443);
  // Of three entities one remains: XYZ is unknown, and Ccp and ccp are the same type because case
  // is ignored.
  ASSERT_EQ(hubs[0].entities.size(), 1u);
  EXPECT_EQ(hubs[0].entities.at(EntityType::CCP).uuid, kUuid1);
  // The later entry replaces the whole entity, not just its uuid: the first said "true", and the 2
  // comes from the "false" of the second.
  EXPECT_EQ(hubs[0].entities.at(EntityType::CCP).mastership, 2u);
  EXPECT_TRUE(
      log_.WaitFor("AphConfigManager: Unable to decipher EntityType for string representation 'XYZ'. Uuid "
                   "found to be '" +
                   kMp1 + "'. Skipping this entity."));
  EXPECT_TRUE(log_.WaitFor("AphConfigManager: EntityType 'CCP' already has Uuid set to '" + kMp2 +
                           "'. Overwriting it with uuid '" + kUuid1 + "'"));
}

// CheckAphConfigFile can be called again and again while waiting for hubs: neither a missing file
// nor an empty hub list is final.
TEST_F(AphConfigTest, CheckFindsHubsOnceAndStays) {
  const auto manager = Manager();
  EXPECT_FALSE(manager->CheckAphConfigFile());
  dir_.Write("appliance-info.xml", "<appliance-info><appliance-proxies/></appliance-info>");
  EXPECT_FALSE(manager->CheckAphConfigFile());
  EXPECT_FALSE(manager->HasValidAphConfig());
  Write(AphFile{{Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}});
  EXPECT_TRUE(manager->CheckAphConfigFile());
  EXPECT_TRUE(manager->HasValidAphConfig());
  EXPECT_TRUE(log_.WaitFor("AphConfigManager: Valid APH configuration found in " + manager->path() + ". "));
  // Once hubs have been found, the answer no longer depends on the file: it stays true without it,
  // and the cluster already read is kept.
  std::filesystem::remove(manager->path());
  EXPECT_TRUE(manager->CheckAphConfigFile());
  EXPECT_EQ(manager->GetCluster()->GetMemberCount(), 1u);
}

// A file that names no intent certificates says nothing about them, so reading it must not empty
// the shared cache.
TEST_F(AphConfigTest, FileWithoutIntentCertsLeavesTheCachedOnes) {
  cache_->SetIntentCerts({{kUuid1, "cached"}});
  Write(AphFile{{Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}});
  ASSERT_TRUE(Manager()->ReadAphConfigFile());
  EXPECT_EQ(cache_->GetIntentCert(kUuid1), "cached");
  // An unknown uuid gives an empty result, which is distinct from a certificate with empty text.
  EXPECT_FALSE(cache_->GetIntentCert(kUuid2));
}

TEST_F(AphConfigTest, RewriteKeepsTheFileModeAndFailsCleanly) {
  const std::string path = Write(AphFile{{Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {}}}, {}});
  // Set explicitly, so that the mode checked later doesn't depend on the umask. A rewrite that put
  // a new file in place without copying the mode would lose it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const auto manager = Manager();
  ASSERT_TRUE(manager->ReadAphConfigFile());
  ASSERT_TRUE(manager->Serialize());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const auto elsewhere = boost::make_shared<AphConfigManager>(cache_, dir_.File("missing/appliance-info.xml"));
  // Given a good cluster, so the missing directory is what makes the write fail and not a lack of
  // hubs.
  elsewhere->SetCluster(manager->GetCluster());
  EXPECT_FALSE(elsewhere->Serialize());
  EXPECT_TRUE(log_.WaitFor("errorCode=\"MPA1035\""));
  EXPECT_TRUE(log_.WaitFor("Failed to write appliance info to file '" + dir_.File("missing/appliance-info.xml")));
}

// The daemon killed while it rewrites the appliance-info file: the file
// reads as the old hub list or the new one, never as a broken file.
TEST(AphConfigCrashTest, KilledDuringRewritesLeavesAReadableFile) {
  TempDir dir("zyn-aph-crash");
  const std::string path = dir.File("appliance-info.xml");
  AphFile one{{Hub{kUuid1, "10.0.0.1", "", "", "", "443", "false", "", {{"MP", kMp1, "true"}}}}, {}};
  AphFile two = one;
  two.hubs.push_back(Hub{kUuid2, "10.0.0.2", "", "", "", "443", "false", "", {}});
  dir.Write("one.xml", one.Xml());
  dir.Write("two.xml", two.Xml());
  // Reads a list and hands its cluster on; the shared pointer keeps it alive after the local
  // reader is gone. EXPECT is used because an ASSERT can't return from a lambda that yields a
  // value.
  auto cluster = [&](const char* name) {
    AphConfigManager reader(nullptr, dir.File(name));
    EXPECT_TRUE(reader.ReadAphConfigFile());
    return reader.GetCluster();
  };
  const auto small = cluster("one.xml");
  const auto large = cluster("two.xml");
  // A complete file is in place before the first round, so there is something readable at every
  // moment from the start.
  dir.Write("appliance-info.xml", one.Xml());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child rewrites without end and leaves only by a failure or by the kill, so it never gets
    // past this block into the checks of the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      library_log_level = FATAL;
      AphConfigManager writer(boost::make_shared<IntentCertCache>(), path);
      for (int i = 0;; ++i) {
        // Even turns write two hubs and odd turns one, starting with two, so successive rewrites
        // differ in length and content.
        writer.SetCluster(i % 2 ? small : large);
        // _exit skips the destructors of the objects copied by fork; otherwise the child would
        // clean up the temporary directory the parent still uses.
        if (!writer.Serialize()) ::_exit(1);
        const char byte = 1;
        // One byte for each finished rewrite tells the parent how far the child has come.
        if (::write(fds[1], &byte, 1) != 1) ::_exit(1);
      }
    }
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    // Waits for 1, 2 or 3 finished rewrites in turn (round 4 gives 4 % 3 = 1, so two bytes), then
    // the kill falls wherever the child is in its next ones.
    for (int i = 0; i <= round % 3; ++i) {
      char byte = 0;
      // The parent has closed its own write end, so if the child has left early the read returns 0
      // and the test fails instead of waiting forever.
      ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Collecting the child also makes sure that nothing writes to the file while it is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells the kill from an _exit(1), which would mean that a rewrite or the pipe failed.
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(fds[0]);
    AphConfigManager reader(nullptr, path);
    ASSERT_TRUE(reader.ReadAphConfigFile());
    const size_t hubs = reader.GetCluster()->GetMemberCount();
    // Which list survives depends on the moment of the kill, so both sizes are right, while a file
    // that can't be read has already failed above.
    EXPECT_TRUE(hubs == 1 || hubs == 2) << hubs;
  }
}

TEST(FormatCertificateTest, OneLineCertificatesGetTheirLinesBack) {
  // 150 characters make two full lines of 64 and a last one of 22, since 150 - 128 = 22.
  const std::string body(150, 'Q');
  const std::string expected = "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n" + std::string(64, 'Q') +
                               "\n" + std::string(22, 'Q') + "\n-----END CERTIFICATE-----\n";
  const std::string one_line = "-----BEGIN CERTIFICATE-----" + body + "-----END CERTIFICATE-----";
  // The blank falls after 100 characters, not at a multiple of 64, so the blanks must be taken out
  // before the body is cut into lines; turning each into a line feed would give lines of 100 and
  // 50.
  const std::string blanks = "-----BEGIN CERTIFICATE----- " + std::string(100, 'Q') + " " + std::string(50, 'Q') +
                             " -----END CERTIFICATE-----";
  // Only text with both header and footer and no line feed before its end is reformatted. A line
  // feed inside means the lines are already there, and without a header or footer the text is
  // handed back as it came. An empty body gives the two marker lines with nothing between them.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one line", one_line, expected},
      {"one line and a final line feed", one_line + "\n", expected},
      {"lines joined by blanks", blanks, expected},
      {"already in lines", expected, expected},
      {"line feeds anywhere", "abc\ndef", "abc\ndef"},
      {"no header", body + "-----END CERTIFICATE-----", body + "-----END CERTIFICATE-----"},
      {"no footer", "-----BEGIN CERTIFICATE-----" + body, "-----BEGIN CERTIFICATE-----" + body},
      {"empty body", "-----BEGIN CERTIFICATE----------END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AphConfigManager::FormatCertificate(c.in), c.out) << c.name;
}

TEST(HttpProxyTest, RoundRobinStartsAtTheSecondEndpoint) {
  AphConfigManager manager(nullptr, "");
  // Without endpoints the result is empty, so callers must test it before using it.
  EXPECT_FALSE(manager.GetNextHttpProxyEndpoint());
  manager.SetHttpProxyEndpoints({7,
                                 {zyn::net::Endpoint("tcp://10.1.0.1:3128"), zyn::net::Endpoint("tcp://10.1.0.2:3128"),
                                  zyn::net::Endpoint("tcp://10.1.0.3:3128")}});
  std::vector<std::string> order;
  // The position moves on before the endpoint is taken: with three endpoints the indexes are 1, 2,
  // 0, 1, 2, and the first of the list is used only at the third call.
  for (int i = 0; i < 5; ++i) order.push_back(manager.GetNextHttpProxyEndpoint()->uri());
  EXPECT_EQ(order, (std::vector<std::string>{"tcp://10.1.0.2:3128", "tcp://10.1.0.3:3128", "tcp://10.1.0.1:3128",
                                             "tcp://10.1.0.2:3128", "tcp://10.1.0.3:3128"}));
  // A shorter list after five calls: wherever the position stood, it must stay inside the new
  // list, and with a single endpoint each call gives that one.
  manager.SetHttpProxyEndpoints({0, {zyn::net::Endpoint("tcp://10.1.0.9:3128")}});
  EXPECT_EQ(manager.GetNextHttpProxyEndpoint()->uri(), "tcp://10.1.0.9:3128");
  EXPECT_EQ(manager.GetNextHttpProxyEndpoint()->uri(), "tcp://10.1.0.9:3128");
}

}  // namespace
}  // namespace zyn::mpa
