// The two-phase client-certificate update: the request table, the log file
// and the certificate and key files it leaves, a child process killed
// between the phases or between the two renames, corrupt and unwritable
// files, and the compaction.
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/mpa/security_context_update_handler.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace zyn::mpa {
namespace {

using quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
using quorix::zyn::messaging::ClientSecurityCtxUpdateTxn;
using quorix::zyn::messaging::FrameworkMpUnifiedMsg;
using quorix::zyn::messaging::GenericUnifiedMsg;
using testing::CertKeyPair;
using testing::FileMode;
using testing::ReadFileText;
using testing::WriteFileText;
using Type = ClientSecurityCtxUpdateRequestMsg::MsgType;

constexpr Type kPrepare = ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE;
constexpr Type kCommit = ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT;
constexpr Type kAbort = ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT;

// What the handler answered: "" for success, else the error text.
struct Answer {
  int replies = 0;
  std::string object_type;
  bool success = false;
  std::string error;
};

class CertUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pairs_dir_ = new testing::TempDir("cert-pairs");
    const int64_t now = ::time(nullptr);
    old_ = new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now - 3600, now + 365 * 86400));
    new_ = new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now - 3600, now + 730 * 86400));
    other_ = new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now - 3600, now + 730 * 86400));
    // A renewal of the old certificate for the same key.
    renewed_ =
        new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now - 60, now + 900 * 86400, old_->key_pem));
    expired_ = new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now - 7200, now - 3600));
    future_ = new CertKeyPair(testing::MakeCertKeyPair(pairs_dir_->path(), now + 3600, now + 7200));
  }
  static void TearDownTestSuite() {
    delete old_;
    delete new_;
    delete other_;
    delete renewed_;
    delete expired_;
    delete future_;
    delete pairs_dir_;
  }

  void SetUp() override {
    ::setenv("ZYN_ROOT", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_.File("etc"));
    SetNodeType("zyn-kvo");
    WriteFileText(cert_file_, old_->cert_pem);
    WriteFileText(key_file_, old_->key_pem);
    ::chmod(key_file_.c_str(), 0600);
  }
  void TearDown() override { ::unsetenv("ZYN_ROOT"); }

  void SetNodeType(const std::string& type) {
    WriteFileText(dir_.File("etc/zyn_issue"), "product: zyn\nnode-type: " + type + "\n");
  }

  std::unique_ptr<TnSecurityContextUpdateHandler> NewHandler(TnSecurityContextUpdateHandler::Options options = {}) {
    return std::make_unique<TnSecurityContextUpdateHandler>(log_file_, cert_file_, key_file_, options, timers_);
  }

  static Answer Send(TnSecurityContextUpdateHandler& handler, const ClientSecurityCtxUpdateRequestMsg& request) {
    Answer answer;
    handler.HandleRequest(request, [&](const GenericUnifiedMsg& reply) {
      ++answer.replies;
      FrameworkMpUnifiedMsg unified;
      EXPECT_TRUE(unified.ParseFromString(reply.payload()));
      answer.object_type = unified.object_type();
      answer.success = unified.client_security_ctx_update_response().success();
      answer.error = unified.client_security_ctx_update_response().error();
    });
    EXPECT_EQ(answer.replies, 1);
    return answer;
  }
  static Answer Send(TnSecurityContextUpdateHandler& handler, Type type, uint64_t version,
                     const std::string& cert = std::string(), const std::string& key = std::string()) {
    ClientSecurityCtxUpdateRequestMsg request;
    request.set_msg_type(type);
    if (version != 0) request.set_version(version);
    if (!cert.empty()) request.set_certificate(cert);
    if (!key.empty()) request.set_private_key(key);
    return Send(handler, request);
  }
  static Answer Prepare(TnSecurityContextUpdateHandler& handler, uint64_t version, const CertKeyPair& pair) {
    return Send(handler, kPrepare, version, pair.cert_pem, pair.key_pem);
  }

  // Writes a log file holding `entries` (type, version, pair or none).
  struct Entry {
    Type type;
    uint64_t version;
    const CertKeyPair* pair = nullptr;
    bool with_key = true;
  };
  void WriteLog(std::initializer_list<Entry> entries) {
    ClientSecurityCtxUpdateTxn txn;
    for (const Entry& e : entries) {
      auto* entry = txn.add_entries();
      entry->set_version(e.version);
      entry->set_msg_type(e.type);
      if (e.pair) entry->set_certificate(e.pair->cert_pem);
      if (e.pair && e.with_key) entry->set_private_key(e.pair->key_pem);
    }
    WriteFileText(log_file_, txn.SerializeAsString());
  }

  ClientSecurityCtxUpdateTxn ReadLog() const {
    ClientSecurityCtxUpdateTxn txn;
    EXPECT_TRUE(txn.ParseFromString(ReadFileText(log_file_)));
    return txn;
  }

  // Runs the child on this test's files; true when it died of SIGKILL.
  bool RunChildUntilKilled(uint64_t version, const CertKeyPair& pair, const std::string& point) {
    WriteFileText(dir_.File("child-cert.pem"), pair.cert_pem);
    WriteFileText(dir_.File("child-key.pem"), pair.key_pem);
    std::vector<std::string> args = {ZYN_CERT_UPDATE_CHILD_PATH,
                                     log_file_,
                                     cert_file_,
                                     key_file_,
                                     std::to_string(version),
                                     dir_.File("child-cert.pem"),
                                     dir_.File("child-key.pem"),
                                     point};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static testing::TempDir* pairs_dir_;
  static CertKeyPair* old_;
  static CertKeyPair* new_;
  static CertKeyPair* other_;
  static CertKeyPair* renewed_;
  static CertKeyPair* expired_;
  static CertKeyPair* future_;

  testing::TempDir dir_{"cert-update"};
  const std::string log_file_ = dir_.File("mpa-txn");
  const std::string cert_file_ = dir_.File("host-cert.pem");
  const std::string key_file_ = dir_.File("host-privkey.pem");
  zyn::testing::ManualTimerFactory timers_;
};

testing::TempDir* CertUpdateTest::pairs_dir_ = nullptr;
CertKeyPair* CertUpdateTest::old_ = nullptr;
CertKeyPair* CertUpdateTest::new_ = nullptr;
CertKeyPair* CertUpdateTest::other_ = nullptr;
CertKeyPair* CertUpdateTest::renewed_ = nullptr;
CertKeyPair* CertUpdateTest::expired_ = nullptr;
CertKeyPair* CertUpdateTest::future_ = nullptr;

TEST_F(CertUpdateTest, UnsupportedOrDisabledNodesRefuseEveryRequestAndLeaveTheLogAlone) {
  struct Case {
    const char* node_type;
    bool enabled;
    const char* error;
  };
  for (const Case& c : {Case{"zyn-manager", true, "Unsupported platform"},
                        Case{"zyn-kvo", false, "Runtime security context update administratively disabled"},
                        Case{"zyn-edge", false, "Runtime security context update administratively disabled"}}) {
    SCOPED_TRACE(c.node_type);
    SetNodeType(c.node_type);
    auto handler = NewHandler({c.enabled, 30});
    EXPECT_TRUE(handler->Init());
    EXPECT_FALSE(std::filesystem::exists(log_file_));
    const Answer answer = Prepare(*handler, 5, *new_);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
  }
}

// Temporaries of writes a crash cut short (one holds a new key) are gone
// once the log is initialised; other files in the directory stay.
TEST_F(CertUpdateTest, InitRemovesStaleTemporariesOfTheLogCertificateAndKey) {
  const std::vector<std::string> stale = {".mpa-txn.tmp.Ab12Cd", ".host-cert.pem.tmp.000000",
                                          ".host-privkey.pem.tmp.zZ9yY8"};
  for (const auto& name : stale) WriteFileText(dir_.File(name), "left by a crash");
  WriteFileText(dir_.File(".unrelated.tmp.Ab12Cd"), "not ours");
  SetNodeType("zyn-edge");
  auto handler = NewHandler({true, 30});
  ASSERT_TRUE(handler->Init());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir_.File(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(dir_.File(".unrelated.tmp.Ab12Cd")));
}

TEST_F(CertUpdateTest, RequestsOutsideTheProtocolAreRefusedWithoutChangingTheLog) {
  SetNodeType("zyn-edge");
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  ClientSecurityCtxUpdateRequestMsg no_type;
  no_type.set_version(5);
  EXPECT_EQ(Send(*handler, no_type).error, "No message type in request");

  struct Step {
    Type type;
    uint64_t version;
    bool with_cert;
    const char* error;  // "" for success
  };
  const Step steps[] = {
      {ClientSecurityCtxUpdateRequestMsg::INVALID, 5, true, "Message type is INVALID"},
      {static_cast<Type>(7), 5, true, "Unknown message type in request"},
      {kPrepare, 0, true, "Invalid or missing cert or version in CLIENT_PREPARE"},
      {kPrepare, 5, false, "Invalid or missing cert or version in CLIENT_PREPARE"},
      {kCommit, 0, false, "Invalid or missing version in CLIENT_COMMIT"},
      {kAbort, 0, false, "Invalid or missing version in CLIENT_ABORT"},
      {kCommit, 5, false, "Unexpected CLIENT_COMMIT received."},
      {kAbort, 5, false, "Unexpected CLIENT_ABORT received."},
      {kPrepare, 5, true, ""},
      {kAbort, 5, false, ""},
      {kPrepare, 5, true, "Unexpected CLIENT_PREPARE received."},
      {kCommit, 5, false, "Unexpected CLIENT_COMMIT received."},
      {kPrepare, 6, true, ""},
      {kCommit, 6, false, ""},
      {kCommit, 6, false, ""},  // a repeated commit of the committed version
      {kAbort, 6, false, "Unexpected CLIENT_ABORT received."},
      {kPrepare, 4, true, ""},
      {kCommit, 4, false, "Unexpected CLIENT_COMMIT received."},  // below the committed 6
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + std::to_string(step.version) + " " + step.error);
    const std::string log_before = ReadFileText(log_file_);
    const Answer answer = Send(*handler, step.type, step.version, step.with_cert ? new_->cert_pem : std::string(),
                               step.with_cert ? new_->key_pem : std::string());
    EXPECT_EQ(answer.object_type, "com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg");
    EXPECT_EQ(answer.success, std::string(step.error).empty());
    EXPECT_EQ(answer.error, step.error);
    if (!answer.success) {
      EXPECT_EQ(ReadFileText(log_file_), log_before);
    }
  }
  EXPECT_EQ(handler->txn_log()->GetCommittedVersion(), 6u);
}

TEST_F(CertUpdateTest, CommitWritesThePreparedTextsByteForByteWithTheKeyOwnerOnly) {
  ::unlink(key_file_.c_str());
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_EQ(FileMode(log_file_), 0600);
  EXPECT_EQ(ReadFileText(log_file_), "");

  EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  ASSERT_EQ(ReadLog().entries_size(), 1);
  EXPECT_EQ(ReadLog().entries(0).private_key(), new_->key_pem);

  EXPECT_TRUE(Send(*handler, kCommit, 5).success);
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_EQ(FileMode(key_file_), 0600);
  EXPECT_EQ(FileMode(log_file_), 0600);
  EXPECT_EQ(ReadLog().entries_size(), 2);
}

TEST_F(CertUpdateTest, RepeatedPrepareIsAcceptedOnlyWithTheSameMaterial) {
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
  EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
  const Answer differing = Prepare(*handler, 5, *other_);
  EXPECT_FALSE(differing.success);
  EXPECT_EQ(differing.error, "Unexpected CLIENT_PREPARE received.");
  EXPECT_TRUE(Send(*handler, kCommit, 5).success);
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
}

TEST_F(CertUpdateTest, PrepareRefusesACertificateThatCannotBeUsedWithItsKey) {
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  struct Case {
    std::string cert;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", new_->key_pem,
       "Certificate in CLIENT_PREPARE does not parse"},
      {new_->cert_pem, other_->key_pem, "Private key in CLIENT_PREPARE does not match the certificate"},
      {new_->cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "Private key in CLIENT_PREPARE does not match the certificate"},
      {new_->cert_pem, "", "Certificate in CLIENT_PREPARE does not match the private key on disk"},
      {expired_->cert_pem, expired_->key_pem, "Certificate in CLIENT_PREPARE has expired"},
      {future_->cert_pem, future_->key_pem, "Certificate in CLIENT_PREPARE is not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Answer answer = Send(*handler, kPrepare, 5, c.cert, c.key);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, c.error);
    // Nothing was recorded: a commit finds no prepare.
    EXPECT_EQ(Send(*handler, kCommit, 5).error, "Unexpected CLIENT_COMMIT received.");
    EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
    EXPECT_EQ(ReadFileText(key_file_), old_->key_pem);
  }
  EXPECT_EQ(ReadLog().entries_size(), 0);
  {
    SCOPED_TRACE("after a restart");
    auto restarted = NewHandler();
    ASSERT_TRUE(restarted->Init());
    EXPECT_EQ(restarted->txn_log()->GetCommittedVersion(), 0u);
    EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
    EXPECT_EQ(ReadFileText(key_file_), old_->key_pem);
  }

  // A renewal that keeps the key: no key sent, only the certificate written.
  EXPECT_TRUE(Send(*handler, kPrepare, 5, renewed_->cert_pem).success);
  EXPECT_TRUE(Send(*handler, kCommit, 5).success);
  EXPECT_EQ(ReadFileText(cert_file_), renewed_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), old_->key_pem);
}

TEST_F(CertUpdateTest, CommitChecksAKeylessRenewalAgainstTheKeyOnDiskThen) {
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  // A renewal for the current key, then a new pair that replaces the key.
  EXPECT_TRUE(Send(*handler, kPrepare, 6, renewed_->cert_pem).success);
  EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
  EXPECT_TRUE(Send(*handler, kCommit, 5).success);
  const std::string log_before = ReadFileText(log_file_);
  const Answer answer = Send(*handler, kCommit, 6);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "Certificate of version 6 does not match the private key on disk");
  EXPECT_EQ(ReadFileText(log_file_), log_before);
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_EQ(handler->txn_log()->GetCommittedVersion(), 5u);

  // A restart applies nothing of version 6, and its commit is still refused.
  auto restarted = NewHandler();
  ASSERT_TRUE(restarted->Init());
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_EQ(Send(*restarted, kCommit, 6).error, "Certificate of version 6 does not match the private key on disk");
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
}

TEST_F(CertUpdateTest, CommitRefusesACertificateThatExpiredSinceItsPrepare) {
  // Prepared while it was valid, as the log of an earlier run holds it.
  WriteLog({{kPrepare, 7, expired_}});
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  const std::string log_before = ReadFileText(log_file_);
  const Answer answer = Send(*handler, kCommit, 7);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "Certificate of version 7 has expired");
  EXPECT_EQ(ReadFileText(log_file_), log_before);
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), old_->key_pem);
  // It may still be withdrawn.
  EXPECT_TRUE(Send(*handler, kAbort, 7).success);
}

TEST_F(CertUpdateTest, InitNeverRollsForwardToAMismatchedPair) {
  // Committed: a key-less renewal of the old key, while the key on disk is
  // another one; writing the renewal would leave the pair mismatched.
  WriteLog({{kPrepare, 6, renewed_, false}, {kCommit, 6}});
  WriteFileText(key_file_, new_->key_pem);
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_FALSE(ClientTxnLog::RepairPairOnDisk(log_file_, cert_file_, key_file_));
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);
}

TEST_F(CertUpdateTest, PreparedVersionSurvivesAKillAndCommitsAfterRestart) {
  ASSERT_TRUE(RunChildUntilKilled(5, *new_, "after-prepare"));
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);

  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  ASSERT_EQ(handler->txn_log()->GetEntries(5).size(), 1u);
  EXPECT_TRUE(Send(*handler, kCommit, 5).success);
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_EQ(FileMode(key_file_), 0600);
}

TEST_F(CertUpdateTest, KillBetweenTheRenamesRollsForwardAtInit) {
  ASSERT_TRUE(RunChildUntilKilled(5, *new_, "between-renames"));
  // The new key with the old certificate: a pair that does not match.
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  EXPECT_EQ(ReadFileText(cert_file_), old_->cert_pem);

  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
  // The files now hold version 5: the next compaction lets it go.
  EXPECT_EQ(handler->txn_log()->GetCommittedVersion(), 5u);
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(handler->txn_log()->GetCommittedVersion(), 0u);
  EXPECT_EQ(ReadLog().entries_size(), 0);
}

TEST_F(CertUpdateTest, HalfAppliedPairIsRepairedWhereUpdatesAreOffAndBeforeInit) {
  struct Case {
    const char* name;
    const char* node_type;  // at the restart
    bool enabled;
    bool before_init;  // the start-up repair, without a log object
  };
  for (const Case& c : {Case{"unsupported node", "zyn-manager", true, false}, Case{"disabled", "zyn-kvo", false, false},
                        Case{"at start-up", "zyn-kvo", true, true}}) {
    SCOPED_TRACE(c.name);
    SetNodeType("zyn-kvo");
    ::unlink(log_file_.c_str());
    WriteFileText(cert_file_, old_->cert_pem);
    WriteFileText(key_file_, old_->key_pem);
    ASSERT_TRUE(RunChildUntilKilled(5, *new_, "between-renames"));
    ASSERT_EQ(ReadFileText(cert_file_), old_->cert_pem);
    const std::string log_before = ReadFileText(log_file_);

    SetNodeType(c.node_type);
    if (c.before_init) {
      EXPECT_TRUE(ClientTxnLog::RepairPairOnDisk(log_file_, cert_file_, key_file_));
    } else {
      auto handler = NewHandler({c.enabled, 30});
      EXPECT_TRUE(handler->Init());
    }
    EXPECT_EQ(ReadFileText(cert_file_), new_->cert_pem);
    EXPECT_EQ(ReadFileText(key_file_), new_->key_pem);
    EXPECT_EQ(FileMode(key_file_), 0600);
    // The log is only read.
    EXPECT_EQ(ReadFileText(log_file_), log_before);
  }
}

TEST_F(CertUpdateTest, InitNeverOverwritesAMatchingPair) {
  // Version 5 committed in the log, while the files hold another pair that
  // matches (put in place by hand).
  ClientSecurityCtxUpdateTxn txn;
  auto* prepare = txn.add_entries();
  prepare->set_version(5);
  prepare->set_msg_type(kPrepare);
  prepare->set_certificate(new_->cert_pem);
  prepare->set_private_key(new_->key_pem);
  auto* commit = txn.add_entries();
  commit->set_version(5);
  commit->set_msg_type(kCommit);
  WriteFileText(log_file_, txn.SerializeAsString());
  WriteFileText(cert_file_, other_->cert_pem);
  WriteFileText(key_file_, other_->key_pem);

  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_EQ(ReadFileText(cert_file_), other_->cert_pem);
  EXPECT_EQ(ReadFileText(key_file_), other_->key_pem);
  EXPECT_EQ(handler->txn_log()->GetCommittedVersion(), 5u);
}

TEST_F(CertUpdateTest, CorruptLogIsMovedAsideAndTheLogStartsEmpty) {
  const std::string garbage = "\xff\xff\xff\xff not a transaction record";
  WriteFileText(log_file_, garbage);
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  EXPECT_EQ(ReadFileText(log_file_), "");
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("mpa-txn.corrupt.", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFileText(aside[0]), garbage);
  EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
}

TEST_F(CertUpdateTest, FailedWritesGetFailureReplies) {
  {
    SCOPED_TRACE("log in a missing directory");
    auto handler = std::make_unique<TnSecurityContextUpdateHandler>(dir_.File("missing/mpa-txn"), cert_file_, key_file_,
                                                                    TnSecurityContextUpdateHandler::Options{}, timers_);
    EXPECT_TRUE(handler->Init());
    const Answer answer = Prepare(*handler, 5, *new_);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, "CLIENT_PREPARE write to txn log failed.");
  }
  {
    SCOPED_TRACE("certificate file that cannot be replaced");
    const std::string cert_dir = dir_.File("cert-is-a-directory");
    std::filesystem::create_directories(cert_dir + "/inside");
    auto handler = std::make_unique<TnSecurityContextUpdateHandler>(log_file_, cert_dir, key_file_,
                                                                    TnSecurityContextUpdateHandler::Options{}, timers_);
    ASSERT_TRUE(handler->Init());
    EXPECT_TRUE(Prepare(*handler, 5, *new_).success);
    const Answer answer = Send(*handler, kCommit, 5);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, "CLIENT_COMMIT write to cert and key files failed.");
    // The key went back: the pair on disk still matches.
    EXPECT_EQ(ReadFileText(key_file_), old_->key_pem);
  }
}

// The files' directory made read-only by a read-only bind mount of it, in a
// child with a mount namespace of its own (file modes do not bind root, as
// which CI runs): the PREPARE is refused and the pair on disk stays.
TEST_F(CertUpdateTest, ReadOnlyDirectoryRefusesThePrepare) {
  auto handler = NewHandler();
  ASSERT_TRUE(handler->Init());
  const std::string key_before = ReadFileText(key_file_);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* dir = dir_.path().c_str();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    if (::access(dir, W_OK) == 0 || errno != EROFS) ::_exit(3);
    const Answer answer = Prepare(*handler, 5, *new_);
    if (answer.success) ::_exit(1);
    ::_exit(answer.error == "CLIENT_PREPARE write to txn log failed." ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  // 1: answered success; 2: another error; 3: the directory was writable.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileText(key_file_), key_before);
}

TEST_F(CertUpdateTest, CompactionDropsFinishedVersions) {
  auto handler = NewHandler({true, 0});
  ASSERT_TRUE(handler->Init());
  // An interval of 0 takes the default.
  EXPECT_EQ(handler->txn_log()->compaction_period_ns(), int64_t{30} * 1000000000);
  ClientTxnLog& log = *handler->txn_log();

  EXPECT_TRUE(Prepare(*handler, 3, *new_).success);
  EXPECT_TRUE(Send(*handler, kCommit, 3).success);
  EXPECT_TRUE(Prepare(*handler, 4, *other_).success);
  EXPECT_TRUE(Prepare(*handler, 5, *other_).success);
  EXPECT_TRUE(Send(*handler, kAbort, 5).success);
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_TRUE(log.GetEntries(3).empty());
  EXPECT_TRUE(log.GetEntries(5).empty());
  EXPECT_EQ(log.GetEntries(4).size(), 1u);
  EXPECT_EQ(log.GetCommittedVersion(), 0u);
  ASSERT_EQ(ReadLog().entries_size(), 1);
  EXPECT_EQ(ReadLog().entries(0).version(), 4u);

  // A committed version whose texts the files do not hold stays.
  EXPECT_TRUE(Send(*handler, kCommit, 4).success);
  WriteFileText(cert_file_, old_->cert_pem);
  log.PeriodicCompaction();
  EXPECT_EQ(log.GetCommittedVersion(), 4u);
}

}  // namespace
}  // namespace zyn::mpa
