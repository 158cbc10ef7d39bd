// Blocking echo through a daemon's daemon-health service
// (quorix.zyn.daemon.DaemonHealth) over a PeerNode connection, for the
// daemon tests and the zyn_health_echo probe. One thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quorix/zyn/daemon/daemon.zyn.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/call_recorder.h"

namespace zyn::proxy::testing {

// Connects `node` to `uri`, opens a stream to the service and echoes
// `text`; the answer's text, or nullopt with `*error` filled.
inline std::optional<std::string> HealthEcho(rpc::peer::PeerNode& node, const std::string& uri, const std::string& text,
                                             std::string* error) {
  auto connection = node.Connect(zyn::net::Endpoint(uri), error);
  if (!connection) return std::nullopt;
  auto channel = node.OpenChannel(connection, "quorix.zyn.daemon.DaemonHealth", error);
  if (!channel) return std::nullopt;
  rpc::ClientContext context;
  context.set_client_id("health-echo");
  quorix::zyn::daemon::DaemonHealth::Stub stub("health-echo", uri, context, channel);
  quorix::zyn::daemon::EchoMsg request;
  request.set_text(text);
  // Leaked when the call outlives the deadline, so a late answer never
  // reaches freed memory.
  auto recorder = std::make_unique<zyn::testing::CallRecorder<quorix::zyn::daemon::EchoMsg>>();
  if (!stub.Echo(request, recorder.get())) {
    if (error) *error = "the call could not be started";
    return std::nullopt;
  }
  const auto record = recorder->Wait(rpc::peer::kPeerDeadline);
  if (!record.finished) {
    recorder.release();
    if (error) *error = "no answer before the deadline";
    return std::nullopt;
  }
  if (!record.status.ok()) {
    if (error) *error = "the call failed";
    return std::nullopt;
  }
  return record.responses.empty() ? std::string() : record.responses.back().text();
}

}  // namespace zyn::proxy::testing
