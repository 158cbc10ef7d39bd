// zyn::monitoring::NodeInfoHelper: what the monitoring library knows about
// its node: whether it is managed (from the issue file's node-type line),
// whether it is a manager, and the node uuid (the manager's serial-number
// file, else what the alarms provider reported).
//
// The paths are given whole (callers place the fixed ones under ZYN_ROOT);
// the serial-number file is RootPath("/common/configs/serial_number").
// Nothing here throws: unreadable files give an unset or empty answer.
//
// Threads: GetNodeUuid and SetNodeUuid take the helper's mutex and may run on
// any thread. IsManagedNode touches no field. IsMpNode, GetNodeUuidFromLib,
// GetApplNodeUuid and GetNodeUuidFromHostCfg take no lock: the first two are
// called under the mutex by GetNodeUuid; a caller of GetNodeUuidFromHostCfg
// beside SetNodeUuid serialises them itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zyn::monitoring {

inline constexpr const char* kHostCfgPath = "/etc/quorix/zyn/host-cfg.xml";
inline constexpr const char* kIssueFilePath = "/etc/zyn_issue";
inline constexpr const char* kSerialNumberPath = "/common/configs/serial_number";

class NodeInfoHelper {
 public:
  NodeInfoHelper(std::string host_cfg_file, std::string issue_file);

  // From the issue file's first node-type line, read on every call: false
  // on a standalone edge, true on every other node type, unset when there is
  // no issue file or no node-type line.
  std::optional<bool> IsManagedNode();

  // From the issue file's last node-type line ("zyn-manager" or
  // "global-manager" anywhere in it), cached once found.
  std::optional<bool> IsMpNode();

  // The serial-number uuid on a manager, the provider's uuid elsewhere,
  // empty while the node type is unknown.
  std::string GetNodeUuid();
  void SetNodeUuid(const std::string& uuid);
  std::string GetNodeUuidFromLib();

  // Everything after the first "=" of the serial-number file's first line;
  // empty without one.
  std::string GetApplNodeUuid();

  // "config.uuid" of the host configuration file, parsed again whenever its
  // modification time changed; stored as the node uuid.
  std::string GetNodeUuidFromHostCfg();

 private:
  int64_t host_cfg_mtime_ = 0;  // nanoseconds since the epoch
  std::optional<bool> is_mp_node_;
  std::string node_uuid_;
  std::mutex mutex_;
  const std::string host_cfg_file_;
  const std::string issue_file_;
};

}  // namespace zyn::monitoring
