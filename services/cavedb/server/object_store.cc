/*
 * Keeps typed objects in memory, grouped by type number, and answers batches of changes and
 * queries on them. Apply walks every change of a batch through ApplyModify, which handles puts and
 * flushes itself and passes patches to ApplyPatch. Both helpers are static and work on the table
 * they are handed, so they neither lock nor touch the live objects. Get, Objects and size read the
 * live table under the same mutex and so see the state between batches, not a half-applied one.
 */
#include "services/cavedb/server/object_store.h"

#include <algorithm>
#include <string>

namespace zyn::cavedb::server {

namespace cavedb = quorix::zyn::cavedb;

namespace {

rpc::Status Invalid(const std::string& why) { return rpc::Status(rpc::StatusCode::INVALID_ARGUMENT, why); }

bool SameUuid(const cavedb::UuidMsg& a, const cavedb::UuidMsg& b) { return a.high() == b.high() && a.low() == b.low(); }

// A present operation must be the replacement.
bool ValidOp(bool present, const cavedb::OpMsg& op) { return !present || op.op() == ObjectStore::kReplaceOp; }

}  // namespace

rpc::Status ObjectStore::Apply(const cavedb::ModifyBatchMsg& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Changes go to a copy that replaces the table only when all of them
  // applied, so a refused batch leaves no trace.
  Table next = objects_;
  // Later changes see the effect of earlier ones: a flush followed by a put of the same type
  // leaves just the new object.
  for (const cavedb::ModifyRequestMsg& request : batch.requests()) {
    for (const cavedb::ModifyMsg& modify : request.modify()) {
      rpc::Status status = ApplyModify(next, modify);
      if (!status.ok()) return status;
    }
  }
  // Reached only when no change was refused; an empty batch also gets here and succeeds.
  objects_.swap(next);
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status ObjectStore::ApplyModify(Table& table, const cavedb::ModifyMsg& modify) {
  // Flushes count as one kind however many there are: three flushes give 1 and pass, a put with a
  // flush gives 2, and an empty change gives 0; the last two are refused.
  const int kinds = (modify.has_put() ? 1 : 0) + (modify.flush_size() > 0 ? 1 : 0) + (modify.has_patch() ? 1 : 0);
  if (kinds != 1) return Invalid("a change must be one put, flushes or one patch");
  if (modify.has_put()) {
    const cavedb::PutMsg& put = modify.put();
    if (!put.object().has_type()) return Invalid("put of an object without a type");
    // Creates an empty list when the type is new, so the first put needs no special case.
    std::vector<cavedb::TypedObjectMsg>& objects = table[put.object().type()];
    const auto& flags = put.flags();
    if (std::find(flags.begin(), flags.end(), static_cast<uint32_t>(cavedb::PUT_FLAG_REPLACE_TYPE)) != flags.end()) {
      // Emptied before the new object is added, so that one remains.
      objects.clear();
    }
    objects.push_back(put.object());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }
  if (modify.has_patch()) return ApplyPatch(table, modify.patch());
  for (const cavedb::FlushMsg& flush : modify.flush()) {
    if (!flush.has_type()) return Invalid("flush without a type");
    // Flushing a type that isn't stored does nothing and still succeeds.
    table.erase(flush.type());
  }
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status ObjectStore::ApplyPatch(Table& table, const cavedb::PatchMsg& patch) {
  if (!patch.has_type()) return Invalid("patch without a type");
  if (patch.type() != kCcpSessionType) {
    return Invalid("patch of object type " + std::to_string(patch.type()) + " is not supported");
  }
  cavedb::CcpSessionOpMsg mask;
  cavedb::CcpSessionMsg update;
  // The mask and the record are checked before the lookup, so a malformed patch is refused even
  // when no session is stored.
  if (!mask.ParseFromString(patch.op_mask())) return Invalid("patch mask does not parse");
  if (!update.ParseFromString(patch.data())) return Invalid("patch record does not parse");
  const bool ipv4 = mask.address().has_ipv4();
  const bool ipv6 = mask.address().has_ipv6();
  const bool fqdn = mask.has_fqdn();
  if (!ValidOp(ipv4, mask.address().ipv4()) || !ValidOp(ipv6, mask.address().ipv6()) || !ValidOp(fqdn, mask.fqdn())) {
    return Invalid("patch operation other than replace");
  }
  auto found = table.find(kCcpSessionType);
  if (found == table.end()) return rpc::Status(rpc::StatusCode::SUCCESS);
  for (cavedb::TypedObjectMsg& object : found->second) {
    cavedb::CcpSessionMsg record;
    // Records are stored as serialized bytes, so each is parsed, changed and written back in
    // place, which keeps its position in the list.
    if (!record.ParseFromString(object.data())) continue;
    if (!SameUuid(record.controller_uuid(), update.controller_uuid())) continue;
    if (ipv4) {
      if (update.address().has_ipv4()) {
        record.mutable_address()->set_ipv4(update.address().ipv4());
      } else if (record.address().has_ipv4()) {
        // Guarded by the check above because mutable_address would otherwise add an empty address
        // to a record that had none. With both operations in the mask and just an IPv6 address in
        // the patch, this step drops the old IPv4 address and the next block sets the new one.
        record.mutable_address()->clear_ipv4();
      }
    }
    if (ipv6) {
      if (update.address().has_ipv6()) {
        record.mutable_address()->set_ipv6(update.address().ipv6());
      } else if (record.address().has_ipv6()) {
        record.mutable_address()->clear_ipv6();
      }
    }
    if (fqdn) {
      if (update.has_fqdn()) {
        record.set_fqdn(update.fqdn());
      } else {
        record.clear_fqdn();
      }
    }
    object.set_data(record.SerializeAsString());
  }
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status ObjectStore::Get(const cavedb::ObjectQueryMsg& query, cavedb::ObjectListMsg* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every request is checked before anything is copied, so a refused query leaves the output as it
  // was.
  for (const cavedb::ObjectRequestMsg& request : query.requests()) {
    if (!request.has_type()) return Invalid("object request without a type");
  }
  for (const cavedb::ObjectRequestMsg& request : query.requests()) {
    auto found = objects_.find(request.type());
    if (found == objects_.end()) continue;
    // Appends to what the output already holds; a type asked for twice is returned twice.
    for (const cavedb::TypedObjectMsg& object : found->second) *out->add_objects() = object;
  }
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

// Returns a copy made under the lock, so the caller can use it while later batches change the
// store.
std::vector<cavedb::TypedObjectMsg> ObjectStore::Objects(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(type);
  if (found == objects_.end()) return {};
  return found->second;
}

size_t ObjectStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [type, objects] : objects_) n += objects.size();
  return n;
}

}  // namespace zyn::cavedb::server
