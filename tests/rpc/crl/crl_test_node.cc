// crl_test_node: the watched side of the revocation tests as a process of
// its own, so that a test can stop it and start it again against the same
// configuration database and see what the revocation cache brings back.
//
//   crl_test_node --cert F --key F --ca F [--trust F]... [--cavedb URI]
//                 [--aph URI] [--hub URI]
//
// It builds a provider with a client TLS context (its own certificate and
// key; the CA and every --trust file as anchors), installs a revocation
// manager pointed at --cavedb and --aph behind the process-wide watcher
// (a forwarder that keeps the connection to --hub from the manager), opens
// a connection to --hub (a trust peer announcing its hub uuid) and prints
// "ready". Then it reads commands from stdin, one a line:
//
//   connect URI   opens a connection; "connected <id> <uri>" or
//                 "failed <uri> <why>"
//   entries       one line "entry <conn id> status=<s> accum=<seconds>" per
//                 connection entry, then "entries <count>"
//   quit          (or the end of stdin) stops the manager and exits 0
//
// and prints "closed <id> <close reason text>" when a connection it opened
// closes. Exit status 1 on bad options, 2 on a start-up failure.
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/approved_tls.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "rpc/crl/crl_mgr.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace {

using zyn::rpc::CloseReason;
using zyn::rpc::Connection;
using zyn::rpc::CrlMgr;
using zyn::rpc::RpcConnection;

// The process-wide watcher: passes every notice to the manager but the
// establishment of the connection to the hub.
class Forwarder : public zyn::rpc::ZynRpcConnectionWatcher {
 public:
  Forwarder(std::shared_ptr<CrlMgr> crl, std::string hub) : crl_(std::move(crl)), hub_(std::move(hub)) {}

  bool OnConnectionEstablished(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                               uint32_t connection_id, const std::string& name,
                               const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) override {
    // The hub's own chain is not what the tests judge.
    if (!hub_.empty() && endpoint == hub_) return true;
    return crl_->OnConnectionEstablished(connection, endpoint, connection_id, name, chain, reason);
  }
  void OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) override {
    crl_->OnConnectionClosed(connection);
  }

 private:
  const std::shared_ptr<CrlMgr> crl_;
  const std::string hub_;
};

using zyn::testing::PrintLine;
using zyn::testing::ReadCommands;

struct Args {
  std::string cert, key, ca;
  std::vector<std::string> trust;
  std::string cavedb = "tcp://127.0.0.1:2480";
  std::string aph = "tcp://127.0.0.1:9004";
  std::string hub;
};

// The connection to `uri`, or null with `why` filled.
std::shared_ptr<RpcConnection> Connect(zyn::AsioZynProvider& provider, const std::string& uri, std::string& why) {
  auto endpoint = zyn::net::Endpoint::Parse(uri, &why);
  if (!endpoint) return nullptr;
  auto answer = std::make_shared<std::promise<std::pair<boost::system::error_code, std::shared_ptr<Connection>>>>();
  auto future = answer->get_future();
  provider.rpc().transport().GetConnection(
      *endpoint, [answer](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
        answer->set_value({ec, connection});
      });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    why = "timed out";
    return nullptr;
  }
  auto [ec, connection] = future.get();
  if (ec) why = ec.message();
  return ec ? nullptr : std::dynamic_pointer_cast<RpcConnection>(connection);
}

int Run(const Args& args) {
  auto provider = std::make_unique<zyn::AsioZynProvider>("main");
  try {
    zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::TLS, zyn::crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                            zyn::crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                            zyn::crypto::tls::APPROVED_TLS_CURVES);
    b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(args.key));
    b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(args.cert));
    std::vector<std::string> anchors = args.trust;
    anchors.push_back(args.ca);
    for (const auto& file : anchors) {
      for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(file)) b.TrustStore_AddCertificate(c);
    }
    provider->net().security_manager().default_client_context(b.release());
  } catch (const std::exception& e) {
    std::cerr << "crl_test_node: " << e.what() << "\n";
    return 2;
  }
  provider->RunAsync();

  CrlMgr::Options options;
  options.cavedb_endpoint = args.cavedb;
  options.aph_info_endpoint = args.aph;
  options.aph_retry_ms = 200;
  options.trust_down_retry_ms = 200;
  options.trust_stub_retry_ms = 200;
  options.stub_deadline_ms = 2000;
  auto crl = std::make_shared<CrlMgr>(options);
  crl->SetProvider(provider.get());
  auto forwarder = std::make_shared<Forwarder>(crl, args.hub);
  zyn::rpc::SetRpcConnectionWatcher(forwarder);

  std::vector<std::shared_ptr<RpcConnection>> connections;
  int status = 0;
  if (!args.hub.empty()) {
    std::string why;
    auto hub = Connect(*provider, args.hub, why);
    if (!hub) {
      std::cerr << "crl_test_node: hub " << args.hub << ": " << why << "\n";
      status = 2;
    }
    connections.push_back(hub);
  }
  const auto command = [&](const std::string& line) {
    if (line.rfind("connect ", 0) == 0) {
      const std::string uri = line.substr(8);
      std::string why;
      auto connection = Connect(*provider, uri, why);
      if (!connection) {
        PrintLine("failed " + uri + " " + why);
        return;
      }
      const uint32_t id = connection->id();
      const bool registered = connection->RegisterOnClose([id](CloseReason reason) {
        PrintLine("closed " + std::to_string(id) + " " + zyn::rpc::CloseReasonToCStr(reason));
      });
      connections.push_back(connection);
      PrintLine("connected " + std::to_string(id) + " " + uri);
      // Closed before the handler was in place: refused as it came up, or
      // by the manager's worker meanwhile. (A connection opened here before
      // has its handler already, which reports its close.)
      const auto reason = registered ? std::nullopt : connection->close_reason();
      if (reason) PrintLine("closed " + std::to_string(id) + " " + zyn::rpc::CloseReasonToCStr(*reason));
    } else if (line == "entries") {
      const auto entries = crl->Entries();
      for (const auto& entry : entries) {
        PrintLine("entry " + std::to_string(entry.conn_id) + " status=" + std::to_string(entry.status) +
                  " accum=" + std::to_string(entry.accum_error_time));
      }
      PrintLine("entries " + std::to_string(entries.size()));
    } else {
      PrintLine("error unknown command: " + line);
    }
  };
  if (status == 0) {
    PrintLine("ready");
    ReadCommands(command);
  }
  zyn::rpc::SetRpcConnectionWatcher(nullptr);
  crl->Stop();
  forwarder.reset();
  crl.reset();
  connections.clear();
  provider->Shutdown();
  provider.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  zyn::testing::Flags flags;
  flags.Value("--cert", &args.cert)
      .Value("--key", &args.key)
      .Value("--ca", &args.ca)
      .Values("--trust", &args.trust)
      .Value("--cavedb", &args.cavedb)
      .Value("--aph", &args.aph)
      .Value("--hub", &args.hub);
  if (!flags.Parse(argc, argv)) {
    std::cerr << "crl_test_node: " << flags.error() << "\n";
    return 1;
  }
  if (args.cert.empty() || args.key.empty() || args.ca.empty()) {
    std::cerr << "usage: crl_test_node --cert F --key F --ca F [--trust F]... [--cavedb URI] [--aph URI] [--hub URI]\n";
    return 1;
  }
  return Run(args);
}
