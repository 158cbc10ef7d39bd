/*
 * Pins the numbers and texts of statuses, close reasons and the RPC error category, and the two
 * conversions between a Status and its protobuf message. Tables pair raw integers with expected
 * results, so a renumbered enum value or a changed text fails here. The conversions differ in how
 * they treat codes outside 0 to 15: reading turns the tested ones into UNKNOWN, while writing
 * refuses them and leaves the message as it was.
 */
#include "rpc/wire/status.h"

#include <gtest/gtest.h>

#include "quorix/zyn/rpc/rpc.pb.h"

namespace zyn::rpc {
namespace {

using quorix::zyn::rpc::RpcStatusMsg;

// Named codes form two runs, 0 to 15 and 51 to 56, with -1 for a status not yet set. The rows for
// -2, 16, 50 and 57 sit right at the edges of these ranges.
TEST(StatusTest, StatusStrCoversEveryCodeAndFallback) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {-1, "<NOT_SET>"},
      {0, "SUCCESS"},
      {1, "UNKNOWN"},
      {2, "INVALID_ARGUMENT"},
      {3, "NOT_FOUND"},
      {4, "ALREADY_EXISTS"},
      {5, "PERMISSION_DENIED"},
      {6, "UNAUTHENTICATED"},
      {7, "RESOURCE_EXHAUSTED"},
      {8, "FAILED_PRECONDITION"},
      {9, "ABORTED"},
      {10, "OUT_OF_RANGE"},
      {11, "UNIMPLEMENTED"},
      {12, "INTERNAL"},
      {13, "UNAVAILABLE"},
      {14, "DATA_LOSS"},
      {15, "APPLICATION_ERROR"},
      {51, "CANCELED"},
      {52, "TIMEOUT"},
      {53, "COMMUNICATION_ERROR"},
      {54, "SEND_BUFFER_FULL"},
      {55, "STREAM_CONGESTED"},
      {56, "CONNECTION_CONGESTED"},
      {16, "<INVALID>"},
      {50, "<INVALID>"},
      {57, "<INVALID>"},
      {-2, "<INVALID>"},
      {INT32_MAX, "<INVALID>"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Status(c.code).StatusStr(), c.text) << c.code;
  }
}

TEST(StatusTest, EnumValuesMatchCodes) {
  EXPECT_EQ(Status(StatusCode::APPLICATION_ERROR).code, 15);
  EXPECT_EQ(Status(StatusCode::CANCELED).code, 51);
  EXPECT_EQ(Status(StatusCode::CONNECTION_CONGESTED).code, 56);
  // A default status holds -1, not 0, so a result nobody filled in cannot pass for success.
  EXPECT_EQ(Status().code, -1);
  EXPECT_FALSE(Status().ok());
  EXPECT_TRUE(Status(StatusCode::SUCCESS).ok());
  EXPECT_FALSE(Status(StatusCode::UNKNOWN).ok());
}

TEST(StatusTest, ToStringAddsMessageOnlyWhenPresent) {
  EXPECT_EQ(Status(13, "x").ToString(), "UNAVAILABLE: x");
  EXPECT_EQ(Status(13).ToString(), "UNAVAILABLE");
  // An empty message counts as no message, so no ": " is appended; the unknown code 99 below still
  // keeps its text.
  EXPECT_EQ(Status(51, "").ToString(), "CANCELED");
  EXPECT_EQ(Status(99, "boom").ToString(), "<INVALID>: boom");
}

TEST(StatusTest, AppStatusConstantsAndApplication) {
  const AppStatus* constants[] = {
      &AppStatus::SUCCESS,
      &AppStatus::UNKNOWN,
      &AppStatus::INVALID_ARGUMENT,
      &AppStatus::NOT_FOUND,
      &AppStatus::ALREADY_EXISTS,
      &AppStatus::PERMISSION_DENIED,
      &AppStatus::UNAUTHENTICATED,
      &AppStatus::RESOURCE_EXHAUSTED,
      &AppStatus::FAILED_PRECONDITION,
      &AppStatus::ABORTED,
      &AppStatus::OUT_OF_RANGE,
      &AppStatus::UNIMPLEMENTED,
      &AppStatus::INTERNAL,
      &AppStatus::UNAVAILABLE,
      &AppStatus::DATA_LOSS,
      &AppStatus::APPLICATION_ERROR,
  };
  // The index doubles as the expected code, so the list above must stay in code order.
  for (int32_t code = 0; code < 16; ++code) {
    EXPECT_EQ(constants[code]->code(), code);
    EXPECT_TRUE(constants[code]->message().empty());
  }

  Status internal = AppStatus::INTERNAL("");
  EXPECT_EQ(internal.code, 12);
  EXPECT_TRUE(internal.message.empty());

  Status aborted = AppStatus::ABORTED(std::string("client gone"));
  EXPECT_EQ(aborted.code, 9);
  EXPECT_EQ(aborted.message, "client gone");
  // Calling a constant builds a new Status; the text must not stick to the shared constant, or
  // later callers would see it.
  EXPECT_TRUE(AppStatus::ABORTED.message().empty());
}

TEST(StatusTest, CloseReasonTexts) {
  const char* texts[] = {
      "unknown reason",
      "network error",
      "settings timeout",
      "protocol error",
      "closed by remote",
      "closed by user",
      "shutdown",
      "keepalive expired",
      "keepalive error",
      "ack_stream timeout",
      "stream is congested",
      "connection is congested",
      "version is not supported",
      "remote certificates revoked",
      "remote certificates CRL validation failed",
      "remote self-signed certificates validation failed",
  };
  // The position in the table is the enum value, so a reason inserted in the middle shifts the
  // later rows and fails.
  for (int32_t v = 0; v < 16; ++v) {
    EXPECT_STREQ(CloseReasonToCStr(static_cast<CloseReason>(v)), texts[v]) << v;
  }
  for (int32_t v : {16, -1, 1000}) {
    EXPECT_STREQ(CloseReasonToCStr(static_cast<CloseReason>(v)), "<CloseReason::INVALID>");
  }
  EXPECT_EQ(static_cast<int32_t>(CloseReason::SELF_SIGNED_VALIDATION_FAILED), 15);
}

// The codes 51 and 16 both come back as 1, and the peer's text is dropped for known codes too.
TEST(StatusTest, MsgToStatusKeepsWireCodesAndDropsText) {
  const struct {
    int wire;
    int32_t expected;
  } cases[] = {{0, 0}, {7, 7}, {15, 15}, {16, 1}, {51, 1}, {-1, 1}, {1000, 1}};
  for (const auto& c : cases) {
    RpcStatusMsg msg;
    msg.set_code(static_cast<RpcStatusMsg::StatusCode>(c.wire));
    msg.set_message("peer text");
    Status s = MsgToStatus(msg);
    EXPECT_EQ(s.code, c.expected) << c.wire;
    EXPECT_TRUE(s.message.empty());
  }
}

TEST(StatusTest, MsgToStatusReadsOutOfRangeCodeFromTheWire) {
  // A peer may send a code this side does not know; it must still read as
  // UNKNOWN rather than as the enum's default (SUCCESS).
  RpcStatusMsg sent;
  sent.set_code(static_cast<RpcStatusMsg::StatusCode>(42));
  RpcStatusMsg received;
  // Going through bytes also covers what protobuf parsing does with a number its enum does not
  // list, which setting the field in memory does not.
  ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(MsgToStatus(received).code, 1);
}

TEST(StatusTest, FillStatusMsg) {
  {
    RpcStatusMsg msg;
    EXPECT_TRUE(FillStatusMsg(Status(0), &msg));
    // The code is present even though 0 is the default value, so a receiver can tell success from
    // a missing code; an empty text leaves its field unset.
    EXPECT_TRUE(msg.has_code());
    EXPECT_EQ(msg.code(), 0);
    EXPECT_FALSE(msg.has_message());
  }
  {
    RpcStatusMsg msg;
    EXPECT_TRUE(FillStatusMsg(Status(15, "bad input"), &msg));
    EXPECT_EQ(msg.code(), 15);
    EXPECT_EQ(msg.message(), "bad input");
  }
  // These codes have no wire form; the refusal must come before either field is written.
  for (int32_t code : {-1, 16, 51, 55, 56}) {
    RpcStatusMsg msg;
    EXPECT_FALSE(FillStatusMsg(Status(code, "local"), &msg)) << code;
    EXPECT_FALSE(msg.has_code());
    EXPECT_FALSE(msg.has_message());
  }
  {
    // A refused status leaves an earlier content untouched.
    RpcStatusMsg msg;
    msg.set_code(RpcStatusMsg::ABORTED);
    msg.set_message("keep");
    EXPECT_FALSE(FillStatusMsg(Status(53), &msg));
    EXPECT_EQ(msg.code(), RpcStatusMsg::ABORTED);
    EXPECT_EQ(msg.message(), "keep");
  }
}

TEST(StatusTest, ErrorCategory) {
  const boost::system::error_category& cat = error::get_rpc_category();
  // Both names must reach one object, because error codes compare equal only if their categories
  // do.
  EXPECT_EQ(&cat, &error::category);
  EXPECT_STREQ(cat.name(), "zyn.rpc");
  const struct {
    int value;
    const char* message;
  } cases[] = {{0, "Success"},   {1, "Unknown"},       {2, "Timed out"},
               {3, "Shut down"}, {4, "zyn.rpc error"}, {-1, "zyn.rpc error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cat.message(c.value), c.message) << c.value;
  }

  // Relies on Boost's implicit conversion from a registered error enum, which has to attach this
  // category.
  boost::system::error_code ec = error::shut_down;
  EXPECT_EQ(ec.value(), 3);
  EXPECT_EQ(&ec.category(), &cat);
  EXPECT_EQ(ec.message(), "Shut down");
}

}  // namespace
}  // namespace zyn::rpc
