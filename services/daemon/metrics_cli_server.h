// zyn::cli::MetricsCliServer: serves the metrics query service
// (quorix.zyn.metrics.MetricsCli) over the metrics registry of one provider.
// A query returns every value whose key path starts with the asked prefix,
// one line each in the registry's text form.
//
// The server registers its service in the provider's RPC registry, so it is
// reached on whatever endpoints that provider serves, and listens on the
// endpoint it is given, if any (a listen failure is logged at ERROR; an
// endpoint the provider already serves is shared). StartAsync posts the
// registration and the listen to the provider's loop and returns at once. The destructor
// must run when the loop no longer calls the service: after the loop has
// stopped, or on the loop thread. The provider must outlive the server.
#pragma once

#include <memory>
#include <string>

#include "quorix/zyn/metrics/metrics_cli.zyn.h"
#include "rpc/transport/server.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::cli {

class MetricsCliServer {
 public:
  explicit MetricsCliServer(AsioZynProvider& provider, std::string listening_endpoint = std::string());
  ~MetricsCliServer();

  MetricsCliServer(const MetricsCliServer&) = delete;
  MetricsCliServer& operator=(const MetricsCliServer&) = delete;

  // Registers the service on the provider's loop.
  void StartAsync();

  // The answer to `query` from `registry`; what the service sends.
  static quorix::zyn::metrics::MetricsReportMsg Query(const metrics::MetricRegistry& registry,
                                                      const quorix::zyn::metrics::MetricsQueryMsg& query);

 private:
  class Service;

  AsioZynProvider& provider_;
  const std::string listening_endpoint_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace zyn::cli
