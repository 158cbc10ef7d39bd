// The database server's object store: puts, flushes and patches as batches
// applied whole or not at all, and object requests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/cavedb/server/object_store.h"
#include "tests/services/cavedb/cavedb_harness.h"

namespace zyn::cavedb::testing {
namespace {

using server::ObjectStore;

// Wraps the changes in one request; a test that needs a second request adds it to the returned
// batch.
msg::ModifyBatchMsg Batch(std::vector<msg::ModifyMsg> changes) {
  msg::ModifyBatchMsg batch;
  *batch.add_requests() = Request(std::move(changes));
  return batch;
}

// Keeps the order in which the store returns the objects, so comparing with a vector checks order
// as well as content.
std::vector<std::string> Data(const ObjectStore& store, uint32_t type) {
  std::vector<std::string> data;
  for (const auto& object : store.Objects(type)) data.push_back(object.data());
  return data;
}

// Each case runs on a fresh store holding one object of another type, which must survive. The
// changes of a case form one request and take effect in turn: put "a", flush, put "b" leaves only
// "b", since the flush sees the first put but not the second.
TEST(ObjectStoreTest, PutsAddOrReplaceAndFlushesDelete) {
  struct Case {
    const char* name;
    std::vector<msg::ModifyMsg> changes;
    std::vector<std::string> expected;  // the objects of type 231 afterwards
  };
  const std::vector<Case> cases = {
      {"puts add in order", {Put(kCrlCache, "a"), Put(kCrlCache, "b")}, {"a", "b"}},
      {"replace drops the earlier ones", {Put(kCrlCache, "a"), Put(kCrlCache, "b"), Put(kCrlCache, "c", true)}, {"c"}},
      {"replace into an empty type", {Put(kCrlCache, "a", true)}, {"a"}},
      {"flush deletes the type", {Put(kCrlCache, "a"), Flush({kCrlCache}), Put(kCrlCache, "b")}, {"b"}},
      {"several flushes in one change", {Put(kCrlCache, "a"), Flush({1, kCrlCache, 2})}, {}},
      {"flush of an empty type", {Flush({kCrlCache})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    ASSERT_TRUE(store.Apply(Batch({Put(kCcpSession, "other")})).ok());
    ASSERT_TRUE(store.Apply(Batch(c.changes)).ok());
    EXPECT_EQ(Data(store, kCrlCache), c.expected);
    EXPECT_EQ(Data(store, kCcpSession), std::vector<std::string>{"other"}) << "another type was touched";
  }
}

TEST(ObjectStoreTest, InvalidBatchesAreRefusedWhole) {
  msg::ModifyMsg empty;
  // Both halves are valid by themselves and name the same type, so only their combination can be
  // the reason for the refusal.
  msg::ModifyMsg mixed = Put(kCrlCache, "x");
  mixed.add_flush()->set_type(kCrlCache);
  msg::ModifyMsg untyped_put;
  untyped_put.mutable_put()->mutable_object()->set_data("x");
  // The list of flushes has one entry, but that entry names no type; this differs from a change
  // without flushes.
  msg::ModifyMsg untyped_flush;
  untyped_flush.add_flush();
  // Like the two patches below, this starts as a valid patch of a stored controller and has one
  // part spoiled, so the refusal can be tied to that part.
  msg::ModifyMsg untyped_patch = Patch(Session(1, 1, "f"), Mask{false, false, true});
  untyped_patch.mutable_patch()->clear_type();
  msg::ModifyMsg bad_mask = Patch(Session(1, 1, "f"), Mask{false, false, true});
  // Protobuf reads a field tag as a varint, in which a set high bit means that another byte
  // follows. All three bytes have it set, so the input ends inside the first tag and the parse
  // fails.
  bad_mask.mutable_patch()->set_op_mask("\xff\xff\xff");
  msg::ModifyMsg bad_data = Patch(Session(1, 1, "f"), Mask{false, false, true});
  bad_data.mutable_patch()->set_data("\xff\xff\xff");

  struct Case {
    const char* name;
    std::vector<msg::ModifyMsg> changes;
  };
  // The last case puts the invalid change behind a flush of the sessions and a put. Applying
  // changes one by one until the first error would lose the stored session and add "new", which
  // the checks below would notice.
  const std::vector<Case> cases = {
      {"change with no kind", {empty}},
      {"put and flush in one change", {mixed}},
      {"put without a type", {untyped_put}},
      {"flush without a type", {untyped_flush}},
      {"patch without a type", {untyped_patch}},
      {"patch of another type", {Patch(Session(1, 1, "f"), Mask{false, false, true}, kCrlCache)}},
      {"patch mask that does not parse", {bad_mask}},
      {"patch record that does not parse", {bad_data}},
      {"patch operation other than replace", {Patch(Session(1, 1, "f"), Mask{false, false, true, 3})}},
      {"valid changes before an invalid one", {Flush({kCcpSession}), Put(kCrlCache, "new"), untyped_put}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    // Both types get an object beforehand, so a stray put, flush or patch shows up as a difference
    // from "old".
    ASSERT_TRUE(
        store.Apply(Batch({Put(kCcpSession, Session(1, 1, "old").SerializeAsString()), Put(kCrlCache, "old")})).ok());
    // The invalid change in a second request of the batch: the first
    // request's changes must not stay either.
    msg::ModifyBatchMsg batch = Batch({Put(kCrlCache, "first request")});
    *batch.add_requests() = Request(c.changes);
    const rpc::Status status = store.Apply(batch);
    EXPECT_EQ(status.code, static_cast<int32_t>(rpc::StatusCode::INVALID_ARGUMENT)) << status.ToString();
    EXPECT_EQ(Data(store, kCrlCache), std::vector<std::string>{"old"});
    // An assertion rather than an expectation, because the next line reads element 0.
    ASSERT_EQ(store.Objects(kCcpSession).size(), 1u);
    // The stored record has the same uuid as the patches in the cases, whose fqdn is "f"; a patch
    // applied in spite of the refusal would turn "old" into "f".
    EXPECT_EQ(ParseSession(store.Objects(kCcpSession)[0]).fqdn(), "old");
  }
}

// Records are matched by controller uuid: patches for low half 1 change the first record, and the
// one for 3 matches nothing yet still succeeds. A record that does not parse sits between the two
// valid ones and must neither fail the batch nor change.
TEST(ObjectStoreTest, PatchReplacesTheMaskedFieldsOfTheMatchingRecords) {
  // The mask used with this record selects ipv6 and fqdn but not ipv4, yet the stored IPv4 address
  // is expected to disappear: setting one kind of address displaces the other.
  msg::CcpSessionMsg v6 = Session(1, 0, "v6.example");
  v6.mutable_address()->set_ipv6(std::string(16, '\x01'));
  msg::CcpSessionMsg no_fqdn = Session(1, 0x0a000009, "");
  // Session sets the fqdn even when it is given "", so it has to be cleared to be truly absent. A
  // masked field that is absent from the patch removes the stored value.
  no_fqdn.clear_fqdn();

  struct Case {
    const char* name;
    msg::ModifyMsg patch;
    // Controller 1's record afterwards; controller 2's never changes.
    uint32_t ipv4;  // 0: no IPv4 address
    std::string ipv6;
    std::string fqdn;
    // Kept apart from `fqdn` because the getter returns "" both for an absent field and for an
    // empty one.
    bool has_fqdn;
  };
  // In the first case the patch carries address 0x0a000009, but the mask selects only the fqdn, so
  // the address stays 0x0a000001 while the name becomes "new.example". The second case adds ipv4
  // to the mask and both values change.
  const std::vector<Case> cases = {
      {"fqdn only", Patch(Session(1, 0x0a000009, "new.example"), Mask{false, false, true}), 0x0a000001, "",
       "new.example", true},
      {"ipv4 and fqdn", Patch(Session(1, 0x0a000009, "new.example"), Mask{true, false, true}), 0x0a000009, "",
       "new.example", true},
      {"ipv6 replaces the ipv4 address", Patch(v6, Mask{false, true, true}), 0, std::string(16, '\x01'), "v6.example",
       true},
      {"a field the patch lacks is cleared", Patch(no_fqdn, Mask{false, false, true}), 0x0a000001, "", "", false},
      {"empty mask changes nothing", Patch(Session(1, 0x0a000009, "new.example"), Mask{}), 0x0a000001, "",
       "one.example", true},
      {"no matching record", Patch(Session(3, 0x0a000009, "new.example"), Mask{true, false, true}), 0x0a000001, "",
       "one.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    // Plain puts append, so the records keep positions 0, 1 and 2, which the checks below index
    // directly.
    ASSERT_TRUE(
        store
            .Apply(Batch({Put(kCcpSession, Session(1, 0x0a000001, "one.example", 1235, 1).SerializeAsString()),
                          Put(kCcpSession, "\xff\xff\xff"),
                          Put(kCcpSession, Session(2, 0x0a000002, "two.example", 1236, 2).SerializeAsString())}))
            .ok());
    ASSERT_TRUE(store.Apply(Batch({c.patch})).ok());
    const auto objects = store.Objects(kCcpSession);
    ASSERT_EQ(objects.size(), 3u);
    const msg::CcpSessionMsg one = ParseSession(objects[0]);
    // Presence is checked as well as the value, since ipv4() returns 0 for an absent address.
    EXPECT_EQ(one.address().has_ipv4(), c.ipv4 != 0);
    EXPECT_EQ(one.address().ipv4(), c.ipv4);
    EXPECT_EQ(one.address().ipv6(), c.ipv6);
    EXPECT_EQ(one.has_fqdn(), c.has_fqdn);
    EXPECT_EQ(one.fqdn(), c.fqdn);
    EXPECT_EQ(one.port(), 1235u) << "an unmasked field changed";
    EXPECT_EQ(one.session_state(), 1u);
    EXPECT_EQ(objects[1].data(), "\xff\xff\xff") << "a record that does not parse must be left alone";
    const msg::CcpSessionMsg two = ParseSession(objects[2]);
    EXPECT_EQ(two.address().ipv4(), 0x0a000002u);
    EXPECT_EQ(two.fqdn(), "two.example");
  }
}

// The objects are stored interleaved as a1, b1, a2. Asking for types 2 and 1 gives b1, a1, a2: the
// request order decides between types, the stored order within one.
TEST(ObjectStoreTest, ObjectRequests) {
  ObjectStore store;
  ASSERT_TRUE(store.Apply(Batch({Put(1, "a1"), Put(2, "b1"), Put(1, "a2")})).ok());
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one type, in stored order", {1}, {"a1", "a2"}},
      {"types in request order", {2, 1}, {"b1", "a1", "a2"}},
      {"unknown type", {3}, {}},
      {"no request", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::ObjectQueryMsg query;
    for (const auto& request : Types(c.types)) *query.add_requests() = request;
    msg::ObjectListMsg list;
    ASSERT_TRUE(store.Get(query, &list).ok());
    std::vector<std::string> data;
    for (const auto& object : list.objects()) data.push_back(object.data());
    EXPECT_EQ(data, c.expected);
  }
  // A valid request for type 1 comes before the one without a type. The query is refused as a
  // whole, so a1 and a2 must not appear in the list either.
  msg::ObjectQueryMsg untyped;
  untyped.add_requests()->set_type(1);
  untyped.add_requests();
  msg::ObjectListMsg list;
  EXPECT_EQ(store.Get(untyped, &list).code, static_cast<int32_t>(rpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_EQ(list.objects_size(), 0);
}

}  // namespace
}  // namespace zyn::cavedb::testing
