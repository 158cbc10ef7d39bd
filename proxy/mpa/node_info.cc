/*
 * Keeps the node's identity strings under one mutex and works out from the issue file whether the
 * node is a manager. Getters hand out copies, so a caller never holds a reference into the record
 * after the lock is released. The manager check uses its own two flags, outside that mutex.
 */
#include "proxy/mpa/node_info.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

namespace {
constexpr const char* kIssueFile = "/etc/zyn_issue";
}

MpaNodeInfo::MpaNodeInfo() : issue_file_(kIssueFile) {}

std::string MpaNodeInfo::GetTnUuid() const {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(DEBUG).put("GetTnUuid");
  if (tn_uuid_.empty()) {
    ZYN_MPA_LOG(WARNING).put("Empty TN Uuid");
  }
  return tn_uuid_;
}

void MpaNodeInfo::SetTnUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(DEBUG).put("SetTnUuid");
  tn_uuid_ = uuid;
}

std::string MpaNodeInfo::GetMpIp() const {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(DEBUG).put("GetMpIp");
  return mp_ip_;
}

std::string MpaNodeInfo::GetMpUuid() const {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(DEBUG).put("GetMpUuid");
  return mp_uuid_;
}

void MpaNodeInfo::SetMpInfo(const std::string& mp_uuid, const std::string& address, const std::string& alternative) {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(DEBUG).put("SetMpInfo");
  mp_uuid_ = mp_uuid;
  mp_ip_ = address.empty() ? alternative : address;
}

bool MpaNodeInfo::IsManagerNode() {
  if (node_type_checked_) {
    ZYN_MPA_LOG(DEBUG).put("MpNode = %d", is_manager_node_ ? 1 : 0);
    return is_manager_node_;
  }
  // Set before the file is read, so a read that throws is not tried again: the answer then stays
  // false for the life of this object.
  node_type_checked_ = true;
  is_manager_node_ = false;
  try {
    std::istringstream in(ReadBoundedFileIfExists(RootPath(issue_file_)));
    // The loop runs through the whole file, and no line sets the flag back. A "node-type" line
    // with "zyn-edge" followed by one with "zyn-manager" therefore yields true, in either order.
    for (std::string line; std::getline(in, line);) {
      if (line.find("node-type") == std::string::npos) continue;
      if (line.find("zyn-manager") != std::string::npos || line.find("global-manager") != std::string::npos) {
        ZYN_MPA_LOG(DEBUG).put("Running on manager node");
        is_manager_node_ = true;
      } else {
        ZYN_MPA_LOG(DEBUG).put("Running on non-mananger node");
      }
    }
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(WARNING).put("Error checking node type in %s. %s", kIssueFile, e.what());
  }
  ZYN_MPA_LOG(DEBUG).put("Return MpNode = %d", is_manager_node_ ? 1 : 0);
  return is_manager_node_;
}

}  // namespace zyn::mpa
