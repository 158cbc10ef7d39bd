/*
 * Turns status codes, close reasons and transport error values into text, and carries a `Status`
 * to and from its protobuf message. Both conversions share one range test but treat a failing code
 * differently: sending refuses it, receiving replaces it with UNKNOWN. Values outside the text
 * tables get a placeholder, so a number cast from elsewhere still prints. The error category is a
 * single object built on first use.
 */
#include "rpc/wire/status.h"

#include "quorix/zyn/rpc/rpc.pb.h"

namespace zyn {
namespace rpc {

namespace {

// Equal to StatusCode::APPLICATION_ERROR; raising it widens both MsgToStatus and FillStatusMsg.
constexpr int32_t kMaxWireCode = 15;

// 0 and 15 pass; -1 (NOT_SET), 16 and 51 (CANCELED) do not.
bool HasWireForm(int32_t code) { return code >= 0 && code <= kMaxWireCode; }

}  // namespace

Status::Status(int32_t code, std::string message) : code(code), message(std::move(message)) {}

Status::Status(StatusCode code, std::string message) : code(static_cast<int32_t>(code)), message(std::move(message)) {}

// Switches on the raw number, which the constructors do not check, so the cases must be kept in
// step with StatusCode by hand.
const char* Status::StatusStr() const {
  switch (code) {
    case -1:
      return "<NOT_SET>";
    case 0:
      return "SUCCESS";
    case 1:
      return "UNKNOWN";
    case 2:
      return "INVALID_ARGUMENT";
    case 3:
      return "NOT_FOUND";
    case 4:
      return "ALREADY_EXISTS";
    case 5:
      return "PERMISSION_DENIED";
    case 6:
      return "UNAUTHENTICATED";
    case 7:
      return "RESOURCE_EXHAUSTED";
    case 8:
      return "FAILED_PRECONDITION";
    case 9:
      return "ABORTED";
    case 10:
      return "OUT_OF_RANGE";
    case 11:
      return "UNIMPLEMENTED";
    case 12:
      return "INTERNAL";
    case 13:
      return "UNAVAILABLE";
    case 14:
      return "DATA_LOSS";
    case 15:
      return "APPLICATION_ERROR";
    case 51:
      return "CANCELED";
    case 52:
      return "TIMEOUT";
    case 53:
      return "COMMUNICATION_ERROR";
    case 54:
      return "SEND_BUFFER_FULL";
    case 55:
      return "STREAM_CONGESTED";
    case 56:
      return "CONNECTION_CONGESTED";
    default:
      return "<INVALID>";
  }
}

// Code 3 with "no row" gives "NOT_FOUND: no row"; with an empty text it gives just "NOT_FOUND".
std::string Status::ToString() const {
  std::string text = StatusStr();
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  return text;
}

Status AppStatus::operator()(const std::string& message) const { return Status(code_, message); }

Status AppStatus::operator()(const char* message) const {
  // Null becomes an empty text, since building a std::string from a null pointer is undefined.
  return Status(code_, message ? std::string(message) : std::string());
}

// Each number must match the StatusCode enumerator of the same name. The constructor is not
// constexpr, so static initialisers in other source files cannot rely on these being built yet.
const AppStatus AppStatus::SUCCESS{0};
const AppStatus AppStatus::UNKNOWN{1};
const AppStatus AppStatus::INVALID_ARGUMENT{2};
const AppStatus AppStatus::NOT_FOUND{3};
const AppStatus AppStatus::ALREADY_EXISTS{4};
const AppStatus AppStatus::PERMISSION_DENIED{5};
const AppStatus AppStatus::UNAUTHENTICATED{6};
const AppStatus AppStatus::RESOURCE_EXHAUSTED{7};
const AppStatus AppStatus::FAILED_PRECONDITION{8};
const AppStatus AppStatus::ABORTED{9};
const AppStatus AppStatus::OUT_OF_RANGE{10};
const AppStatus AppStatus::UNIMPLEMENTED{11};
const AppStatus AppStatus::INTERNAL{12};
const AppStatus AppStatus::UNAVAILABLE{13};
const AppStatus AppStatus::DATA_LOSS{14};
const AppStatus AppStatus::APPLICATION_ERROR{15};

const char* CloseReasonToCStr(CloseReason reason) {
  // Without a default case, a compiler that checks enum switches can report a missing enumerator;
  // the final return serves values cast from integers.
  switch (reason) {
    case CloseReason::UNKNOWN:
      return "unknown reason";
    case CloseReason::NETWORK_ERROR:
      return "network error";
    case CloseReason::SETTINGS_TIMEOUT:
      return "settings timeout";
    case CloseReason::PROTOCOL_ERROR:
      return "protocol error";
    case CloseReason::CLOSED_BY_REMOTE:
      return "closed by remote";
    case CloseReason::CLOSED_BY_USER:
      return "closed by user";
    case CloseReason::SHUTDOWN:
      return "shutdown";
    case CloseReason::KEEPALIVE_EXPIRED:
      return "keepalive expired";
    case CloseReason::KEEPALIVE_ERROR:
      return "keepalive error";
    case CloseReason::ACK_STREAM_TIMEOUT:
      return "ack_stream timeout";
    case CloseReason::STREAM_CONGESTED:
      return "stream is congested";
    case CloseReason::CONNECTION_CONGESTED:
      return "connection is congested";
    case CloseReason::VERSION_NOT_SUPPORTED:
      return "version is not supported";
    case CloseReason::CERTIFICATES_REVOKED:
      return "remote certificates revoked";
    case CloseReason::CRL_VALIDATION_FAILED:
      return "remote certificates CRL validation failed";
    case CloseReason::SELF_SIGNED_VALIDATION_FAILED:
      return "remote self-signed certificates validation failed";
  }
  return "<CloseReason::INVALID>";
}

Status MsgToStatus(const quorix::zyn::rpc::RpcStatusMsg& msg) {
  const int32_t code = static_cast<int32_t>(msg.code());
  // A received 51 becomes 1, so a peer's code is never mistaken for a locally produced one such as
  // CANCELED.
  return Status(HasWireForm(code) ? code : static_cast<int32_t>(StatusCode::UNKNOWN));
}

bool FillStatusMsg(const Status& status, quorix::zyn::rpc::RpcStatusMsg* msg) {
  if (!HasWireForm(status.code)) return false;
  msg->set_code(static_cast<quorix::zyn::rpc::RpcStatusMsg::StatusCode>(status.code));
  // With an empty text the field is not written, so a text already in `msg` stays there.
  if (!status.message.empty()) msg->set_message(status.message);
  return true;
}

namespace error {
namespace detail {

class rpc_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zyn.rpc"; }

  std::string message(int value) const override {
    switch (value) {
      case success:
        return "Success";
      case unknown:
        return "Unknown";
      case timed_out:
        return "Timed out";
      case shut_down:
        return "Shut down";
      default:
        return "zyn.rpc error";
    }
  }
};

}  // namespace detail

const boost::system::error_category& get_rpc_category() {
  // Boost compares categories that have no id by address, so equal codes need this one shared
  // object. A local static is initialised once, even under concurrent first calls.
  static const detail::rpc_category instance;
  return instance;
}

// make_error_code calls the function rather than using this reference, so it works even before the
// reference is bound.
const boost::system::error_category& category = get_rpc_category();

}  // namespace error

}  // namespace rpc
}  // namespace zyn
