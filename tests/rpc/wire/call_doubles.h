// Test doubles for calls and stubs:
//
// - FakeCallChannel: a CallChannel whose queued call operations run only when
//   the test says so (RunAll), on the test's thread, as the channel's turn
//   would run them. It records the messages it was asked to send (only those
//   it accepted), unlinks, closes and the close callback. Its state is under
//   a mutex, so public call operations may be queued from other threads.
// - RecordingConsumer: a MessageConsumer that writes every callback into a
//   one-line event log and answers with configurable results.
//
// Also helpers to build received messages the way a connection delivers them
// (serialised to a frame and read back, so the payload is a view into it).
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

// Only for the value type that close callbacks receive; nothing is linked.
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/client_call.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/zyn_rpc_message.h"
#include "tests/rpc/wire/wire_harness.h"

namespace zyn::rpc::testing {

class FakeCallChannel : public CallChannel, public std::enable_shared_from_this<FakeCallChannel> {
 public:
  using Operation = std::function<void()>;

  // --- CallChannel ---
  Status Send(ZynRpcMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!send_result_.ok()) return send_result_;
    sent_.push_back(message);
    return Status(StatusCode::SUCCESS);
  }
  void Close(CloseReason reason) override {
    CloseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closes_.push_back(reason);
      if (closed_) return;
      closed_ = true;
      close_reason_ = reason;
      callback.swap(on_close_);
    }
    if (callback) callback(RpcStreamInfo{}, reason);
  }
  void SetOnClose(CloseCallback callback) override {
    CloseReason reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++set_on_close_calls_;
      if (!closed_) {
        on_close_ = std::move(callback);
        return;
      }
      reason = close_reason_;
    }
    if (callback) callback(RpcStreamInfo{}, reason);
  }
  CallHandle NewCall(const RpcMethod& method) override {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_call_id_++;
    }
    return client::CreateClientCall(method, id, shared_from_this());
  }
  void Start(const RpcCallPtr& call, const ClientContext& context,
             const std::shared_ptr<MessageConsumer>& consumer) override {
    Append([call, context, consumer] { call->DoStart(context, consumer); });
  }
  void Send(const RpcCallPtr& call, const SharedBufferPtr& payload) override {
    Append([call, payload] { call->DoSend(payload); });
  }
  void Complete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) override {
    Append([call, payload, status] { call->DoComplete(payload, status); });
  }
  void Done(const RpcCallPtr& call, const Status& status) override {
    Append([call, status] { call->DoDone(status); });
  }
  void Cancel(const RpcCallPtr& call) override {
    Append([call] { call->DoCancel(); });
  }
  void UnlinkCall(uint64_t call_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unlinked_.push_back(call_id);
  }
  const boost::uuids::uuid& stream_id() const override { return stream_id_; }
  std::string ToString() const override { return "FakeCallChannel"; }
  bool ShortMethodNamesEnabled() const override { return short_names_; }

  // --- Test controls ---

  // Runs queued operations, including those they queue, in order; returns
  // how many ran.
  size_t RunAll() {
    size_t ran = 0;
    for (;;) {
      Operation op;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ops_.empty()) return ran;
        op = std::move(ops_.front());
        ops_.pop_front();
      }
      op();
      ++ran;
    }
  }
  size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_.size();
  }

  void set_send_result(Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_result_ = std::move(status);
  }
  void set_short_names(bool on) { short_names_ = on; }
  void set_stream_id(const boost::uuids::uuid& id) { stream_id_ = id; }

  std::vector<ZynRpcMessage> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<uint64_t> unlinked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlinked_;
  }
  std::vector<CloseReason> closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  int set_on_close_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_on_close_calls_;
  }
  bool has_close_callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(on_close_);
  }

 private:
  void Append(Operation op) {
    std::lock_guard<std::mutex> lock(mutex_);
    ops_.push_back(std::move(op));
  }

  mutable std::mutex mutex_;
  std::deque<Operation> ops_;
  std::vector<ZynRpcMessage> sent_;
  std::vector<uint64_t> unlinked_;
  std::vector<CloseReason> closes_;
  Status send_result_{StatusCode::SUCCESS};
  CloseCallback on_close_;
  bool closed_ = false;
  CloseReason close_reason_ = CloseReason::UNKNOWN;
  int set_on_close_calls_ = 0;
  uint64_t next_call_id_ = 0;
  bool short_names_ = false;
  boost::uuids::uuid stream_id_ = TestStreamId();
};

// Event log entries: "Prepare", "Next(<bytes>)", "RemoteStatus(<code>)",
// "CallStatus(<code>)", separated by blanks.
class RecordingConsumer : public MessageConsumer {
 public:
  Status Prepare(const BaseContext& context) override {
    Log("Prepare");
    prepared_client_id_ = context.client_id();
    return prepare_result_;
  }
  Status Next(const PayloadView& payload) override {
    Log("Next(" + std::string(reinterpret_cast<const char*>(payload.data()), payload.size()) + ")");
    return next_result_;
  }
  Status RemoteStatus(const Status& status) override {
    Log("RemoteStatus(" + std::to_string(status.code) + ")");
    return remote_status_result_;
  }
  Status CallStatus(const Status& status) override {
    Log("CallStatus(" + std::to_string(status.code) + ")");
    return Status(StatusCode::SUCCESS);
  }

  const std::string& events() const { return events_; }
  const std::string& prepared_client_id() const { return prepared_client_id_; }

  Status prepare_result_{StatusCode::SUCCESS};
  Status next_result_{StatusCode::SUCCESS};
  Status remote_status_result_{StatusCode::SUCCESS};

 private:
  void Log(const std::string& event) {
    if (!events_.empty()) events_ += ' ';
    events_ += event;
  }

  std::string events_;
  std::string prepared_client_id_;
};

inline SharedBufferPtr Bytes(const std::string& text) {
  SharedBufferPtr buffer(new SharedBuffer(text.size()));
  if (!text.empty()) std::memcpy(buffer->data(), text.data(), text.size());
  return buffer;
}

// `message` as the receiving connection hands it on: written to a frame and
// read back, so that its payload is a view into the received frame.
inline ZynRpcMessage AsReceived(const ZynRpcMessage& message) {
  RpcFramePtr frame = message.Serialize(RpcFrame::FrameFormat::VERSION_2);
  ZynRpcMessage out;
  if (!frame) return out;
  ReadResult read = ReadFrameBytes(std::string(reinterpret_cast<const char*>(frame->data()), frame->size()));
  if (read.body_ok) out.Deserialize(read.frame);
  return out;
}

// A received message of call `call_id`: `payload` when non-null, the status
// `code` when it is not -1, the cancel flag when `cancel`.
inline ZynRpcMessage Incoming(uint64_t call_id, const char* payload, int32_t code = -1, bool cancel = false) {
  ZynRpcMessage message;
  message.set_call_id(call_id);
  if (payload != nullptr) message.set_payload(Bytes(payload));
  if (code != -1) FillStatusMsg(Status(code), message.mutable_rpc_control()->mutable_status());
  if (cancel) message.set_cancel_call(true);
  return AsReceived(message);
}

// A one-word summary of a sent message: N (method name), P (payload),
// S<code> (status), C (cancel), H (headers); e.g. "NHP", "PS0".
inline std::string Summary(const ZynRpcMessage& message) {
  std::string out;
  if (!message.method_name().empty()) out += 'N';
  if (message.header().headers_size() > 0 || message.header().has_context()) out += 'H';
  if (message.has_payload()) out += 'P';
  if (message.rpc_control().has_status()) {
    out += 'S' + std::to_string(message.rpc_control().status().code());
  }
  if (message.cancel_call()) out += 'C';
  return out;
}

inline std::string Summaries(const std::vector<ZynRpcMessage>& messages) {
  std::string out;
  for (const ZynRpcMessage& message : messages) {
    if (!out.empty()) out += ',';
    out += Summary(message);
  }
  return out;
}

}  // namespace zyn::rpc::testing
