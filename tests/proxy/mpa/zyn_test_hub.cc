// zyn_test_hub: an appliance proxy hub for the agent's tests and the relay
// benchmark, on the project's own RPC, in a process of its own. It listens
// on one endpoint (TLS with its own certificate, or plain TCP), announces
// its hub uuid as its endpoint id, serves the Echo service and the hub's
// side of the TCP relay towards a TCP target (by default a TCP echo it runs
// itself), and prints one line per event on stdout:
//
//   listening <uri>
//   relay-target <port>
//   connected <id>
//   peer-cert <digest>   (after "connected" when the peer presented a
//                         certificate: SHA-256 of its DER, in hexadecimal)
//   closed <id> <close reason text>
//
// It also plays the management plane behind the hub (mp_peer.h): it serves
// the discovery service from a scenario and calls the node's messaging
// service on commands; and its trust service, which judges every chain it
// is asked about trusted (printing "check-trusted").
//
// Commands on stdin, one a line: "close" closes every connection (reason
// "closed by user"); "quit" or the end of stdin ends the process; the
// management plane's commands of mp_peer.h.
//
// Options: --uuid UUID (required), --listen URI (default
// "ssl://127.0.0.1:0"), --cert/--key/--ca (TLS: the hub's certificate and
// key, and the certificates of the nodes it accepts), --relay-target PORT
// (a TCP port on 127.0.0.1 instead of the built-in echo), --scenario FILE
// (the discovery answer's configuration), --client-id ID (of the management
// plane's calls; default the uuid), --connect URI (also connects out to a
// node in listening mode once it listens, printing "connected-out" or
// "connect-failed <reason>"). Exit status 0 on success, 1 on bad options,
// 2 on failure.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/zyn/certificate/certificate.zyn.h"
#include "rpc/connection/connection_info.h"
#include "tests/proxy/mpa/mp_peer.h"
#include "tests/proxy/mpa/relay_hub_service.h"
#include "tests/proxy/mpa/tcp_echo.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/flags.h"

namespace {

std::mutex print_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The management plane's trust service as the node's revocation manager
// asks it: every chain is trusted.
class TrustService : public quorix::zyn::certificate::CertificateService::Service {
 public:
  zyn::rpc::Status CheckTrusted(
      const zyn::rpc::ServerContext&, const quorix::zyn::certificate::CheckTrustedRequestMsg&,
      zyn::rpc::Responder<quorix::zyn::certificate::CheckTrustedResponseMsg> responder) override {
    Print("check-trusted");
    quorix::zyn::certificate::CheckTrustedResponseMsg response;
    response.set_result(1);
    responder.Complete(response);
    return zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS);
  }
};

std::string Hex(const zyn::net::Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zyn_test_hub --uuid UUID [--listen URI] [--cert F --key F --ca F] [--relay-target PORT]\n"
               "                    [--scenario FILE] [--client-id ID] [--connect URI]\n");
  return 1;
}

// Outbound mode: the node listens and the hub connects to it.
void ConnectOut(zyn::rpc::peer::PeerNode& node, const std::string& uri) {
  std::string error;
  if (node.Connect(zyn::net::Endpoint(uri), &error)) {
    Print("connected-out");
  } else {
    Print("connect-failed " + error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string uuid, listen = "ssl://127.0.0.1:0", cert, key, ca, scenario, client_id, connect;
  std::optional<uint16_t> relay_target;
  zyn::testing::Flags flags;
  flags.Value("--uuid", &uuid)
      .Value("--listen", &listen)
      .Value("--cert", &cert)
      .Value("--key", &key)
      .Value("--ca", &ca)
      .Value("--scenario", &scenario)
      .Value("--client-id", &client_id)
      .Value("--connect", &connect)
      .Value("--relay-target", [&](const std::string& value) {
        int64_t port = 0;
        if (!zyn::testing::Flags::ParseCount(value, &port) || port > 65535) return false;
        relay_target = static_cast<uint16_t>(port);
        return true;
      });
  if (!flags.Parse(argc, argv) || uuid.empty()) return Usage();
  try {
    std::unique_ptr<zyn::mpa::testing::TcpEcho> echo;
    if (!relay_target) {
      echo = std::make_unique<zyn::mpa::testing::TcpEcho>();
      relay_target = echo->port();
    }
    zyn::rpc::peer::PeerNode::Options options;
    options.name = "hub";
    options.endpoint_ids = {uuid};
    zyn::rpc::peer::PeerNode node(options);
    if (!cert.empty()) node.UseTls(cert, key, ca);
    zyn::rpc::peer::EchoService echo_service;
    zyn::mpa::testing::RelayHubService relay(
        node.provider().io_context(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), *relay_target));
    zyn::mpa::testing::MpPeer mp(node, client_id.empty() ? uuid : client_id, Print);
    if (!scenario.empty() && !mp.LoadScenario(scenario)) return Usage();
    node.RegisterService(&echo_service);
    node.RegisterService(&relay);
    node.RegisterService(&mp);
    TrustService trust;
    node.RegisterService(&trust);
    node.SetEventCallback([](zyn::rpc::peer::PeerNode::Event event,
                             const std::shared_ptr<zyn::rpc::RpcConnection>& connection, zyn::rpc::CloseReason reason) {
      const std::string id = connection ? std::to_string(connection->id()) : "?";
      if (event == zyn::rpc::peer::PeerNode::Event::CONNECTED) {
        Print("connected " + id);
        const zyn::rpc::ConnectionInfo info = connection ? connection->GetInfo() : zyn::rpc::ConnectionInfo();
        const auto& digest = info.net_info.peer_authentication.certificate_sha256_digest();
        if (digest) Print("peer-cert " + Hex(*digest));
      } else {
        Print("closed " + id + " " + zyn::rpc::CloseReasonToCStr(reason));
      }
    });
    const zyn::net::Endpoint bound = node.Listen(listen);
    Print("listening " + bound.uri());
    Print("relay-target " + std::to_string(*relay_target));
    if (!connect.empty()) ConnectOut(node, connect);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "close") {
        node.CloseAll(zyn::rpc::CloseReason::CLOSED_BY_USER);
        Print("closed-all");
      } else if (line == "quit") {
        break;
      } else {
        mp.Command(line);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_test_hub: %s\n", e.what());
    return 2;
  }
  return 0;
}
