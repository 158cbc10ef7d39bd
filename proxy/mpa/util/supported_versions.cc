/*
 * Turns the JSON list of version pairs into a vector, reporting trouble as returned text instead
 * of an exception. Parsing comes first and fills nothing; the pairs are then appended one by one
 * until the first bad entry.
 */
#include "proxy/mpa/util/supported_versions.h"

#include <locale>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/root/bounded_file.h"

namespace zyn::util {

std::optional<std::string> ReadSupportedVersions(const std::string& path, SupportedVersions& versions) {
  namespace pt = boost::property_tree;
  // Cleared before the file is read, so a failed read leaves an empty list and not the pairs of an
  // earlier call.
  versions.clear();
  pt::ptree tree;
  try {
    std::istringstream in(ReadBoundedFile(path));
    in.imbue(std::locale());
    pt::read_json(in, tree);
  } catch (const pt::json_parser_error& e) {
    return path + ": " + e.message() + " at line " + std::to_string(e.line());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const auto list = tree.get_child_optional("supported_versions");
  if (!list) return path + ": No such node (supported_versions)";
  const size_t count = list->size();
  size_t index = 0;
  for (const auto& entry : *list) {
    ++index;
    try {
      // Both numbers are read before the append, so a bad "minor" adds no half pair.
      const int32_t major = entry.second.get<int32_t>("major");
      const int32_t minor = entry.second.get<int32_t>("minor");
      versions.emplace_back(major, minor);
    } catch (const pt::ptree_error& e) {
      // The reading stops here: the pairs before stay, this one and those
      // after are not offered, and the message says which they are.
      std::string left_out = "entry " + std::to_string(index);
      // With 5 entries, a failure at entry 3 gives "entries 3 to 5"; at entry 5 it stays "entry
      // 5".
      if (index < count) left_out = "entries " + std::to_string(index) + " to " + std::to_string(count);
      return path + ": supported_versions entry " + std::to_string(index) + " of " + std::to_string(count) + ": " +
             e.what() + "; " + left_out + " left out";
    }
  }
  return std::nullopt;
}

}  // namespace zyn::util
