/*
 * Runs one RPC service over an object store on an event loop owned by the same object. The
 * constructor builds store, provider and service but serves nothing; Start runs the loop and then
 * builds the RPC server on it. Work on the listening endpoint and the connections goes through
 * RunSync, which hands it to that loop and blocks the caller until it is done or the deadline
 * passes. Teardown goes the other way, and its order matters.
 */
#include "services/cavedb/server/cave_db_server.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/connection_info.h"
#include "rpc/transport/server_builder.h"
#include "services/cavedb/log.h"

namespace zyn::cavedb::server {

namespace {

constexpr auto kLoopDeadline = std::chrono::seconds(20);

zyn::AsioZynProvider::Options ProviderOptions() {
  zyn::AsioZynProvider::Options options;
  // A client that goes away mid-write must not end the server.
  options.loop.ignore_sigpipe = true;
  return options;
}

}  // namespace

CaveDbServer::CaveDbServer(Options options)
    : options_(std::move(options)),
      store_(options_.store ? options_.store : std::make_shared<ObjectStore>()),
      provider_(std::make_unique<zyn::AsioZynProvider>(ProviderOptions(), options_.name)) {
  // Made in the body, since service_ is declared before provider_ and an initializer would run
  // before the provider's timers exist.
  service_ = std::make_unique<CaveDbServiceImpl>(store_, provider_->timers());
}

CaveDbServer::~CaveDbServer() {
  if (provider_->running()) {
    RunSync([this] {
      // Only an endpoint that Start really took is given up; after a failed build the flag is
      // still false.
      if (listening_) provider_->net().StopListening(requested_);
    });
  }
  // No delayed answer may outlive the loop whose timers it uses; closing the
  // service first also keeps new ones from being scheduled during the
  // shut-down.
  service_->Close();
  server_.reset();
  provider_->Shutdown();
  provider_.reset();
  // Freed last, because Start registered it with the builder as a bare pointer.
  service_.reset();
}

bool CaveDbServer::RunSync(const std::function<void()>& fn) {
  return RunAndWait(provider_->dispatcher(), fn, std::chrono::steady_clock::now() + kLoopDeadline);
}

bool CaveDbServer::Start(std::string* error) {
  std::string why;
  std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(options_.endpoint, &why);
  if (!endpoint) {
    if (error) *error = "bad endpoint \"" + options_.endpoint + "\": " + why;
    return false;
  }
  if (!endpoint->is_connectable()) {
    if (error) *error = "\"" + options_.endpoint + "\" is not a network endpoint";
    return false;
  }
  requested_ = *endpoint;
  provider_->RunAsync();
  bool served = false;
  const bool ran = RunSync([&] {
    rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
    builder.RegisterService(service_.get());
    builder.AddListeningEndpoint(requested_, zyn::net::ConnectionOptions(), rpc::RpcConnectionOptions());
    server_ = builder.BuildStarted();
    if (server_->error()) {
      for (const auto& failure : server_->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
      return;
    }
    listening_ = true;
    // Differs from requested_ when port 0 was asked for; requested_ stays the key for this lookup
    // and for StopListening.
    bound_ = provider_->net().GetListeningEndpoint(requested_);
    served = true;
  });
  if (!ran) why = "the server's loop did not answer";
  if (!served) {
    ZYN_CAVEDB_LOG(zyn::ERROR).put("CaveDbServer: cannot serve %s: %s", options_.endpoint.c_str(), why.c_str());
    if (error) *error = why;
    return false;
  }
  ZYN_CAVEDB_LOG(zyn::INFO).put("CaveDbServer: serving %s", bound_.uri().c_str());
  return true;
}

void CaveDbServer::DropConnections() {
  RunSync([this] {
    std::vector<uint32_t> ids;
    provider_->rpc().transport().EnumerateConnections([&](const rpc::ConnectionInfo& info) { ids.push_back(info.id); });
    ZYN_CAVEDB_LOG(zyn::INFO).put("CaveDbServer: dropping %zu connections", ids.size());
    // Closed only after the enumeration has ended, so the walk does not run over connections it is
    // closing itself.
    for (uint32_t id : ids) provider_->rpc().transport().CloseConnection(id);
  });
}

size_t CaveDbServer::connection_count() {
  size_t count = 0;
  // Only the returned total is needed, so the callback is empty; the initial 0 is the answer if
  // the loop does not run this in time.
  RunSync([&] { count = provider_->rpc().transport().EnumerateConnections({}); });
  return count;
}

}  // namespace zyn::cavedb::server
