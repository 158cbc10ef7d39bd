// zyn::cavedb::server::ObjectStore: the typed objects of the configuration
// database server, kept in memory (nothing survives the process).
//
// Objects are kept per object type in the order they were stored. A change
// batch (ModifyBatchMsg) is applied whole or not at all:
//   - put: adds the object to those of its type; with PUT_FLAG_REPLACE_TYPE
//     it replaces them all. The object must carry a type.
//   - flush: deletes every object of the type.
//   - patch: only for type 108 (CcpSessionMsg). Every field whose operation
//     is present in the mask (CcpSessionOpMsg) is replaced, in every stored
//     record whose controller uuid equals the patch record's, with the
//     patch record's value; a value the patch record lacks clears the field.
//     The IPv4 and IPv6 addresses are one choice, so replacing one drops the
//     other. 7 is the only operation code; records that do not parse are
//     left alone, and a patch that matches nothing changes nothing.
// A change that breaks these rules (no type, no or several kinds in one
// ModifyMsg, a patch of another type, a mask or record that does not parse,
// an operation code other than 7) refuses the batch with INVALID_ARGUMENT.
//
// Thread-safe: every operation takes the store's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/wire/status.h"

namespace zyn::cavedb::server {

class ObjectStore {
 public:
  static constexpr uint32_t kCcpSessionType = 108;
  static constexpr uint32_t kReplaceOp = 7;

  // SUCCESS when the whole batch was applied; otherwise INVALID_ARGUMENT
  // with the reason, and nothing changed.
  rpc::Status Apply(const quorix::zyn::cavedb::ModifyBatchMsg& batch);

  // The objects of each requested type, in request order; INVALID_ARGUMENT
  // for a request without a type.
  rpc::Status Get(const quorix::zyn::cavedb::ObjectQueryMsg& query, quorix::zyn::cavedb::ObjectListMsg* out) const;

  // The stored objects of `type`.
  std::vector<quorix::zyn::cavedb::TypedObjectMsg> Objects(uint32_t type) const;
  // The number of stored objects.
  size_t size() const;

 private:
  using Table = std::map<uint32_t, std::vector<quorix::zyn::cavedb::TypedObjectMsg>>;

  static rpc::Status ApplyModify(Table& table, const quorix::zyn::cavedb::ModifyMsg& modify);
  static rpc::Status ApplyPatch(Table& table, const quorix::zyn::cavedb::PatchMsg& patch);

  mutable std::mutex mutex_;
  Table objects_;
};

}  // namespace zyn::cavedb::server
