// zyn::cavedb::server::CaveDbServer: a configuration database server of the
// project's own, for tests and for running the daemon on one machine. It
// serves quorix.zyn.cavedb.CaveDbService over the project's RPC on one
// endpoint, from an event loop of its own (an AsioZynProvider with one loop
// thread), with the objects kept in memory (ObjectStore) and the fault
// switches of CaveDbServiceImpl.
//
// The server goes away with its object: the destructor stops listening,
// closes every connection and stops the loop. A new server on the same
// endpoint comes back; giving it the old one's store keeps the objects.
// DropConnections closes the connections but keeps serving.
//
// Start, the destructor and DropConnections must not be called on the
// server's own loop thread; the accessors may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/net/endpoint.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/cavedb/server/cave_db_service.h"
#include "services/cavedb/server/object_store.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::cavedb::server {

class CaveDbServer {
 public:
  static constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:2480";

  struct Options {
    // Where to serve; port 0 takes an ephemeral port (see endpoint()).
    std::string endpoint = kDefaultEndpoint;
    std::string name = "zyn-cavedb-server";
    // Null: a new, empty store.
    std::shared_ptr<ObjectStore> store;
  };

  explicit CaveDbServer(Options options);
  ~CaveDbServer();

  CaveDbServer(const CaveDbServer&) = delete;
  CaveDbServer& operator=(const CaveDbServer&) = delete;

  // Starts the loop and serves the endpoint; called once. False, with the
  // reason in `error`, when the endpoint cannot be served (then nothing is
  // served).
  bool Start(std::string* error = nullptr);

  // The endpoint served, with the bound port; valid after a successful Start.
  const zyn::net::Endpoint& endpoint() const { return bound_; }

  // Closes every connection of the server ("closed by user"); clients see
  // the database go away, and it accepts them again.
  void DropConnections();
  // The server's live connections.
  size_t connection_count();

  CaveDbServiceImpl& service() { return *service_; }
  ObjectStore& store() { return *store_; }
  const std::shared_ptr<ObjectStore>& shared_store() const { return store_; }

 private:
  // Runs `fn` on the loop and waits for it; false when the loop did not run
  // it in time.
  bool RunSync(const std::function<void()>& fn);

  const Options options_;
  const std::shared_ptr<ObjectStore> store_;
  // Built after, and destroyed before, the service: the provider's registry
  // points to it, and its timers must go before the provider's loop.
  std::unique_ptr<CaveDbServiceImpl> service_;
  std::unique_ptr<zyn::AsioZynProvider> provider_;
  std::unique_ptr<rpc::ZynRpcServer> server_;
  zyn::net::Endpoint requested_;
  zyn::net::Endpoint bound_;
  bool listening_ = false;
};

}  // namespace zyn::cavedb::server
