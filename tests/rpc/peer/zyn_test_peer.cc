// zyn_test_peer: an RPC end in a process of its own, for tests and
// benchmarks that need the other side of a connection to be another
// process.
//
// Server mode (one or more --listen): serves the Echo service (and any
// --service names, as method-less services) on each endpoint, bound with
// port 0 for an ephemeral port, and prints one line per event on stdout:
//
//   listening <uri>
//   connected <id> version=<v> ids=<a,b> services=<x,y> format=<frame format>
//   closed <id> <close reason text>
//
// --forward switches stream forwarding on: streams for endpoint ids and
// services this process does not host are relayed to the connection that
// announced them. --upstream URI (repeatable) makes it hold a connection to
// another peer, opened before it starts listening and announced as
//
//   upstream <uri> ids=<a,b> services=<x,y>
//
// so that a middle process can reach a serving one; a refused upstream ends
// the process with status 2. --insert-thumbprint switches on the
// "source-connection-thumbprint" header of forwarded streams (the
// rpc.forwarding.insert_src_cert_thumbprint option). --no-echo leaves the Echo service out (for a
// middle that must forward streams for it). --rpc-cli also serves the RPC
// introspection service, describing this process's own transport.
//
// It reads commands from stdin, one a line: "close" closes every connection
// (reason "closed by user"); "quit" or the end of stdin ends the process, so
// a peer never outlives the test that started it.
//
// Client mode (--connect): connects, opens a stream to Echo and makes the
// calls asked for, then prints one result line and exits:
//
//   --calls N --size B: N sequential unary calls of B bytes;
//     "unary calls=N size=B seconds=S rate=R p50_us=X p99_us=Y"
//   --stream N --size B: one server-streaming call of N messages of B bytes;
//     "stream messages=N size=B seconds=S mib_per_s=M"
//
// --destination DEST ("zyn://<id>" or "service://<name>") opens the stream
// for that end instead of the connected peer itself (through a forwarding
// peer).
//
// Common options: --endpoint-id ID (repeatable), --cert/--key/--ca for the
// ssl schemes, --rpc-version N (highest version offered), --legacy-frames,
// --keepalive IDLE,TIMEOUT,RETRIES (seconds, seconds, count), --no-keepalive,
// --ping SECONDS, --stream-window BYTES (the receive window of the streams
// opened to this end's services; 0, the default, leaves their flow control
// off). Exit status 0 on success, 1 on bad options, 2 on failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/transport/rpc_cli_service.h"
#include "rpc/wire/rpc_frame.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace {

using zyn::rpc::CloseReason;
using zyn::rpc::RpcConnection;
using zyn::rpc::peer::PeerNode;

using zyn::testing::PrintLine;
using zyn::testing::ReadCommands;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

struct Args {
  std::vector<std::string> listen;
  std::string connect;
  std::vector<std::string> endpoint_ids;
  std::vector<std::string> services;
  std::vector<std::string> upstream;
  std::string destination;
  bool forward = false;
  bool insert_thumbprint = false;
  bool echo = true;
  bool rpc_cli = false;
  std::string cert, key, ca;
  std::string client_id = "zyn-test-peer";
  int64_t calls = 0;
  int64_t stream = 0;
  int64_t size = 1024;
};

int Usage(const std::string& problem) {
  std::cerr << "zyn_test_peer: " << problem << "\n"
            << "usage: zyn_test_peer (--listen URI ... [--forward [--insert-thumbprint]] [--upstream URI]\n"
            << "                      [--no-echo] [--rpc-cli]\n"
            << "                      | --connect URI [--destination DEST] [--calls N | --stream N] [--size B])\n"
            << "       [--endpoint-id ID] [--service NAME] [--cert F --key F --ca F] [--rpc-version N]\n"
            << "       [--legacy-frames] [--keepalive IDLE,TIMEOUT,RETRIES | --no-keepalive] [--ping S]\n"
            << "       [--stream-window BYTES]\n";
  return 1;
}

// Returns 0 when parsed, else the exit status.
int Parse(int argc, char** argv, Args& args, PeerNode::Options& options) {
  auto internal = std::make_shared<zyn::rpc::RpcConnectionOptions::Internal>();
  bool has_internal = false;
  bool bad_keepalive = false;
  zyn::testing::Flags flags;
  flags.Values("--listen", &args.listen)
      .Value("--connect", &args.connect)
      .Values("--upstream", &args.upstream)
      .Value("--destination", &args.destination)
      .Switch("--forward", &args.forward)
      .Switch("--insert-thumbprint", &args.insert_thumbprint)
      .Switch("--no-echo", &args.echo, false)
      .Switch("--rpc-cli", &args.rpc_cli)
      .Values("--endpoint-id", &args.endpoint_ids)
      .Values("--service", &args.services)
      .Value("--cert", &args.cert)
      .Value("--key", &args.key)
      .Value("--ca", &args.ca)
      .Value("--client-id", &args.client_id)
      .Number("--calls", &args.calls)
      .Number("--stream", &args.stream)
      .Number("--size", &args.size)
      .Value("--rpc-version",
             [&](const std::string& text) {
               int64_t n = 0;
               if (!zyn::testing::Flags::ParseCount(text, &n)) return false;
               internal->rpc_version = static_cast<uint32_t>(n);
               has_internal = true;
               return true;
             })
      .Switch("--legacy-frames",
              [&] {
                internal->force_legacy_format = true;
                has_internal = true;
              })
      .Switch("--no-keepalive", &options.connection.keepalive.enabled, false)
      .Value("--keepalive",
             [&](const std::string& text) {
               int64_t idle = 0, timeout = 0, retries = 0;
               std::istringstream in(text);
               std::string a, b, c;
               if (!std::getline(in, a, ',') || !std::getline(in, b, ',') || !std::getline(in, c) ||
                   !zyn::testing::Flags::ParseCount(a, &idle) || !zyn::testing::Flags::ParseCount(b, &timeout) ||
                   !zyn::testing::Flags::ParseCount(c, &retries)) {
                 bad_keepalive = true;
                 return false;
               }
               options.connection.keepalive.enabled = true;
               options.connection.keepalive.max_idle_time = idle;
               options.connection.keepalive.probe_rsp_timeout = timeout;
               options.connection.keepalive.probe_max_retry = static_cast<uint32_t>(retries);
               return true;
             })
      .Value("--stream-window",
             [&](const std::string& text) {
               int64_t n = 0;
               if (!zyn::testing::Flags::ParseCount(text, &n)) return false;
               options.service_channel.flow_control.max_rx_window = static_cast<uint64_t>(n);
               return true;
             })
      .Value("--ping", [&](const std::string& text) {
        int64_t n = 0;
        if (!zyn::testing::Flags::ParseCount(text, &n)) return false;
        options.connection.ping.enabled = true;
        options.connection.ping.frequency = n;
        return true;
      });
  if (!flags.Parse(argc, argv)) {
    return Usage(bad_keepalive ? "--keepalive wants IDLE,TIMEOUT,RETRIES" : flags.error());
  }
  if (args.listen.empty() == args.connect.empty()) return Usage("give either --listen or --connect");
  if (!args.upstream.empty() && args.listen.empty()) return Usage("--upstream wants --listen");
  if (args.rpc_cli && args.listen.empty()) return Usage("--rpc-cli wants --listen");
  if (args.insert_thumbprint && !args.forward) return Usage("--insert-thumbprint wants --forward");
  for (const auto& uri : args.upstream) {
    std::string why;
    if (!zyn::net::Endpoint::Parse(uri, &why)) return Usage("bad --upstream " + uri + ": " + why);
  }
  if (!args.destination.empty()) {
    std::string why;
    auto parsed = zyn::net::Endpoint::Parse(args.destination, &why);
    if (args.connect.empty()) return Usage("--destination wants --connect");
    if (!parsed) return Usage("bad --destination " + args.destination + ": " + why);
    if (parsed->scheme() != "zyn" && parsed->scheme() != "service") {
      return Usage("--destination wants zyn://<id> or service://<name>");
    }
  }
  if (!args.connect.empty() && (args.calls > 0) == (args.stream > 0)) {
    return Usage("--connect wants one of --calls N or --stream N");
  }
  if (has_internal) options.connection.internal = internal;
  options.endpoint_ids = args.endpoint_ids;
  options.insert_src_cert_thumbprint = args.insert_thumbprint;
  return 0;
}

std::string ConnectedLine(const std::shared_ptr<RpcConnection>& c) {
  std::ostringstream line;
  line << "connected " << c->id() << " version=" << c->rpc_version() << " ids=" << Join(c->remote_endpoint_ids())
       << " services=" << Join(c->remote_services())
       << " format=" << zyn::rpc::RpcFrame::FrameFormatToCStr(c->frame_format());
  return line.str();
}

int Serve(PeerNode& node, const Args& args) {
  node.SetEventCallback([](PeerNode::Event event, const std::shared_ptr<RpcConnection>& c, CloseReason reason) {
    if (!c) return;
    if (event == PeerNode::Event::CONNECTED) {
      PrintLine(ConnectedLine(c));
    } else {
      PrintLine("closed " + std::to_string(c->id()) + " " + zyn::rpc::CloseReasonToCStr(reason));
    }
  });
  if (args.forward) node.EnableForwarding();
  std::vector<std::shared_ptr<RpcConnection>> upstream;
  for (const std::string& uri : args.upstream) {
    std::string error;
    auto connection = node.Connect(zyn::net::Endpoint(uri), &error);
    if (!connection) {
      std::cerr << "zyn_test_peer: upstream " << error << "\n";
      return 2;
    }
    PrintLine("upstream " + uri + " ids=" + Join(connection->remote_endpoint_ids()) +
              " services=" + Join(connection->remote_services()));
    upstream.push_back(std::move(connection));
  }
  for (const std::string& uri : args.listen) PrintLine("listening " + node.Listen(uri).uri());
  ReadCommands([&](const std::string& command) {
    if (command == "close") {
      node.CloseAll(CloseReason::CLOSED_BY_USER);
    } else {
      std::cerr << "zyn_test_peer: unknown command " << command << "\n";
    }
  });
  return 0;
}

int Client(PeerNode& node, const Args& args) {
  std::string error;
  auto connection = node.Connect(zyn::net::Endpoint(args.connect), &error);
  if (!connection) {
    std::cerr << "zyn_test_peer: " << error << "\n";
    return 2;
  }
  auto channel = node.OpenChannel(connection, quorix::zyn::test::Echo::Stub::kFullName, &error, args.destination);
  if (!channel) {
    std::cerr << "zyn_test_peer: " << error << "\n";
    return 2;
  }
  zyn::rpc::peer::EchoClient client(args.client_id, args.destination.empty() ? args.connect : args.destination,
                                    channel);
  const std::string text(static_cast<size_t>(args.size), 'x');
  using Clock = std::chrono::steady_clock;
  std::ostringstream line;
  if (args.calls > 0) {
    std::vector<double> latencies_us;
    latencies_us.reserve(static_cast<size_t>(args.calls));
    const auto start = Clock::now();
    for (int64_t i = 0; i < args.calls; ++i) {
      const auto before = Clock::now();
      const auto outcome = client.Say(text, static_cast<uint32_t>(i));
      if (!outcome.finished || !outcome.status.ok() || outcome.responses.size() != 1 ||
          outcome.responses[0].text().size() != text.size()) {
        std::cerr << "zyn_test_peer: call " << i << " failed: " << outcome.status.ToString() << "\n";
        return 2;
      }
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      if (i % 256 == 255) client.Prune();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies_us.begin(), latencies_us.end());
    auto at = [&](double q) { return latencies_us[static_cast<size_t>(q * (latencies_us.size() - 1))]; };
    line << "unary calls=" << args.calls << " size=" << args.size << " seconds=" << seconds
         << " rate=" << args.calls / seconds << " p50_us=" << at(0.50) << " p99_us=" << at(0.99);
  } else {
    const auto start = Clock::now();
    const auto outcome = client.Repeat(text, static_cast<uint32_t>(args.stream), false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome.finished || !outcome.status.ok() || outcome.received != static_cast<size_t>(args.stream) ||
        outcome.received_bytes != static_cast<size_t>(args.stream * args.size)) {
      std::cerr << "zyn_test_peer: stream failed: " << outcome.status.ToString() << " after " << outcome.received
                << " messages\n";
      return 2;
    }
    const double mib = static_cast<double>(args.stream) * static_cast<double>(args.size) / (1024.0 * 1024.0);
    line << "stream messages=" << args.stream << " size=" << args.size << " seconds=" << seconds
         << " mib_per_s=" << mib / seconds;
  }
  PrintLine(line.str());
  node.RunSync([&] { connection->Close(CloseReason::CLOSED_BY_USER); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  PeerNode::Options options;
  options.name = "zyn-test-peer";
  if (const int status = Parse(argc, argv, args, options)) return status;
  try {
    zyn::rpc::peer::EchoService echo;
    std::vector<std::unique_ptr<zyn::rpc::peer::NamedService>> named;
    // Made once the node's transport exists, and declared before the node
    // so that it outlives its registration there.
    std::unique_ptr<zyn::rpc::RpcCliService> rpc_cli;
    PeerNode node(options);
    if (!args.cert.empty()) node.UseTls(args.cert, args.key, args.ca.empty() ? args.cert : args.ca);
    if (!args.listen.empty()) {
      if (args.echo && !node.RegisterService(&echo).ok()) return 2;
      if (args.rpc_cli) {
        rpc_cli = std::make_unique<zyn::rpc::RpcCliService>(node.transport());
        if (!node.RegisterService(rpc_cli->service()).ok()) return 2;
      }
      for (const std::string& name : args.services) {
        named.push_back(std::make_unique<zyn::rpc::peer::NamedService>(name));
        if (!node.RegisterService(named.back().get()).ok()) return Usage("cannot register service " + name);
      }
      return Serve(node, args);
    }
    return Client(node, args);
  } catch (const std::exception& e) {
    std::cerr << "zyn_test_peer: " << e.what() << "\n";
    return 2;
  }
}
