// grpc_compare_peer: the gRPC side of the comparison benchmark, with the
// Echo messages of our test peer (Say and Repeat).
//
//   grpc_compare_peer --serve HOST:PORT [--cert F --key F]
//     An async server whose one completion-queue thread runs every call (as
//     our peer's one event loop does). Prints "listening HOST:PORT" with the
//     bound port and serves until stdin ends.
//   grpc_compare_peer --connect HOST:PORT [--ca F] (--unary B | --stream B)
//                     [--repeat N] [--seconds S]
//     One channel (one connection), one calling thread: sequential unary
//     calls of B bytes, or server-streaming calls of N messages of B bytes,
//     timed as compare_client.h describes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "bench/compare/compare_client.h"
#include "compare_echo.grpc.pb.h"

namespace {

using zyncompare::Echo;
using zyncompare::EchoRequest;
using zyncompare::EchoResponse;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One call in flight on the completion queue; its tag is the object.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

// Answers one Say call and owns itself: it is created with new and deleted in Proceed. It comes
// off the queue twice, first when a client's call has arrived, then when the response has been
// finished. The constructor asks for the next incoming call with this object as the tag, so it
// must stay alive until that event is delivered.
class SayCall final : public Call {
 public:
  SayCall(Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), responder_(&context_) {
    service_->RequestSay(&context_, &request_, &responder_, cq_, cq_, this);
  }
  void Proceed(bool ok) override {
    // Either the response is done, or the request event came back with ok false because the server
    // is shutting down and no call will arrive. Nothing else is pending under this tag, so the
    // object can go.
    if (!requested_ || !ok) {
      delete this;
      return;
    }
    requested_ = false;
    // Puts a successor in place before answering, since this object serves one call only; without
    // it the server would accept no further Say.
    new SayCall(service_, cq_);
    response_.set_text(request_.text());
    response_.set_index(request_.count());
    responder_.Finish(response_, grpc::Status::OK, this);
  }

 private:
  Echo::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext context_;
  EchoRequest request_;
  EchoResponse response_;
  grpc::ServerAsyncResponseWriter<EchoResponse> responder_;
  bool requested_ = true;
};

// Writes `count` responses one after the other (each once the previous one
// is written), indexes 1..count, then finishes.
class RepeatCall final : public Call {
 public:
  // Like SayCall, waits for one call and deletes itself at the end, but state_ tells which
  // operation the next event on this tag completes.
  RepeatCall(Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), writer_(&context_) {
    service_->RequestRepeat(&context_, &request_, &writer_, cq_, cq_, this);
  }
  void Proceed(bool ok) override {
    switch (state_) {
      case State::REQUESTED:
        if (!ok) {
          delete this;
          return;
        }
        new RepeatCall(service_, cq_);
        // Finishes at once with an error: the call carries no response, and the FINISHING event
        // then deletes the object.
        if (request_.count() == 0) {
          state_ = State::FINISHING;
          writer_.Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "nothing to repeat"), this);
          return;
        }
        response_.set_text(request_.text());
        // Falls through to send the first response from this same event; ok is true here and sent_
        // is 0, so the end test below cannot hold yet.
        state_ = State::WRITING;
        [[fallthrough]];
      case State::WRITING:
        // Reached once per completed write. With a count of 3, the arrival event writes index 1,
        // the next two events write 2 and 3, and the fourth finds sent_ at 3 and finishes. A
        // failed write ends the call early as CANCELLED. Only one write is ever outstanding, as
        // gRPC requires of a stream.
        if (!ok || sent_ == request_.count()) {
          state_ = State::FINISHING;
          writer_.Finish(ok ? grpc::Status::OK : grpc::Status::CANCELLED, this);
          return;
        }
        response_.set_index(++sent_);
        writer_.Write(response_, this);
        return;
      case State::FINISHING:
        delete this;
        return;
    }
  }

 private:
  enum class State { REQUESTED, WRITING, FINISHING };
  Echo::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext context_;
  EchoRequest request_;
  EchoResponse response_;
  grpc::ServerAsyncWriter<EchoResponse> writer_;
  State state_ = State::REQUESTED;
  uint32_t sent_ = 0;
};

int Serve(const std::string& address, const std::string& cert, const std::string& key) {
  Echo::AsyncService service;
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // The certificate alone switches TLS on; a key must come with it, since ReadFile throws on a
  // path it cannot open.
  if (!cert.empty()) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({ReadFile(key), ReadFile(cert)});
    credentials = grpc::SslServerCredentials(options);
  }
  int port = 0;
  builder.AddListeningPort(address, credentials, &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart returns null on failure, and a port left at 0 means the address was not bound.
  if (!server || port == 0) {
    std::cerr << "grpc_compare_peer: cannot listen on " << address << "\n";
    return 2;
  }
  // One waiting object per method must be on the queue before a client can be served; from then on
  // each one creates its own successor.
  new SayCall(&service, cq.get());
  new RepeatCall(&service, cq.get());
  // Runs every call's Proceed on this one thread, so the call objects need no locks. Next returns
  // false only once the queue is shut down and drained.
  std::thread loop([&cq] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
  });
  const std::string host = address.substr(0, address.rfind(':'));
  zyn::bench::PrintLine("listening " + host + ":" + std::to_string(port));
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
  }
  // The order matters: gRPC wants the server shut down before its completion queue, and the loop
  // thread must still be running to take the events that this releases. The join comes last, so
  // that the queue is not destroyed under the thread.
  server->Shutdown();
  cq->Shutdown();
  loop.join();
  return 0;
}

int Client(const std::string& address, const std::string& ca, int64_t unary, int64_t stream, int64_t repeat,
           double seconds) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (!ca.empty()) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ReadFile(ca);
    credentials = grpc::SslCredentials(options);
  }
  std::unique_ptr<Echo::Stub> stub = Echo::NewStub(grpc::CreateChannel(address, credentials));
  EchoRequest request;
  if (unary > 0) {
    request.set_text(std::string(static_cast<size_t>(unary), 'x'));
    uint32_t index = 0;
    // The callback returns the bytes of text received, or -1 when the call failed.
    const bool ok = zyn::bench::TimedLoop(seconds, 1000, [&]() -> int64_t {
      // A ClientContext serves a single call, so each one gets its own.
      grpc::ClientContext context;
      EchoResponse response;
      request.set_count(++index);
      const grpc::Status status = stub->Say(&context, request, &response);
      if (!status.ok() || response.text().size() != request.text().size()) {
        std::cerr << "grpc_compare_peer: call failed: " << status.error_message() << "\n";
        return -1;
      }
      return static_cast<int64_t>(response.text().size());
    });
    return ok ? 0 : 2;
  }
  request.set_text(std::string(static_cast<size_t>(stream), 's'));
  request.set_count(static_cast<uint32_t>(repeat));
  const bool ok = zyn::bench::TimedLoop(seconds, 2, [&]() -> int64_t {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<EchoResponse>> reader = stub->Repeat(&context, request);
    EchoResponse response;
    int64_t bytes = 0, count = 0;
    // Read returns false both at the end of the stream and on an error; the status from Finish and
    // the message count tell the two apart.
    while (reader->Read(&response)) {
      bytes += static_cast<int64_t>(response.text().size());
      ++count;
    }
    const grpc::Status status = reader->Finish();
    if (!status.ok() || count != repeat) {
      std::cerr << "grpc_compare_peer: stream failed after " << count << ": " << status.error_message() << "\n";
      return -1;
    }
    return bytes;
  });
  return ok ? 0 : 2;
}

int Usage() {
  std::cerr << "usage: grpc_compare_peer --serve HOST:PORT [--cert F --key F]\n"
            << "       grpc_compare_peer --connect HOST:PORT [--ca F] (--unary B | --stream B) [--repeat N]"
               " [--seconds S]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serve, connect, cert, key, ca;
  int64_t unary = 0, stream = 0, repeat = 256;
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Each flag takes a value, so a flag in last place is a usage error.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (flag == "--serve")
      serve = value;
    else if (flag == "--connect")
      connect = value;
    else if (flag == "--cert")
      cert = value;
    else if (flag == "--key")
      key = value;
    else if (flag == "--ca")
      ca = value;
    else if (flag == "--unary")
      unary = std::atoll(value.c_str());
    else if (flag == "--stream")
      stream = std::atoll(value.c_str());
    else if (flag == "--repeat")
      repeat = std::atoll(value.c_str());
    else if (flag == "--seconds")
      seconds = std::atof(value.c_str());
    else
      return Usage();
  }
  try {
    if (!serve.empty()) return Serve(serve, cert, key);
    // The equality is true when both sizes are given or neither is, so exactly one kind of load
    // must be chosen. A value atoll cannot parse becomes 0 and counts as not given.
    if (connect.empty() || (unary > 0) == (stream > 0) || repeat <= 0) return Usage();
    return Client(connect, ca, unary, stream, repeat, seconds);
  } catch (const std::exception& e) {
    std::cerr << "grpc_compare_peer: " << e.what() << "\n";
    return 2;
  }
}
