// The revocation cache against the configuration database server: what a
// stored cache brings back, how it merges with memory, and that every
// change reaches the database even when reads or writes fail.
#include <climits>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/rpc/crl/crl_harness.h"

namespace zyn::rpc::testing {
namespace {

using quorix::zyn::cavedb::CrlCertificateMsg;
using quorix::zyn::cavedb::CrlCertificatesCacheMsg;
using Method = zyn::cavedb::server::CaveDbServiceImpl::Method;
using Fault = zyn::cavedb::server::CaveDbServiceImpl::Fault;
using Check = CrlMgr::CheckStatus;

// Adds what the cache tests share: one trusted connection that gets the worker going, and helpers
// that build stored caches by hand.
class CrlCacheTest : public CrlFixture {
 protected:
  // Starts the worker, and with it the database client, with a connection
  // whose chain the trust peer trusts; waits until the stored cache has
  // been asked for.
  void LoadCache() {
    StartOnline(*trust_x_);
    loader_ = ConnectPeer(pki().Peer("loader-peer"));
    ASSERT_TRUE(loader_);
    // This shows only that the read request has arrived, not that its answer has been merged.
    // Tests therefore wait on Cache() or on a log line before they check the contents.
    ASSERT_TRUE(db_->service().WaitReceived(Method::GET_OBJECTS, 1, kWait));
  }

  // Fills every field of a record and uses last_checked, in seconds, for both timestamps. Tests
  // about missing fields or differing timestamps build or change the message themselves.
  static CrlCertificateMsg Record(const std::string& pem, int32_t status, int64_t last_checked) {
    CrlCertificateMsg record;
    record.set_pem(pem);
    record.set_timestamp(last_checked);
    record.set_last_checked_timestamp(last_checked);
    record.set_is_self_signed(false);
    record.set_cert_status(static_cast<uint32_t>(status));
    record.set_error_string("stored");
    return record;
  }
  static std::string Serialized(const std::vector<CrlCertificateMsg>& records) {
    CrlCertificatesCacheMsg cache;
    for (const auto& record : records) *cache.add_certificates() = record;
    return cache.SerializeAsString();
  }
  // The manual clock stands still unless a test advances it, so a value loaded as "now" can be
  // compared for equality.
  int64_t now_seconds() { return time_.Now() / CrlMgr::kNsPerSecond; }

  // Held by the fixture so that the connection made by LoadCache stays referenced for the rest of
  // the test.
  std::shared_ptr<RpcConnection> loader_;
};

// Four stored entries give three loaded ones: the entry at index 1 has no pem, and a record cannot
// be keyed without it. The others show the default for each missing field and that present fields
// are kept.
TEST_F(CrlCacheTest, StoredRecordsLoadWithDefaultsForMissingFields) {
  LogCapture log;
  const std::string pem_a = ChainPem(pki().Peer("stored-a").cert);
  const std::string pem_b = ChainPem(pki().Peer("stored-b").cert);
  const std::string pem_s = ChainPem(pki().SelfSigned("stored-self").cert);
  CrlCertificatesCacheMsg cache;
  cache.add_certificates()->set_pem(pem_a);            // every other field missing
  cache.add_certificates()->set_cert_status(2);        // no pem: skipped
  CrlCertificateMsg* self = cache.add_certificates();  // no is_self_signed
  self->set_pem(pem_s);
  self->set_timestamp(1000);
  self->set_last_checked_timestamp(2000);
  self->set_cert_status(7);
  self->set_error_string("expired");
  // Peer chains hold two certificates, so the flag set here contradicts the chain. The load must
  // keep the stored flag instead of working it out again.
  CrlCertificateMsg* flagged = cache.add_certificates();
  *flagged = Record(pem_b, CrlMgr::CACHE_REVOKED, 3000);
  flagged->set_is_self_signed(true);
  StoreCache(cache.SerializeAsString());

  LoadCache();
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().size() == 3; }));
  EXPECT_TRUE(log.WaitFor("CrlMgr: No Certificae was found at index: 1 in CaveDB Cache"));
  const auto loaded = node_->crl().Cache();
  const auto& a = loaded.at(pem_a);
  EXPECT_EQ(a.timestamp, now_seconds());
  EXPECT_EQ(a.last_checked_timestamp, now_seconds());
  EXPECT_FALSE(a.is_self_signed);  // two certificates
  // A missing status loads as revoked, so an incomplete record refuses its chain instead of
  // letting it in.
  EXPECT_EQ(a.cert_status, CrlMgr::CACHE_REVOKED);
  EXPECT_EQ(a.error_string, "N.A.");
  const auto& s = loaded.at(pem_s);
  EXPECT_TRUE(s.is_self_signed);  // one self-signed certificate
  EXPECT_EQ(s.timestamp, 1000);
  EXPECT_EQ(s.last_checked_timestamp, 2000);
  EXPECT_EQ(s.cert_status, 7);
  EXPECT_EQ(s.error_string, "expired");
  EXPECT_TRUE(loaded.at(pem_b).is_self_signed);

  // Each chain is now refused as it comes up, with the record's reason.
  const std::vector<std::pair<const CrlPki::Files*, CloseReason>> refused = {
      {&pki().Peer("stored-a"), CloseReason::CERTIFICATES_REVOKED},
      {&pki().SelfSigned("stored-self"), CloseReason::SELF_SIGNED_VALIDATION_FAILED},
      // The record says self-signed, whatever the chain presented.
      {&pki().Peer("stored-b"), CloseReason::SELF_SIGNED_VALIDATION_FAILED},
  };
  // These chains are judged from the loaded records alone. The request count after the loop
  // confirms that no refusal needed the trust peer.
  for (const auto& [files, reason] : refused) {
    auto connection = ConnectPeer(*files);
    ASSERT_TRUE(connection);
    EXPECT_EQ(node_->WaitClosed(connection), reason) << files->cert;
  }
  EXPECT_EQ(trust_x_->request_count(), 1u);  // the loader only
}

TEST_F(CrlCacheTest, OnlyTheFirstStoredObjectIsRead) {
  const std::string pem_a = ChainPem(pki().Peer("first-object").cert);
  const std::string pem_b = ChainPem(pki().Peer("second-object").cert);
  // Both puts leave out the replace flag that StoreCache sets, so the database ends up with two
  // objects of the cache type.
  quorix::zyn::cavedb::ModifyBatchMsg batch;
  for (const std::string& pem : {pem_a, pem_b}) {
    auto* put = batch.add_requests()->add_modify()->mutable_put();
    put->mutable_object()->set_type(CrlMgr::kCacheObjectType);
    put->mutable_object()->set_data(Serialized({Record(pem, CrlMgr::CACHE_REVOKED, 1000)}));
  }
  ASSERT_TRUE(db_->store().Apply(batch).ok());
  LoadCache();
  // Once the first record is in memory the answer has been handled, which gives the missing second
  // record its meaning.
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().count(pem_a) == 1; }));
  EXPECT_EQ(node_->crl().Cache().count(pem_b), 0u);
  auto second = ConnectPeer(pki().Peer("second-object"));
  ASSERT_TRUE(second);
  // The second chain has no record in memory, so it is checked with the trust peer, whose default
  // reply is trusted, despite the revoked record in the second object.
  ASSERT_TRUE(node_->WaitEntry(second, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
}

TEST_F(CrlCacheTest, StoredCacheThatDoesNotParseIsIgnored) {
  LogCapture log;
  const std::string pem = ChainPem(pki().Peer("half-parsed").cert);
  // A whole record, then a field cut short.
  StoreCache(Serialized({Record(pem, CrlMgr::CACHE_REVOKED, 1000)}) + std::string("\x0a\x05"
                                                                                  "ab",
                                                                                  4));
  LoadCache();
  ASSERT_TRUE(log.WaitFor("CrlMgr: the cache stored in cavedb does not parse, ignoring it"));
  // The first record was complete and said revoked. An empty cache shows that a failed parse
  // discards everything, including what had been read before the error.
  EXPECT_TRUE(node_->crl().Cache().empty());
  auto connection = ConnectPeer(pki().Peer("half-parsed"));
  ASSERT_TRUE(connection);
  // Had the revoked record survived, this chain would have been refused.
  ASSERT_TRUE(node_->WaitEntry(connection, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_FALSE(node_->closed(connection));
}

// The limit is exclusive: a failed record 899 seconds old still refuses its chain, while one
// exactly 900 seconds old no longer does. The clock does not move during the test, so these ages
// stay exact.
TEST_F(CrlCacheTest, RecordsWrittenLessThan15MinutesAgoRefuseAFailedChain) {
  const std::string pem_recent = ChainPem(pki().Peer("failed-recent").cert);
  const std::string pem_older = ChainPem(pki().Peer("failed-older").cert);
  StoreCache(Serialized({Record(pem_recent, CrlMgr::CACHE_FAILED, now_seconds() - 899),
                         Record(pem_older, CrlMgr::CACHE_FAILED, now_seconds() - 900)}));
  LoadCache();
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().size() == 2; }));
  auto recent = ConnectPeer(pki().Peer("failed-recent"));
  auto older = ConnectPeer(pki().Peer("failed-older"));
  ASSERT_TRUE(recent && older);
  EXPECT_EQ(node_->WaitClosed(recent), CloseReason::CRL_VALIDATION_FAILED);
  // Let in, counted as trusted for 15 minutes, then asked.
  ASSERT_TRUE(node_->WaitEntry(older, [&](const auto& e) {
    return e.status == Check::CHECKED_OK &&
           e.next_check_time == time_.Now() + CrlMgr::kRetrySeconds * CrlMgr::kNsPerSecond;
  }));
  EXPECT_EQ(trust_x_->request_count(), 1u);  // the loader only
}

// Stored timestamps are seconds that the manager turns into nanoseconds: a
// value that cannot be is corrupt and loads as now, with a warning, like a
// missing one. A Failed record thus refuses its chain for 15 minutes.
TEST_F(CrlCacheTest, StoredTimestampsOutOfRangeLoadAsNow) {
  // The two flags say whether each timestamp is expected back as stored or replaced by the current
  // time.
  struct Case {
    const char* cn;
    int64_t timestamp;
    int64_t last_checked;
    bool timestamp_kept;
    bool last_checked_kept;
  };
  // The highest second count accepted: it still fits in 64 bits as nanoseconds with two days to
  // spare. In numbers, 9223372036 - 172800 = 9223199236.
  const int64_t top = INT64_MAX / CrlMgr::kNsPerSecond - 2 * CrlMgr::kDaySeconds;
  // The rows test both edges, -1 against 0 and top + 1 against top. Rows with one good and one bad
  // value show that each timestamp is judged separately, so a bad one does not spoil the other.
  const Case cases[] = {
      {"corrupt-max", INT64_MAX, INT64_MAX, false, false},
      {"corrupt-min", INT64_MIN, INT64_MIN, false, false},
      {"corrupt-negative", -1, 1000, false, true},
      {"corrupt-above-top", 1000, top + 1, true, false},
      {"corrupt-at-top", top, 0, true, true},
  };
  LogCapture log;
  std::vector<CrlCertificateMsg> records;
  for (const Case& c : cases) {
    CrlCertificateMsg record = Record(ChainPem(pki().Peer(c.cn).cert), CrlMgr::CACHE_FAILED, 0);
    record.set_timestamp(c.timestamp);
    record.set_last_checked_timestamp(c.last_checked);
    records.push_back(record);
  }
  StoreCache(Serialized(records));
  LoadCache();
  // A bad timestamp does not cost the record its place: all five entries load.
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().size() == std::size(cases); }));
  const auto loaded = node_->crl().Cache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn);
    const auto& record = loaded.at(ChainPem(pki().Peer(c.cn).cert));
    EXPECT_EQ(record.timestamp, c.timestamp_kept ? c.timestamp : now_seconds());
    EXPECT_EQ(record.last_checked_timestamp, c.last_checked_kept ? c.last_checked : now_seconds());
  }
  // The two expected messages carry INT64_MAX and INT64_MIN, taken from the first two rows, and
  // cover one timestamp field each.
  EXPECT_TRUE(log.WaitFor("CrlMgr: timestamp 9223372036854775807 out of range for certificate entry"));
  EXPECT_TRUE(log.WaitFor("CrlMgr: last_checked_timestamp -9223372036854775808 out of range for certificate entry"));
  // Written "now": refused at once.
  auto refused = ConnectPeer(pki().Peer("corrupt-max"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(node_->WaitClosed(refused), CloseReason::CRL_VALIDATION_FAILED);
}

// Such a record neither refuses nor vouches for its chain. Both chains are asked about, and the
// trust peer's replies alone make one stay and the other close.
TEST_F(CrlCacheTest, RecordOfStatusNoneCarriesNoVerdict) {
  const std::string pem_kept = ChainPem(pki().Peer("none-trusted").cert);
  const std::string pem_revoked = ChainPem(pki().Peer("none-revoked").cert);
  StoreCache(Serialized({Record(pem_kept, CrlMgr::CACHE_NONE, 1000), Record(pem_revoked, CrlMgr::CACHE_NONE, 1000)}));
  trust_x_->SetReply("none-revoked", TrustPeer::Revoked());
  LoadCache();
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().size() == 2; }));
  auto kept = ConnectPeer(pki().Peer("none-trusted"));
  auto revoked = ConnectPeer(pki().Peer("none-revoked"));
  ASSERT_TRUE(kept && revoked);
  ASSERT_TRUE(node_->WaitEntry(kept, [](const auto& e) { return e.status == Check::CHECKED_OK; }));
  EXPECT_EQ(node_->WaitClosed(revoked), CloseReason::CERTIFICATES_REVOKED);
  // The verdict replaces the empty record.
  ASSERT_TRUE(WaitUntil([&] {
    auto record = StoredRecord(pem_revoked);
    return record && record->cert_status() == static_cast<uint32_t>(CrlMgr::CACHE_REVOKED);
  }));
  // One request for the loader and one for each of the two chains.
  EXPECT_EQ(trust_x_->request_count(), 3u);
}

TEST_F(CrlCacheTest, WritesHoldTheWholeCacheOrderedByPem) {
  trust_x_->SetDefaultReply(TrustPeer::Revoked());
  StartOnline(*trust_x_);
  std::vector<std::string> pems;
  // The connections are made out of name order, and the expected order comes from sorting the PEM
  // texts, so neither arrival nor name decides it.
  for (const char* cn : {"order-c", "order-a", "order-b"}) {
    auto connection = ConnectPeer(pki().Peer(cn));
    ASSERT_TRUE(connection);
    ASSERT_EQ(node_->WaitClosed(connection), CloseReason::CERTIFICATES_REVOKED);
    pems.push_back(ChainPem(pki().Peer(cn).cert));
  }
  std::sort(pems.begin(), pems.end());
  // Verdicts arrive one by one and may be written in several steps, so wait for the write that
  // holds all three.
  ASSERT_TRUE(WaitUntil([&] { return StoredCache() && StoredCache()->certificates_size() == 3; }));
  const auto stored = *StoredCache();
  // Zero is also what an unset version reads as, so presence is checked separately. The loop below
  // does the same for the record fields, which must be written even when they hold a default
  // value.
  EXPECT_TRUE(stored.has_version());
  EXPECT_EQ(stored.version(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stored.certificates(i).pem(), pems[static_cast<size_t>(i)]) << i;
    for (bool present : {stored.certificates(i).has_timestamp(), stored.certificates(i).has_last_checked_timestamp(),
                         stored.certificates(i).has_is_self_signed(), stored.certificates(i).has_cert_status(),
                         stored.certificates(i).has_error_string()}) {
      EXPECT_TRUE(present) << i;
    }
  }
  // However many writes it took, each replaces the stored object instead of adding another.
  EXPECT_EQ(db_->store().Objects(CrlMgr::kCacheObjectType).size(), 1u);
}

TEST_F(CrlCacheTest, FailedWriteStaysDirtyAndIsRetried) {
  // Set before the node starts, so that the very first write already fails.
  db_->service().SetFault(Method::MODIFY, Fault::Fail(Status(StatusCode::UNAVAILABLE)));
  trust_x_->SetReply("unwritten", TrustPeer::Revoked());
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("unwritten"));
  ASSERT_TRUE(connection);
  ASSERT_EQ(node_->WaitClosed(connection), CloseReason::CERTIFICATES_REVOKED);
  // Refused writes are retried, and the change stays unconfirmed.
  ASSERT_TRUE(db_->service().WaitReceived(Method::MODIFY, 3, kWait));
  EXPECT_TRUE(node_->crl().cache_dirty());
  EXPECT_FALSE(StoredCache());
  db_->service().ClearFaults();
  const std::string pem = ChainPem(pki().Peer("unwritten").cert);
  ASSERT_TRUE(WaitUntil([&] { return StoredRecord(pem).has_value(); }));
  // The database holds the record before the manager has seen the answer to its write, so the
  // dirty flag may clear slightly later and needs its own wait.
  ASSERT_TRUE(WaitUntil([&] { return !node_->crl().cache_dirty(); }));
}

TEST_F(CrlCacheTest, AVerdictBeforeTheFirstReadKeepsTheStoredRecords) {
  const std::string pem_kept = ChainPem(pki().Peer("kept-record").cert);
  StoreCache(Serialized({Record(pem_kept, CrlMgr::CACHE_REVOKED, 1000)}));
  // Reads fail from the start, so the verdict below enters a memory that knows nothing of the
  // stored record.
  db_->service().SetFault(Method::GET_OBJECTS, Fault::Fail(Status(StatusCode::UNAVAILABLE)));
  trust_x_->SetReply("early-verdict", TrustPeer::Revoked());
  StartOnline(*trust_x_);
  auto connection = ConnectPeer(pki().Peer("early-verdict"));
  ASSERT_TRUE(connection);
  ASSERT_EQ(node_->WaitClosed(connection), CloseReason::CERTIFICATES_REVOKED);
  ASSERT_TRUE(db_->service().WaitReceived(Method::GET_OBJECTS, 2, kWait));  // read again after failing
  // Nothing may be written over records that were never read.
  EXPECT_EQ(db_->service().received(Method::MODIFY), 0u);
  EXPECT_TRUE(node_->crl().cache_dirty());
  db_->service().ClearFaults();
  const std::string pem_verdict = ChainPem(pki().Peer("early-verdict").cert);
  // Two records mean that the read succeeded first and was merged with the verdict before the
  // write. A write of memory alone would have left one.
  ASSERT_TRUE(WaitUntil([&] { return StoredCache() && StoredCache()->certificates_size() == 2; }));
  EXPECT_TRUE(StoredRecord(pem_kept));
  EXPECT_TRUE(StoredRecord(pem_verdict));
  ASSERT_TRUE(WaitUntil([&] { return !node_->crl().cache_dirty(); }));
  EXPECT_EQ(node_->crl().Cache().size(), 2u);
}

TEST_F(CrlCacheTest, EveryReconnectionReadsAndMergesAgain) {
  const std::string pem_first = ChainPem(pki().Peer("merge-first").cert);
  const std::string pem_later = ChainPem(pki().Peer("merge-later").cert);
  StoreCache(Serialized({Record(pem_first, CrlMgr::CACHE_REVOKED, 1000)}));
  LoadCache();
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().count(pem_first) == 1; }));
  // The store changes behind the manager; it sees the change when its
  // client comes back, and keeps what only memory holds.
  auto later = Record(pem_later, CrlMgr::CACHE_REVOKED, 2000);
  auto changed_first = Record(pem_first, CrlMgr::CACHE_REVOKED, 1500);
  // Storing replaces the whole object, so the database now holds only the later record and
  // pem_first exists in memory alone.
  StoreCache(Serialized({later}));
  db_->DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().count(pem_later) == 1; }));
  EXPECT_EQ(node_->crl().Cache().count(pem_first), 1u);
  StoreCache(Serialized({changed_first, later}));
  db_->DropConnections();
  // For a record on both sides the stored version wins: the timestamp goes from 1000 to 1500. The
  // lookup with at() relies on pem_first being present, which was checked above.
  ASSERT_TRUE(WaitUntil([&] { return node_->crl().Cache().at(pem_first).timestamp == 1500; }));
  // Merging does not mark the cache dirty, not even after the first drop, when memory held a
  // record that the database lacked.
  EXPECT_EQ(db_->service().received(Method::MODIFY), 0u);  // nothing was changed in memory
}

}  // namespace
}  // namespace zyn::rpc::testing
