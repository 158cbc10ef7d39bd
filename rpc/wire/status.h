// The outcome vocabulary of the RPC library: `Status` (a code and a message),
// the ready-made `AppStatus` constants, `CloseReason` (why a connection or
// stream ended), the conversion between a `Status` and its wire message, the
// "zyn.rpc" error category of the transport's callbacks.
//
// Everything here is a value type or a pure function over constants built
// during static initialisation; all of it may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>

namespace quorix {
namespace zyn {
namespace rpc {
class RpcStatusMsg;
}  // namespace rpc
}  // namespace zyn
}  // namespace quorix

namespace zyn {
namespace rpc {

// Codes 0 to 15 travel between peers (same numbers as the wire enum);
// 51 to 56 are produced locally and have no wire form.
enum class StatusCode : int32_t {
  NOT_SET = -1,
  SUCCESS = 0,
  UNKNOWN,
  INVALID_ARGUMENT,
  NOT_FOUND,
  ALREADY_EXISTS,
  PERMISSION_DENIED,
  UNAUTHENTICATED,
  RESOURCE_EXHAUSTED,
  FAILED_PRECONDITION,
  ABORTED,
  OUT_OF_RANGE,
  UNIMPLEMENTED,
  INTERNAL,
  UNAVAILABLE,
  DATA_LOSS,
  APPLICATION_ERROR,
  CANCELED = 51,
  TIMEOUT,
  COMMUNICATION_ERROR,
  SEND_BUFFER_FULL,
  STREAM_CONGESTED,
  CONNECTION_CONGESTED,
};

struct Status {
  int32_t code = -1;
  std::string message;

  Status() = default;
  Status(int32_t code, std::string message = {});
  Status(StatusCode code, std::string message = {});

  bool ok() const { return code == 0; }
  // The code's name ("SUCCESS", "<NOT_SET>", "<INVALID>" for unknown codes).
  const char* StatusStr() const;
  // The name, then ": " and the message when the message is not empty.
  std::string ToString() const;
};

// A status code with an empty message, applied to a text to make a Status.
class AppStatus {
 public:
  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }

  // A Status with this code and a copy of `message`.
  Status operator()(const std::string& message) const;
  Status operator()(const char* message) const;

  static const AppStatus SUCCESS;
  static const AppStatus UNKNOWN;
  static const AppStatus INVALID_ARGUMENT;
  static const AppStatus NOT_FOUND;
  static const AppStatus ALREADY_EXISTS;
  static const AppStatus PERMISSION_DENIED;
  static const AppStatus UNAUTHENTICATED;
  static const AppStatus RESOURCE_EXHAUSTED;
  static const AppStatus FAILED_PRECONDITION;
  static const AppStatus ABORTED;
  static const AppStatus OUT_OF_RANGE;
  static const AppStatus UNIMPLEMENTED;
  static const AppStatus INTERNAL;
  static const AppStatus UNAVAILABLE;
  static const AppStatus DATA_LOSS;
  static const AppStatus APPLICATION_ERROR;

 private:
  explicit AppStatus(int32_t code) : code_(code) {}

  int32_t code_;
  std::string message_;
};

// Why an RPC connection or stream ended.
enum class CloseReason : int32_t {
  UNKNOWN = 0,
  NETWORK_ERROR,
  SETTINGS_TIMEOUT,
  PROTOCOL_ERROR,
  CLOSED_BY_REMOTE,
  CLOSED_BY_USER,
  SHUTDOWN,
  KEEPALIVE_EXPIRED,
  KEEPALIVE_ERROR,
  ACK_STREAM_TIMEOUT,
  STREAM_CONGESTED,
  CONNECTION_CONGESTED,
  VERSION_NOT_SUPPORTED,
  CERTIFICATES_REVOKED,
  CRL_VALIDATION_FAILED,
  SELF_SIGNED_VALIDATION_FAILED,
};

// "unknown reason", "network error", ...; "<CloseReason::INVALID>" otherwise.
const char* CloseReasonToCStr(CloseReason reason);

// The status received from a peer: wire codes 0 to 15 keep their value, any
// other becomes UNKNOWN. The received message text is not taken over.
Status MsgToStatus(const quorix::zyn::rpc::RpcStatusMsg& msg);

// Writes a status with a wire form (codes 0 to 15) into `msg`, the message
// text only when non-empty, and returns true. Any other code leaves `msg`
// untouched and returns false.
bool FillStatusMsg(const Status& status, quorix::zyn::rpc::RpcStatusMsg* msg);

namespace error {

enum rpc_errors {
  success = 0,
  unknown = 1,
  timed_out = 2,
  shut_down = 3,
};

// The single "zyn.rpc" category instance.
const boost::system::error_category& get_rpc_category();
extern const boost::system::error_category& category;

inline boost::system::error_code make_error_code(rpc_errors e) {
  return boost::system::error_code(static_cast<int>(e), get_rpc_category());
}

}  // namespace error

}  // namespace rpc
}  // namespace zyn

namespace boost {
namespace system {
template <>
struct is_error_code_enum<::zyn::rpc::error::rpc_errors> : std::true_type {};
}  // namespace system
}  // namespace boost
