/*
 * Bridges each Relay call to a TCP connection of its own: Relay() makes a handler whose Start
 * creates a RelayCall, which connects and then hands its socket to a RelayPump that moves the
 * bytes. Chunks that come before the connection is up wait in a queue and are replayed into the
 * pump. A failed connect and the call's own end both go through RelayCall::End. No lock guards
 * this state, so it relies on the one loop thread.
 */
#include "tests/proxy/mpa/relay_hub_service.h"

#include <deque>
#include <optional>
#include <utility>

#include "proxy/mpa/relay_pump.h"

namespace zyn::mpa::testing {

using quorix::zyn::relay::RelayChunk;
using tcp = boost::asio::ip::tcp;

namespace {

// One call's state, shared by its handler and the socket's handlers.
class RelayCall : public std::enable_shared_from_this<RelayCall> {
 public:
  RelayCall(boost::asio::io_context& io, zyn::rpc::Responder<RelayChunk> responder)
      : socket_(io), responder_(std::move(responder)) {}

  void Connect(const tcp::endpoint& target) {
    // The pending handler holds a reference, so the call outlives its RelayHandler until the
    // connect completes or is cancelled.
    auto self = shared_from_this();
    socket_->async_connect(target, [self](const boost::system::error_code& ec) { self->OnConnect(ec); });
  }

  void OnChunk(const RelayChunk& chunk) {
    if (pump_) {
      pump_->OnChunk(chunk);
    } else if (!ended_) {
      early_.push_back(chunk);
    }
  }

  // Can run twice, after a failed connect and again from CallStatus; the second run finds the
  // queue empty and the socket already closed.
  void End() {
    ended_ = true;
    early_.clear();
    if (pump_) pump_->Close();
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    }
  }

 private:
  void OnConnect(const boost::system::error_code& ec) {
    // End closes the socket, which completes a pending connect with an error; returning here keeps
    // that from calling Done on an ended call.
    if (ended_) return;
    if (ec) {
      responder_.Done(zyn::rpc::Status(zyn::rpc::StatusCode::UNAVAILABLE, "relay target: " + ec.message()));
      End();
      return;
    }
    boost::system::error_code ignored;
    socket_->set_option(tcp::no_delay(true), ignored);
    // The ops copy the responder instead of holding the call: the call owns the pump, so a
    // reference back would form a cycle.
    zyn::rpc::Responder<RelayChunk> responder = responder_;
    zyn::proxy::RelayPump::CallOps ops;
    ops.send = [responder](const RelayChunk& chunk) { return responder.Send(chunk); };
    ops.when_writable = [responder](std::function<void()> resume) { responder.WhenWritable(std::move(resume)); };
    ops.finish = [responder] { responder.Done(zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS)); };
    ops.abort = [responder] {
      responder.Done(zyn::rpc::Status(zyn::rpc::StatusCode::ABORTED, "relay target connection failed"));
    };
    pump_ = std::make_shared<zyn::proxy::RelayPump>(std::move(*socket_), std::move(ops),
                                                    zyn::proxy::RelayPump::kDefaultWindow, 0);
    // A moved-from socket still counts as a value in the optional; after the reset, End leaves
    // closing to the pump.
    socket_.reset();
    // Grants the frontend this side's window: it starts reading then.
    RelayChunk hello;
    hello.set_window(zyn::proxy::RelayPump::kDefaultWindow);
    responder_.Send(hello);
    // Queued chunks go in first, in arrival order; on the one thread no newer chunk can overtake
    // them.
    std::deque<RelayChunk> early = std::move(early_);
    for (const RelayChunk& chunk : early) pump_->OnChunk(chunk);
    pump_->Start();
  }

  std::optional<tcp::socket> socket_;
  zyn::rpc::Responder<RelayChunk> responder_;
  std::shared_ptr<zyn::proxy::RelayPump> pump_;
  std::deque<RelayChunk> early_;
  bool ended_ = false;
};

class RelayHandler : public zyn::rpc::StreamHandler<RelayChunk, RelayChunk> {
 public:
  RelayHandler(boost::asio::io_context& io, tcp::endpoint target) : io_(io), target_(std::move(target)) {}

  zyn::rpc::Status Start() override {
    call_ = std::make_shared<RelayCall>(io_, responder());
    call_->Connect(target_);
    return zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS);
  }
  zyn::rpc::Status OnRequest(const RelayChunk& chunk) override {
    if (call_) call_->OnChunk(chunk);
    return zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS);
  }
  zyn::rpc::Status CallStatus(const zyn::rpc::Status&) override {
    if (call_) call_->End();
    return zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS);
  }

 private:
  boost::asio::io_context& io_;
  const tcp::endpoint target_;
  std::shared_ptr<RelayCall> call_;
};

}  // namespace

std::unique_ptr<zyn::rpc::StreamHandler<RelayChunk, RelayChunk>> RelayHubService::Relay() {
  ++calls_;
  return std::make_unique<RelayHandler>(io_, target_);
}

}  // namespace zyn::mpa::testing
