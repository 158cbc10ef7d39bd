// The stream forwarder between two real RPC connections: each is the
// accepting side of a loopback connection from a raw peer, which reads what
// the forwarder relays to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/transport/rpc_stream_forwarder_impl.h"
#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc {
namespace {

using testing::DataMessage;
using testing::Harness;
using testing::NewStreamId;
using testing::PayloadText;
using testing::ReadMessage;
using testing::WriterFiller;

constexpr const char* kDestination = "zyn://hub-uuid";

RpcFramePtr Frame(const boost::uuids::uuid& id, uint64_t call_id) {
  ZynRpcMessage message = DataMessage(id, call_id, "payload-" + std::to_string(call_id));
  return message.Serialize(RpcFrame::FrameFormat::VERSION_2);
}

// Source A and destination B, each with its raw peer.
class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() {
    peer_a_ = source_side_.NegotiatedRawPeer("tcp://127.0.0.1:0");
    peer_b_ = destination_side_.NegotiatedRawPeer("tcp://127.0.0.1:0");
    a_ = source_side_.server().connection;
    b_ = destination_side_.server().connection;
    forwarder_ = std::make_shared<RpcStreamForwarderImpl>(id_, RPC_STREAM_PRIORITY_NORMAL, kDestination, a_);
    // The source holds the forwarder as its receive path would.
    EXPECT_TRUE(a_->AddForwarder(id_, forwarder_));
  }
  ~ForwarderTest() override { forwarder_->Release(nullptr); }

  // The call ids of the next `n` messages the peer reads.
  static std::vector<uint64_t> ReadCalls(const zyn::net::ConnectionPtr& peer, size_t n) {
    std::vector<uint64_t> calls;
    for (size_t i = 0; i < n; ++i) {
      auto m = ReadMessage(peer);
      if (!m) break;
      calls.push_back(m->call_id());
    }
    return calls;
  }

  Harness source_side_;
  Harness destination_side_;
  zyn::net::ConnectionPtr peer_a_;
  zyn::net::ConnectionPtr peer_b_;
  std::shared_ptr<RpcConnection> a_;
  std::shared_ptr<RpcConnection> b_;
  const boost::uuids::uuid id_ = NewStreamId();
  std::shared_ptr<RpcStreamForwarderImpl> forwarder_;
};

TEST_F(ForwarderTest, QueuedFramesGoFirstAndEachSideReachesTheOther) {
  EXPECT_EQ(forwarder_->name(), "RpcStreamForwarderImpl[" + boost::uuids::to_string(id_) + "]");
  EXPECT_EQ(forwarder_->service(), kDestination);
  EXPECT_EQ(forwarder_->active_connections(), 1u);
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 1), a_, true));
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 2), a_, false));

  forwarder_->BindTo(b_);
  EXPECT_EQ(forwarder_->active_connections(), 2u);
  EXPECT_TRUE(b_->HasForwarder(id_));
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 3), a_, false));
  EXPECT_EQ(ReadCalls(peer_b_, 3), (std::vector<uint64_t>{1, 2, 3}));

  // From the destination, or from any other connection, frames go to the source.
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 4), b_, false));
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 5), nullptr, false));
  auto m = ReadMessage(peer_a_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stream_id(), id_);
  EXPECT_EQ(PayloadText(*m), "payload-4");
  EXPECT_EQ(ReadCalls(peer_a_, 1), (std::vector<uint64_t>{5}));
}

// Releasing from one side closes the stream on the other only.
class ReleaseFrom : public ForwarderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReleaseFrom, ClosesTheStreamOnTheOtherConnections) {
  forwarder_->BindTo(b_);
  const int from = GetParam();  // 0 source, 1 destination, 2 none
  const std::shared_ptr<RpcConnection> releasing = from == 0 ? a_ : from == 1 ? b_ : nullptr;
  forwarder_->Release(releasing);
  EXPECT_EQ(forwarder_->active_connections(), 0u);
  EXPECT_EQ(a_->HasForwarder(id_), from == 0);
  EXPECT_EQ(b_->HasForwarder(id_), from == 1);

  // The released sides' peers get a stream close; a marker shows that the
  // releasing side's peer got none.
  ZynRpcMessage marker = DataMessage(id_, 77);
  for (const auto& [connection, peer, closed] :
       {std::make_tuple(a_, peer_a_, from != 0), std::make_tuple(b_, peer_b_, from != 1)}) {
    ASSERT_TRUE(connection->Send(marker, RPC_STREAM_PRIORITY_NORMAL).ok());
    auto m = ReadMessage(peer);
    ASSERT_TRUE(m);
    if (closed) {
      EXPECT_EQ(m->stream_id(), id_);
      EXPECT_TRUE(m->close_stream());
      m = ReadMessage(peer);
      ASSERT_TRUE(m);
    }
    EXPECT_EQ(m->call_id(), 77u);
  }
  EXPECT_FALSE(forwarder_->Send(Frame(id_, 9), a_, false));
}

INSTANTIATE_TEST_SUITE_P(Sides, ReleaseFrom, ::testing::Values(0, 1, 2));

TEST_F(ForwarderTest, ARefusedCheckedOpeningIsNotClosedOnTheDestination) {
  RpcConnectionOptions options;
  options.max_receive_window = 1;
  Harness limited;
  zyn::net::ConnectionPtr peer_c = limited.NegotiatedRawPeer("tcp://127.0.0.1:0", options);
  std::shared_ptr<RpcConnection> c = limited.server().connection;
  forwarder_->BindTo(c);
  limited.RunSync([&] {
    ZynRpcMessage first = WriterFiller(id_, 1);
    ASSERT_TRUE(c->Send(first, RPC_STREAM_PRIORITY_NORMAL).ok());                 // occupies the writer
    ASSERT_TRUE(c->Send(Frame(id_, 2), RPC_STREAM_PRIORITY_NORMAL, false).ok());  // fills the queue
    EXPECT_FALSE(forwarder_->Send(Frame(id_, 3), a_, true));
  });
  forwarder_->Release(a_);
  ZynRpcMessage marker = DataMessage(id_, 77);
  ASSERT_TRUE(c->Send(marker, RPC_STREAM_PRIORITY_NORMAL).ok());
  EXPECT_EQ(ReadCalls(peer_c, 3), (std::vector<uint64_t>{1, 2, 77}));
  EXPECT_FALSE(c->HasForwarder(id_));
  c->Close(CloseReason::SHUTDOWN);
}

// A refused binding answers the stream with UNAVAILABLE, then closes it and
// stops taking frames.
class RefusedBinding : public ForwarderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedBinding, AnswersUnavailableAndReleasesTheStream) {
  const bool to_itself = GetParam();
  EXPECT_TRUE(forwarder_->Send(Frame(id_, 1), a_, true));
  if (!to_itself) b_->Close(CloseReason::SHUTDOWN);  // refuses AddForwarder
  forwarder_->BindTo(to_itself ? a_ : b_);

  auto answer = ReadMessage(peer_a_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stream_id(), id_);
  const auto& status = answer->rpc_control().status();
  EXPECT_EQ(static_cast<int32_t>(status.code()), static_cast<int32_t>(StatusCode::UNAVAILABLE));
  EXPECT_EQ(status.message(), std::string("No Service ") + kDestination);
  auto close = ReadMessage(peer_a_);
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->close_stream());

  EXPECT_EQ(forwarder_->active_connections(), 0u);
  EXPECT_FALSE(a_->HasForwarder(id_));
  EXPECT_FALSE(forwarder_->Send(Frame(id_, 2), a_, false));
  EXPECT_EQ(source_side_.server().transport->remote().released(), 1);
}

INSTANTIATE_TEST_SUITE_P(Destinations, RefusedBinding, ::testing::Values(true, false));

TEST_F(ForwarderTest, ABindingAfterReleaseIsIgnored) {
  forwarder_->Release(nullptr);
  forwarder_->BindTo(b_);
  EXPECT_FALSE(b_->HasForwarder(id_));
  EXPECT_EQ(forwarder_->active_connections(), 0u);
  EXPECT_FALSE(forwarder_->Send(Frame(id_, 1), a_, true));
}

}  // namespace
}  // namespace zyn::rpc
