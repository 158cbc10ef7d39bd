/*
 * Checks that UuidTail renders the last six bytes of a UUID as twelve lowercase hex digits, with
 * leading zeros kept.
 */
#include "rpc/wire/rpc_log.h"

#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace zyn::rpc {
namespace {

TEST(RpcLogTest, UuidTail) {
  boost::uuids::uuid id = boost::uuids::nil_uuid();
  EXPECT_EQ(UuidTail(id), "000000000000");
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i);
  id.data[15] = 0xAB;
  EXPECT_EQ(UuidTail(id), "0a0b0c0d0eab");
}

}  // namespace
}  // namespace zyn::rpc
