// zyn::mpa::MpaNodeInfo: the node's identity as the agent's components share
// it: the transport-node uuid, the master management-plane node's uuid and
// address, and whether the node is itself a manager node. The hub
// configuration and the forwarding engine each own one.
//
// The getters and setters take the record's mutex for the copy only and are
// safe from any thread. IsManagerNode reads the issue file once and caches
// the answer without a lock: one caller thread only.
#pragma once

#include <mutex>
#include <string>

namespace zyn::mpa {

class MpaNodeInfo {
 public:
  MpaNodeInfo();

  // Empty until known (a WARNING is logged when it is asked for then).
  std::string GetTnUuid() const;
  void SetTnUuid(const std::string& uuid);
  std::string GetMpIp() const;
  std::string GetMpUuid() const;
  // The master's uuid and address; `alternative` stands for an empty address.
  void SetMpInfo(const std::string& mp_uuid, const std::string& address, const std::string& alternative);

  // Whether some "node-type" line of the issue file names "zyn-manager" or
  // "global-manager"; read on the first call only.
  bool IsManagerNode();

 private:
  std::string issue_file_;
  bool node_type_checked_ = false;
  bool is_manager_node_ = false;
  std::string mp_ip_;
  std::string mp_uuid_;
  std::string tn_uuid_;
  mutable std::mutex lock_;
};

}  // namespace zyn::mpa
