/*
 * Renders the connection options as one line of text in braces. The top-level method calls those
 * of the nested groups and embeds their text, so a group's format appears unchanged inside the
 * whole. Optional groups that are not set and several zero or false values are left out, while the
 * timeouts, keep-alive, ping and trace logging flag that are always printed show even zeros.
 */
#include "rpc/connection/rpc_connection_options.h"

namespace zyn::rpc {
namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Every item but one right after the opening brace is preceded by one blank.
void AppendItem(std::string& out, const std::string& item) {
  // A size of 1 means that only the brace is there: "{" becomes "{service", but "{endpoint"
  // becomes "{endpoint service".
  if (out.size() > 1) out += ' ';
  out += item;
}

}  // namespace

std::string RpcKeepaliveOptions::to_string() const {
  std::string out = "{ enabled:";
  out += BoolText(enabled);
  out += " max_idle_time:" + std::to_string(max_idle_time);
  out += " probe_rsp_timeout:" + std::to_string(probe_rsp_timeout);
  out += " probe_max_retry:" + std::to_string(probe_max_retry);
  return out + "}";
}

std::string RpcPingOptions::to_string() const {
  std::string out = "{ enabled:";
  out += BoolText(enabled);
  out += " frequency:" + std::to_string(frequency);
  return out + "}";
}

std::string RpcConnectionOptions::Gateway::to_string() const {
  std::string out = "{";
  if (endpoint) out += "endpoint";
  if (service) AppendItem(out, "service");
  return out + "}";
}

std::string RpcConnectionOptions::Internal::to_string() const {
  std::string out = "{";
  if (force_legacy_format) out += "force_legacy_format:true";
  // Tested for presence, not value, so a version set to 0 still shows as "{rpc_version:0}".
  if (rpc_version) AppendItem(out, "rpc_version:" + std::to_string(*rpc_version));
  return out + "}";
}

std::string RpcConnectionOptions::to_string() const {
  std::string out = "{";
  // Can be appended directly, as it directly follows the brace.
  if (gateway) out += "gw:" + gateway->to_string();
  AppendItem(out, "negotiation_timeout:" + std::to_string(negotiation_timeout));
  AppendItem(out, "keepalive:" + keepalive.to_string());
  AppendItem(out, "ping:" + ping.to_string());
  if (register_remote_net_endpoint_id) AppendItem(out, "register_remote_net_endpoint_id:true");
  // Zero is left out, so a missing item in the text means 0; the same holds for the other numbers
  // tested below.
  if (flow_control.rx_window != 0) {
    AppendItem(out, "flow_control:{rx_window:" + std::to_string(flow_control.rx_window) + "}");
  }
  if (internal) AppendItem(out, "internal:" + internal->to_string());
  if (max_receive_window != 0) {
    AppendItem(out, "max_receive_window:" + std::to_string(max_receive_window));
  }
  if (log_cooldown_timeout != 0) {
    AppendItem(out, "log_cooldown_timeout:" + std::to_string(log_cooldown_timeout));
  }
  AppendItem(out, std::string("rpc_trace_logging:") + BoolText(rpc_trace_logging));
  if (trace_latency_threshold != 0) {
    AppendItem(out, "trace_latency_threshold:" + std::to_string(trace_latency_threshold));
  }
  return out + "}";
}

}  // namespace zyn::rpc
