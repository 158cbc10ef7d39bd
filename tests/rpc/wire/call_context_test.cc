/*
 * Exercises how client and server contexts hold headers and a client id, and how these travel in a
 * message's header part. PackTo appends the context's headers to the message and writes the client
 * id as the context text; UnpackFrom merges them back into a context that may already hold values.
 * The two directions treat duplicates differently: Add replaces a value, while unpacking keeps the
 * one already there. A header without a key or value ends unpacking with a false result and a log
 * entry.
 */
#include "rpc/wire/call_context.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/logger.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {
namespace {

using quorix::zyn::rpc::HeaderMsg;

// A null `key` or `value` leaves that field unset, which differs from setting it to an empty
// string.
void AddHeader(ZynRpcMessage& msg, const char* key, const char* value) {
  HeaderMsg* h = msg.mutable_header()->add_headers();
  if (key) h->set_key(key);
  if (value) h->set_value(value);
}

TEST(CallContextTest, AddReplacesAndCopiesAreIndependent) {
  ClientContext ctx;
  ctx.Add("a", "1");
  ctx.Add("a", "2");
  ASSERT_EQ(ctx.headers().size(), 1u);
  EXPECT_EQ(ctx.headers().at("a"), "2");

  ClientContext copy = ctx;
  copy.Add("b", "3");
  copy.set_client_id("client");
  EXPECT_EQ(ctx.headers().size(), 1u);
  EXPECT_TRUE(ctx.client_id().empty());

  ctx = copy;
  ctx = *&ctx;  // self-assignment keeps the content
  EXPECT_EQ(ctx.headers().size(), 2u);
  EXPECT_EQ(ctx.client_id(), "client");
}

TEST(CallContextTest, PackThenUnpackRoundTrips) {
  ClientContext client;
  client.Add("trace-id", "abc");
  client.Add("empty", "");
  client.set_client_id("monitoring-client");

  ZynRpcMessage msg;
  EXPECT_TRUE(client.PackTo(msg));
  // The header with the empty value counts too: it is packed as present, not dropped.
  EXPECT_EQ(msg.header().headers_size(), 2);
  EXPECT_EQ(msg.header().context(), "monitoring-client");

  // Through the wire form, as a server sees it.
  ZynRpcMessage received;
  ASSERT_TRUE(received.mutable_frame()->ParseFromString(msg.frame().SerializeAsString()));
  ServerContext server;
  EXPECT_TRUE(server.UnpackFrom(received));
  EXPECT_EQ(server.headers(), client.headers());
  EXPECT_EQ(server.client_id(), "monitoring-client");
}

TEST(CallContextTest, PackingAppendsAndLeavesEmptyContextOut) {
  ZynRpcMessage empty_msg;
  EXPECT_TRUE(ClientContext().PackTo(empty_msg));
  EXPECT_FALSE(empty_msg.frame().has_header());

  ClientContext ctx;
  ctx.Add("k", "v");
  ZynRpcMessage msg;
  AddHeader(msg, "existing", "x");
  ctx.PackTo(msg);
  ctx.PackTo(msg);
  // One header was there before and each PackTo adds one, so 1 + 1 + 1 = 3; packing does not look
  // for a key already in the message.
  ASSERT_EQ(msg.header().headers_size(), 3);
  EXPECT_EQ(msg.header().headers(0).key(), "existing");
  EXPECT_EQ(msg.header().headers(2).key(), "k");
  EXPECT_FALSE(msg.header().has_context());
}

TEST(CallContextTest, UnpackKeepsFirstValueAndExistingHeaders) {
  ZynRpcMessage msg;
  AddHeader(msg, "a", "from-message");
  AddHeader(msg, "b", "first");
  AddHeader(msg, "b", "second");

  ClientContext ctx;
  ctx.Add("a", "local");
  // Neither clash is an error: "a" keeps the local value and the second "b" is passed over.
  EXPECT_TRUE(ctx.UnpackFrom(msg));
  EXPECT_EQ(ctx.headers().at("a"), "local");
  EXPECT_EQ(ctx.headers().at("b"), "first");
}

TEST(CallContextTest, UnpackContextTextOnlyWhenPresent) {
  ServerContext ctx;
  ctx.set_client_id("before");
  ZynRpcMessage without;
  AddHeader(without, "a", "1");
  EXPECT_TRUE(ctx.UnpackFrom(without));
  EXPECT_EQ(ctx.client_id(), "before");

  ZynRpcMessage with_empty;
  // Setting an empty text still marks the field as present, so unpacking overwrites "before" with
  // it.
  with_empty.mutable_header()->set_context("");
  EXPECT_TRUE(ctx.UnpackFrom(with_empty));
  EXPECT_TRUE(ctx.client_id().empty());
}

TEST(CallContextTest, IncompleteHeaderStopsUnpacking) {
  const struct {
    const char* key;
    const char* value;
  } incomplete[] = {{"no-value", nullptr}, {nullptr, "no-name"}};
  for (const auto& c : incomplete) {
    ZynRpcMessage msg;
    AddHeader(msg, "good", "1");
    AddHeader(msg, c.key, c.value);
    AddHeader(msg, "after", "2");
    msg.mutable_header()->set_context("ignored");

    // Console output must be on, and stdout captured, before UnpackFrom runs, or the log entry
    // checked below would be missed.
    Logger::outputToConsole = true;
    testing::internal::CaptureStdout();
    ServerContext ctx;
    const bool ok = ctx.UnpackFrom(msg);
    const std::string out = testing::internal::GetCapturedStdout();
    Logger::outputToConsole = false;

    EXPECT_FALSE(ok);
    // Headers ahead of the incomplete one stay in the context after the failure; nothing behind it
    // is read, nor is the context text taken over.
    EXPECT_EQ(ctx.headers().count("good"), 1u);
    EXPECT_EQ(ctx.headers().count("after"), 0u);
    EXPECT_TRUE(ctx.client_id().empty());
    EXPECT_NE(out.find("errorCode=\"RPC150\""), std::string::npos) << out;
    EXPECT_NE(out.find("Context: Unpacking failure - header '"), std::string::npos) << out;
  }
}

TEST(CallContextTest, ServerContextCarriesPeer) {
  ServerContext empty;
  EXPECT_TRUE(empty.endpoint().empty());
  EXPECT_EQ(empty.peer_authentication().certificate(), nullptr);
  EXPECT_FALSE(empty.peer_authentication().certificate_sha256_digest().has_value());

  ServerContext ctx(zyn::net::Endpoint("ssl://10.0.0.2:443"), zyn::net::PeerAuthentication());
  ServerContext copy = ctx;
  EXPECT_EQ(copy.endpoint().uri(), "ssl://10.0.0.2:443");
  const BaseContext& base = copy;
  EXPECT_TRUE(base.headers().empty());
  EXPECT_TRUE(BaseContext::standard_headers.empty());
}

}  // namespace
}  // namespace zyn::rpc
