// zyn::rpc::testing::EchoServiceImpl: an implementation of the generated
// quorix.zyn.test.Echo service for tests and the test peer. Say answers with
// the request's text and count (the count comes back as the index, so a
// caller can match answers to requests); Repeat streams `count` copies of the
// text; Collect joins the texts of a client stream with "+"; Chat echoes each
// request upper-cased. Stateless apart from the per-call handlers, so one
// instance serves every connection of a process.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "quorix/zyn/test/echo.zyn.h"

namespace zyn::rpc::testing {

class EchoServiceImpl : public quorix::zyn::test::Echo::Service {
 public:
  using EchoRequest = quorix::zyn::test::EchoRequest;
  using EchoResponse = quorix::zyn::test::EchoResponse;

  Status Say(const ServerContext&, const EchoRequest& request, Responder<EchoResponse> responder) override {
    responder.Complete(Response(request.text(), request.count()));
    return Status(StatusCode::SUCCESS);
  }

  Status Repeat(const ServerContext&, const EchoRequest& request, Responder<EchoResponse> responder) override {
    if (request.count() == 0) return Status(StatusCode::INVALID_ARGUMENT, "nothing to repeat");
    RepeatFrom(std::make_shared<EchoResponse>(Response(request.text(), 1)), 1, request.count(), std::move(responder));
    return Status(StatusCode::SUCCESS);
  }

  std::unique_ptr<StreamHandler<EchoRequest, EchoResponse>> Collect() override {
    return std::make_unique<CollectHandler>();
  }

  std::unique_ptr<StreamHandler<EchoRequest, EchoResponse>> Chat() override { return std::make_unique<ChatHandler>(); }

 protected:
  static EchoResponse Response(const std::string& text, uint32_t index) {
    EchoResponse response;
    response.set_text(text);
    response.set_index(index);
    return response;
  }

 private:
  // Streams copies `index` .. `count` of the text, pausing whenever the
  // stream is full, so that a slow reader costs no more than the stream's
  // bound. One response is built per call and only its index changes, as a
  // server streaming one payload would do.
  static void RepeatFrom(std::shared_ptr<EchoResponse> response, uint32_t index, uint32_t count,
                         Responder<EchoResponse> responder) {
    for (; index < count; ++index) {
      response->set_index(index);
      if (!responder.Send(*response)) {
        responder.WhenWritable(
            [response, index, count, responder] { RepeatFrom(response, index + 1, count, responder); });
        return;
      }
    }
    response->set_index(count);
    responder.Complete(*response);
  }

  struct CollectHandler : StreamHandler<EchoRequest, EchoResponse> {
    Status OnRequest(const EchoRequest& request) override {
      texts_ += (count_++ == 0 ? "" : "+") + request.text();
      return Status(StatusCode::SUCCESS);
    }
    Status RemoteStatus(const Status&) override {
      responder().Complete(Response(texts_, count_));
      return Status(StatusCode::SUCCESS);
    }
    std::string texts_;
    uint32_t count_ = 0;
  };

  struct ChatHandler : StreamHandler<EchoRequest, EchoResponse> {
    Status OnRequest(const EchoRequest& request) override {
      std::string text = request.text();
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      responder().Send(Response(text, ++count_));
      return Status(StatusCode::SUCCESS);
    }
    Status RemoteStatus(const Status&) override {
      responder().Done(Status(StatusCode::SUCCESS));
      return Status(StatusCode::SUCCESS);
    }
    uint32_t count_ = 0;
  };
};

}  // namespace zyn::rpc::testing
