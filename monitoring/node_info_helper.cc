/*
 * Answers questions about the node by scanning text files and remembering part of the result.
 * GetNodeUuid works under the mutex: IsMpNode picks the source, then either the serial-number file
 * is read or the stored node_uuid_ is returned. SetNodeUuid and GetNodeUuidFromHostCfg both write
 * that field, and the last writer wins. Read and parse errors are caught and logged, and end in an
 * empty, unset or previously stored answer.
 */
#include "monitoring/node_info_helper.h"

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "monitoring/log.h"
#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"

namespace zyn::monitoring {

NodeInfoHelper::NodeInfoHelper(std::string host_cfg_file, std::string issue_file)
    : host_cfg_file_(std::move(host_cfg_file)), issue_file_(std::move(issue_file)) {
  ZYN_MON_LOG(INFO).put("NodeInfoHelper created");
}

std::optional<bool> NodeInfoHelper::IsManagedNode() {
  try {
    struct stat st {};
    // A failed stat is taken as no issue file, which keeps that case apart from the read errors
    // caught below.
    if (stat(issue_file_.c_str(), &st) != 0) {
      ZYN_MON_LOG(INFO).put("%s doesn't exist", issue_file_.c_str());
      return std::nullopt;
    }
    std::istringstream in(ReadBoundedFile(issue_file_));
    for (std::string line; std::getline(in, line);) {
      if (line.find("node-type") == std::string::npos) continue;
      if (line.find("zyn-standalone-edge") != std::string::npos) {
        ZYN_MON_LOG(INFO).put("Running on standalone edge");
        return false;
      }
      ZYN_MON_LOG(INFO).put("Running on managed node");
      return true;
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error checking node type in %s. %s", issue_file_.c_str(), e.what());
  }
  ZYN_MON_LOG(INFO).put("Node-type check completed!");
  return std::nullopt;
}

std::optional<bool> NodeInfoHelper::IsMpNode() {
  // Only a found answer is cached; until a node-type line has been seen, each call reads the file
  // again.
  if (is_mp_node_) return is_mp_node_;
  try {
    std::istringstream in(ReadBoundedFileIfExists(issue_file_));
    for (std::string line; std::getline(in, line);) {
      if (line.find("node-type") == std::string::npos) continue;
      // The loop goes on after a match, so a later node-type line overwrites an earlier one: a
      // zyn-manager line followed by a zyn-standalone-edge line ends as false.
      if (line.find("zyn-manager") != std::string::npos || line.find("global-manager") != std::string::npos) {
        is_mp_node_ = true;
        ZYN_MON_LOG(INFO).put("Running on manager node");
      } else {
        is_mp_node_ = false;
        ZYN_MON_LOG(INFO).put("Running on non-manager node");
      }
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error checking node type in %s. %s", issue_file_.c_str(), e.what());
  }
  return is_mp_node_;
}

std::string NodeInfoHelper::GetNodeUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<bool> mp = IsMpNode();
  // An unknown node type counts as neither kind, so even a uuid stored by SetNodeUuid is withheld
  // until IsMpNode finds an answer.
  if (!mp) return std::string();
  return *mp ? GetApplNodeUuid() : GetNodeUuidFromLib();
}

void NodeInfoHelper::SetNodeUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_uuid_ = uuid;
}

std::string NodeInfoHelper::GetNodeUuidFromLib() { return node_uuid_; }

std::string NodeInfoHelper::GetApplNodeUuid() {
  const std::string path = RootPath(kSerialNumberPath);
  std::string uuid;
  try {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return uuid;
    std::istringstream in(ReadBoundedFile(path));
    std::string line;
    if (std::getline(in, line)) {
      // Only the first equals sign splits and nothing is trimmed: "id=ab=cd" gives "ab=cd".
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) uuid = line.substr(eq + 1);
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(INFO).put("Could not read node uuid from %s. %s", path.c_str(), e.what());
  }
  return uuid;
}

std::string NodeInfoHelper::GetNodeUuidFromHostCfg() {
  try {
    struct stat st {};
    if (stat(host_cfg_file_.c_str(), &st) != 0) return std::string();
    // Nanoseconds: an edit within the same second as the last one counts.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtime != host_cfg_mtime_) {
      // Recorded before the read, so a file that fails to parse is not tried again until its time
      // changes; meanwhile node_uuid_ keeps its earlier value.
      host_cfg_mtime_ = mtime;
      boost::property_tree::ptree tree;
      std::istringstream in(ReadBoundedFile(host_cfg_file_));
      boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::no_comments);
      // A missing element gives an empty string instead of an exception, and that replaces a uuid
      // stored earlier.
      node_uuid_ = tree.get<std::string>("config.uuid", "");
      if (node_uuid_.empty()) {
        ZYN_MON_LOG(WARNING).put("Empty node id in host config file: %s", host_cfg_file_.c_str());
      }
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(INFO).put("Error reading node uuid from %s. %s.", host_cfg_file_.c_str(), e.what());
  }
  return node_uuid_;
}

}  // namespace zyn::monitoring
