/*
 * Answers metrics queries over RPC from a provider's registry. StartAsync posts a task to the
 * provider's loop that registers the nested service and starts the server; each call then goes
 * through the static Query, which builds the report without needing a running server.
 */
#include "services/daemon/metrics_cli_server.h"

#include <string>
#include <utility>

#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_value.h"
#include "platform/metrics/text_serializer.h"
#include "rpc/transport/server_builder.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/daemon/log.h"

namespace zyn::cli {

using quorix::zyn::metrics::MetricsQueryMsg;
using quorix::zyn::metrics::MetricsReportMsg;

class MetricsCliServer::Service : public quorix::zyn::metrics::MetricsCli::Service {
 public:
  explicit Service(metrics::MetricRegistry& registry) : registry_(registry) {}

  rpc::Status Query(const rpc::ServerContext&, const MetricsQueryMsg& query,
                    rpc::Responder<MetricsReportMsg> responder) override {
    responder.Complete(MetricsCliServer::Query(registry_, query));
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  metrics::MetricRegistry& registry_;
};

MetricsCliServer::MetricsCliServer(AsioZynProvider& provider, std::string listening_endpoint)
    : provider_(provider),
      listening_endpoint_(std::move(listening_endpoint)),
      service_(std::make_unique<Service>(provider.metrics())) {}

MetricsCliServer::~MetricsCliServer() {
  // Without a started server nothing was registered. The service object is still alive here, since
  // members are destroyed after this body.
  if (server_) provider_.rpc().registry().UnregisterService(service_.get());
}

void MetricsCliServer::StartAsync() {
  provider_.dispatcher().Post([this] {
    // Checked on the loop, where the server is also set, so a repeated start finds the first one
    // and does nothing.
    if (server_) return;
    rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
    builder.RegisterService(service_.get());
    if (!listening_endpoint_.empty()) builder.AddListeningEndpoint(listening_endpoint_);
    std::unique_ptr<rpc::ZynRpcServer> server = builder.BuildStarted();
    if (server->error()) {
      std::string why;
      // Joins the reasons with a separator: two failures "a" and "b" are logged as "a; b".
      for (const auto& failure : server->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
      ZYN_LOG(services::library_log_level, LibraryLogLevel::ERROR)
          .s2comp(services::kLogComponent)
          .put("MetricsCliServer: %s", why.c_str());
    } else {
      ZYN_LOG(services::library_log_level, LibraryLogLevel::INFO)
          .s2comp(services::kLogComponent)
          .put("MetricsCliServer: serving metrics queries%s%s", listening_endpoint_.empty() ? "" : " on ",
               listening_endpoint_.c_str());
    }
    // Kept after a listen failure too, so the destructor still unregisters the service.
    server_ = std::move(server);
  });
}

MetricsReportMsg MetricsCliServer::Query(const metrics::MetricRegistry& registry, const MetricsQueryMsg& query) {
  MetricsReportMsg report;
  const std::string& prefix = query.path_prefix();
  registry.ForEach([&](const metrics::MetricKey& key, metrics::MetricValue& value) {
    // Plain text match from the start of the path: "rpc" matches "rpc.calls" and "rpcs", a path
    // shorter than the prefix is skipped, and an empty prefix matches every value.
    if (key.path().compare(0, prefix.size(), prefix) != 0) return;
    // A new serializer for each value keeps its text apart from the others' lines.
    metrics::TextSerializer text;
    text.BeginValue(key, value);
    value.serialize(text, query.current());
    auto* line = report.add_metrics();
    line->set_path(key.path());
    line->set_text(text.str());
  });
  return report;
}

}  // namespace zyn::cli
