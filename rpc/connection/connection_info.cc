/*
 * Builds the one-line text of a connection snapshot by appending clauses to a single string, with
 * the two peer lists going through a shared helper.
 */
#include "rpc/connection/connection_info.h"

namespace zyn::rpc {
namespace {

void AppendList(std::string& out, const char* label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  // The separator leads the clause, so a skipped list leaves no stray comma behind.
  out += ", ";
  out += label;
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  out += "]";
}

}  // namespace

std::string ConnectionInfo::to_string() const {
  std::string out = "{id: " + std::to_string(id);
  out += ", pr: ";
  out += ConnectionPriorityToCStr(priority);
  AppendList(out, "remote endpoint ids:", remote_endpoint_ids);
  AppendList(out, "remote services:", remote_services);
  out += ", net: " + net_info.to_string();
  out += "}";
  return out;
}

}  // namespace zyn::rpc
