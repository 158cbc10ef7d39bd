// A small service for the channel and call tests, with one method of each
// kind, and a client-side consumer that records what a call delivers.
//
// Payloads are HeaderMsg values (key, value), so that tests can choose their
// size. Methods of "test.zyn.EchoService":
// - Echo (unary): answers the request unchanged.
// - Count (server streaming): the request's key is a count N; answers with N
//   messages whose value is as long as the request's value, the last one
//   completing the call.
// - Sum (client streaming): answers, once the client ends its stream, with
//   the number of messages and bytes it received ("<messages>/<bytes>").
// - Chat (bidi streaming): echoes every message and ends when the client does.
//
// Handlers run on the server provider's user dispatcher. The consumer is
// filled on the client's user dispatcher and read by the test after
// `finished` is ready, which orders the accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/wire/rpc_call.h"

namespace zyn::rpc::testing {

inline constexpr char kEchoService[] = "test.zyn.EchoService";

inline quorix::zyn::rpc::HeaderMsg Header(const std::string& key, const std::string& value) {
  quorix::zyn::rpc::HeaderMsg msg;
  msg.set_key(key);
  msg.set_value(value);
  return msg;
}

inline bool ParseHeader(const PayloadView& payload, quorix::zyn::rpc::HeaderMsg* msg) {
  return msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

// Client-side descriptions of the four methods.
struct EchoMethods {
  static const RpcMethod& Echo() {
    static const RpcMethod m("", "", "", "Echo", "test.zyn.EchoService/Echo", RMT_SIMPLE, CallSide::CLIENT);
    return m;
  }
  static const RpcMethod& Count() {
    static const RpcMethod m("", "", "", "Count", "test.zyn.EchoService/Count", RMT_SERVER_STREAMING, CallSide::CLIENT);
    return m;
  }
  static const RpcMethod& Sum() {
    static const RpcMethod m("", "", "", "Sum", "test.zyn.EchoService/Sum", RMT_CLIENT_STREAMING, CallSide::CLIENT);
    return m;
  }
  static const RpcMethod& Chat() {
    static const RpcMethod m("", "", "", "Chat", "test.zyn.EchoService/Chat", RMT_BIDI_STREAMING, CallSide::CLIENT);
    return m;
  }
};

class EchoService : public ServiceBase {
 public:
  EchoService()
      : echo_(RpcMethod("", "", "", "Echo", "test.zyn.EchoService/Echo", RMT_SIMPLE, CallSide::SERVER), &echo_handler_),
        count_(RpcMethod("", "", "", "Count", "test.zyn.EchoService/Count", RMT_SERVER_STREAMING, CallSide::SERVER),
               &count_handler_),
        sum_(RpcMethod("", "", "", "Sum", "test.zyn.EchoService/Sum", RMT_CLIENT_STREAMING, CallSide::SERVER),
             [] { return std::unique_ptr<MethodHandler>(new SumHandler()); }),
        chat_(RpcMethod("", "", "", "Chat", "test.zyn.EchoService/Chat", RMT_BIDI_STREAMING, CallSide::SERVER),
              [] { return std::unique_ptr<MethodHandler>(new ChatHandler()); }) {
    descriptor_.full_name = kEchoService;
    descriptor_.methods = {&echo_, &count_, &sum_, &chat_};
  }

  const ServiceDescriptor& service() const override { return descriptor_; }

 private:
  struct EchoHandler : MethodHandler {
    Status Invoke(const Parameters& params) override {
      quorix::zyn::rpc::HeaderMsg request;
      if (!ParseHeader(params.payload, &request)) return Status(StatusCode::INVALID_ARGUMENT);
      params.call->Complete(&request, Status(StatusCode::SUCCESS));
      return Status(StatusCode::SUCCESS);
    }
  };
  struct CountHandler : MethodHandler {
    Status Invoke(const Parameters& params) override {
      quorix::zyn::rpc::HeaderMsg request;
      if (!ParseHeader(params.payload, &request)) return Status(StatusCode::INVALID_ARGUMENT);
      const int n = std::stoi(request.key());
      for (int i = 1; i <= n; ++i) {
        const quorix::zyn::rpc::HeaderMsg reply = Header(std::to_string(i), request.value());
        if (i < n) {
          params.call->Send(&reply);
        } else {
          params.call->Complete(&reply, Status(StatusCode::SUCCESS));
        }
      }
      return Status(StatusCode::SUCCESS);
    }
  };
  struct SumHandler : MethodHandler {
    Status Invoke(const Parameters& params) override {
      call_ = params.call;
      return Status(StatusCode::SUCCESS);
    }
    Status Next(const PayloadView& payload) override {
      ++messages_;
      bytes_ += payload.size();
      return Status(StatusCode::SUCCESS);
    }
    Status RemoteStatus(const Status&) override {
      const quorix::zyn::rpc::HeaderMsg reply = Header("sum", std::to_string(messages_) + "/" + std::to_string(bytes_));
      call_->Complete(&reply, Status(StatusCode::SUCCESS));
      return Status(StatusCode::SUCCESS);
    }
    Status CallStatus(const Status&) override {
      call_.reset();
      return Status(StatusCode::SUCCESS);
    }
    boost::intrusive_ptr<RpcCall> call_;
    uint64_t messages_ = 0;
    uint64_t bytes_ = 0;
  };
  struct ChatHandler : MethodHandler {
    Status Invoke(const Parameters& params) override {
      call_ = params.call;
      return Status(StatusCode::SUCCESS);
    }
    Status Next(const PayloadView& payload) override {
      quorix::zyn::rpc::HeaderMsg msg;
      if (!ParseHeader(payload, &msg)) return Status(StatusCode::INVALID_ARGUMENT);
      call_->Send(&msg);
      return Status(StatusCode::SUCCESS);
    }
    Status RemoteStatus(const Status&) override {
      call_->Done(Status(StatusCode::SUCCESS));
      return Status(StatusCode::SUCCESS);
    }
    Status CallStatus(const Status&) override {
      call_.reset();
      return Status(StatusCode::SUCCESS);
    }
    boost::intrusive_ptr<RpcCall> call_;
  };

  EchoHandler echo_handler_;
  CountHandler count_handler_;
  RpcServiceMethod echo_;
  RpcServiceMethod count_;
  RpcServiceMethod sum_;
  RpcServiceMethod chat_;
  ServiceDescriptor descriptor_;
};

// Records what a client call delivers. `on_next`, when set, runs for every
// payload after it was recorded (a bidi test answers from there).
class RecordingConsumer : public MessageConsumer {
 private:
  std::promise<void> done_;  // before `finished`, which is built from it

 public:
  Status Prepare(const BaseContext&) override { return Status(StatusCode::SUCCESS); }
  Status Next(const PayloadView& payload) override {
    quorix::zyn::rpc::HeaderMsg msg;
    if (!ParseHeader(payload, &msg)) return Status(StatusCode::INVALID_ARGUMENT);
    received.push_back(msg);
    if (on_next) on_next(msg);
    return Status(StatusCode::SUCCESS);
  }
  Status RemoteStatus(const Status& status) override {
    remote_status = status;
    return Status(StatusCode::SUCCESS);
  }
  Status CallStatus(const Status& status) override {
    final_status = status;
    done_.set_value();
    return Status(StatusCode::SUCCESS);
  }

  // Ready once the call has ended.
  std::shared_future<void> finished = done_.get_future().share();
  std::vector<quorix::zyn::rpc::HeaderMsg> received;
  std::function<void(const quorix::zyn::rpc::HeaderMsg&)> on_next;
  Status remote_status;
  Status final_status;
};

}  // namespace zyn::rpc::testing
