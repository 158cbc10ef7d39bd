// zyn::mpa::testing::RelayHubService: the hub's side of the TCP relay
// (quorix.zyn.relay.TcpRelay): each Relay call connects to the service's TCP
// target and relays the call's bytes to it and back with the relay's flow
// control (zyn::proxy::RelayPump). The test hub serves it; the relay
// benchmark too.
//
// Registered on a node whose loop thread runs `io`: the calls' deliveries
// and the sockets' handlers share that one thread.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorix/zyn/relay/tcp_relay.zyn.h"

namespace zyn::mpa::testing {

class RelayHubService : public quorix::zyn::relay::TcpRelay::Service {
 public:
  RelayHubService(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint target)
      : io_(io), target_(std::move(target)) {}

  std::unique_ptr<zyn::rpc::StreamHandler<quorix::zyn::relay::RelayChunk, quorix::zyn::relay::RelayChunk>> Relay()
      override;

  // Relay calls started so far.
  uint64_t calls() const { return calls_.load(); }

 private:
  boost::asio::io_context& io_;
  const boost::asio::ip::tcp::endpoint target_;
  std::atomic<uint64_t> calls_{0};
};

}  // namespace zyn::mpa::testing
