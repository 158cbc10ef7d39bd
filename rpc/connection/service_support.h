// What the code that protoc-gen-zyn generates for an RPC service builds on.
//
// For implementers of a generated `S::Service`:
// - `Responder<Response>`: answers one call of a method whose peer sends one
//   request (unary or server streaming). A cheap copyable handle that keeps
//   the call alive, so a handler may answer later, from another task.
// - `StreamHandler<Request, Response>`: the base of the per-call handler of a
//   method whose peer sends a stream (client streaming or bidirectional).
//
// For the generated code only (namespace `generated`): the consumer that
// turns a client call's payloads and statuses into `CallObserver` calls, the
// shared handler that parses a single request and calls the service's
// virtual method, and the start of a client call on a stub's channel.
//
// Threads: everything a call delivers (observer and handler operations) runs
// on the provider's user dispatcher, one operation at a time per call. The
// operations of a `Responder` and of a handler's `responder()` only queue work
// on the call's channel and may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "rpc/connection/rpc_service_method.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/call_observer.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/status.h"
#include "rpc/wire/stub_base.h"

namespace zyn::rpc {

// Answers one call with messages of `Response`.
template <class Response>
class Responder {
 public:
  explicit Responder(boost::intrusive_ptr<RpcCall> call) : call_(std::move(call)) {}

  // Sends one message of a server stream. Returns false when the stream is
  // full after it (what it holds on its way to the peer is over its bound,
  // the peer taking the replies slower than they come): the handler should
  // pause and go on from WhenWritable rather than queue more. A stream past
  // a hard bound is closed.
  bool Send(const Response& response) const {
    call_->Send(&response);
    return !Full();
  }
  // Whether the stream is full (see Send).
  bool Full() const {
    const std::shared_ptr<CallChannel>& channel = call_->channel();
    return channel && channel->EgressFull();
  }
  // Runs `resume` once the stream is no longer full, on the call's channel
  // turn (at once, on this thread, when it is not full).
  void WhenWritable(std::function<void()> resume) const {
    const std::shared_ptr<CallChannel>& channel = call_->channel();
    if (!channel || !channel->EgressFull()) {
      resume();
      return;
    }
    channel->WhenEgressDrained(std::move(resume));
  }
  // Sends the last (for a unary call, the only) message together with this
  // side's final status.
  void Complete(const Response& response, const Status& status = Status(StatusCode::SUCCESS)) const {
    call_->Complete(&response, status);
  }
  // Ends this side with `status` and no further message; a failure status
  // refuses the call.
  void Done(const Status& status) const { call_->Done(status); }

  const boost::intrusive_ptr<RpcCall>& call() const { return call_; }

 private:
  boost::intrusive_ptr<RpcCall> call_;
};

// The handler of one call of a method whose peer sends a stream of `Request`
// messages. A generated service makes one per call and owns it until the
// call has delivered its final status; the handler then goes.
template <class Request, class Response>
class StreamHandler : public MethodHandler {
 public:
  // The call started. The default accepts it; a non-SUCCESS result refuses
  // it with that status.
  virtual Status Start() { return Status(StatusCode::SUCCESS); }
  // One message of the peer's stream; a non-SUCCESS result ends the call
  // with it.
  virtual Status OnRequest(const Request& request) = 0;
  // RemoteStatus (the peer ended its stream) and CallStatus (the call ended;
  // the last operation) are MethodHandler's and may be overridden.

  // The answering side of the call; valid from Start on.
  const Responder<Response>& responder() const { return responder_; }
  // The call's headers, the peer's endpoint and authentication.
  const ServerContext& context() const { return context_; }

  Status Invoke(const Parameters& params) final {
    responder_ = Responder<Response>(params.call);
    context_ = params.context;
    return Start();
  }

  Status Next(const PayloadView& payload) final {
    Request request;
    if (!request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return Status(StatusCode::INVALID_ARGUMENT, "Failed to parse " + Request::descriptor()->full_name());
    }
    return OnRequest(request);
  }

 private:
  Responder<Response> responder_{nullptr};
  ServerContext context_;
};

namespace generated {

inline Status Unimplemented(const char* method_full_name) {
  return Status(StatusCode::UNIMPLEMENTED, std::string(method_full_name) + " is not implemented");
}

template <class Message>
Status ParsePayload(const PayloadView& payload, Message* message) {
  if (message->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Status(StatusCode::SUCCESS);
  }
  return Status(StatusCode::INVALID_ARGUMENT, "Failed to parse " + Message::descriptor()->full_name());
}

// Delivers a client call's responses and statuses to a CallObserver, which
// it does not own. After CallStatus it no longer touches the observer, which
// may then destroy itself. A null observer drops everything.
template <class Response>
class ObserverConsumer final : public MessageConsumer {
 public:
  explicit ObserverConsumer(CallObserver<Response>* observer) : observer_(observer) {}

  Status Prepare(const BaseContext&) override { return Status(StatusCode::SUCCESS); }

  Status Next(const PayloadView& payload) override {
    Response response;
    Status parsed = ParsePayload(payload, &response);
    if (!parsed.ok()) return parsed;
    if (observer_ != nullptr) observer_->Next(response);
    return Status(StatusCode::SUCCESS);
  }

  Status RemoteStatus(const Status& status) override {
    if (observer_ != nullptr) observer_->RemoteStatus(status);
    return Status(StatusCode::SUCCESS);
  }

  Status CallStatus(const Status& status) override {
    CallObserver<Response>* observer = std::exchange(observer_, nullptr);
    if (observer != nullptr) observer->CallStatus(status);
    return Status(StatusCode::SUCCESS);
  }

 private:
  CallObserver<Response>* observer_;
};

// Makes a call of `method` on the stub's channel and starts it with
// `context`, its results going to `observer`. Empty when the stub has no
// channel (the observer is then never called).
template <class Response>
CallChannel::CallHandle StartCall(const StubBase& stub, const RpcMethod& method, const ClientContext& context,
                                  CallObserver<Response>* observer) {
  const std::shared_ptr<CallChannel> channel = stub.channel();
  if (!channel) return nullptr;
  CallChannel::CallHandle handle = channel->NewCall(method);
  if (!handle) return nullptr;
  // Every call a channel makes is an RpcCall; Start is not part of the
  // handle's interface.
  static_cast<RpcCall*>(handle.get())->Start(context, std::make_shared<ObserverConsumer<Response>>(observer));
  return handle;
}

// The shared handler of a method whose peer sends one request: parses it and
// calls the service's virtual method for it.
template <class ServiceT, class Request, class Response>
class SingleRequestHandler final : public MethodHandler {
 public:
  using Method = Status (ServiceT::*)(const ServerContext&, const Request&, Responder<Response>);

  SingleRequestHandler(ServiceT* service, Method method) : service_(service), method_(method) {}

  Status Invoke(const Parameters& params) override {
    Request request;
    Status parsed = ParsePayload(params.payload, &request);
    if (!parsed.ok()) return parsed;
    return (service_->*method_)(params.context, request, Responder<Response>(params.call));
  }

 private:
  ServiceT* const service_;
  const Method method_;
};

// The per-call handler of a streaming method that its service does not
// implement: refuses the call.
class UnimplementedStreamHandler final : public MethodHandler {
 public:
  explicit UnimplementedStreamHandler(const char* method_full_name) : method_full_name_(method_full_name) {}
  Status Invoke(const Parameters&) override { return Unimplemented(method_full_name_); }

 private:
  const char* const method_full_name_;
};

// The handler factory of a streaming method: asks the service for a new
// handler and falls back to refusing the call.
template <class Handler>
RpcServiceMethod::StreamHandlerFactory StreamHandlerFactory(std::function<std::unique_ptr<Handler>()> make,
                                                            const char* method_full_name) {
  return [make = std::move(make), method_full_name]() -> std::unique_ptr<MethodHandler> {
    std::unique_ptr<Handler> handler = make();
    if (handler) return handler;
    return std::make_unique<UnimplementedStreamHandler>(method_full_name);
  };
}

}  // namespace generated
}  // namespace zyn::rpc
