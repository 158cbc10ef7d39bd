#include "proxy/mpa/util/supported_versions.h"

#include <locale>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zyn::util {

std::optional<std::string> ReadSupportedVersions(const std::string& path, SupportedVersions& versions) {
  namespace pt = boost::property_tree;
  versions.clear();
  try {
    pt::ptree tree;
    pt::read_json(path, tree, std::locale());
    for (const auto& entry : tree.get_child("supported_versions")) {
      const int32_t major = entry.second.get<int32_t>("major");
      const int32_t minor = entry.second.get<int32_t>("minor");
      versions.emplace_back(major, minor);
    }
  } catch (const pt::ptree_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace zyn::util
