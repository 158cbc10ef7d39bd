// The shared helpers: the supported-versions file reader.
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "proxy/mpa/util/supported_versions.h"
#include "tests/support/temp_dir.h"

namespace zyn::util {
namespace {

// Every error names the file, and a bad entry says which entries are left out.
TEST(SupportedVersionsTest, ReadsPairsInOrderAndStopsAtTheFirstError) {
  ::zyn::testing::TempDir dir("zyn-versions");
  // An error does not mean an empty result: `expected` holds the pairs before the first bad entry.
  // With entry 2 of 3 lacking its minor, {1, 0} is kept and the well-formed third entry is dropped
  // too. The out-of-range major, 4294967296, is 2^32, one more than 32 bits can hold.
  const struct {
    const char* name;
    const char* json;  // nullptr: no file
    SupportedVersions expected;
    bool error;
    const char* says = "";  // part of the error text, beside the path
  } cases[] = {
      {"two",
       R"({"supported_versions": [{"major": 1, "minor": 0}, {"major": 2, "minor": 5, "x": "y"}]})",
       {{1, 0}, {2, 5}},
       false},
      {"empty", R"({"supported_versions": []})", {}, false},
      {"third lacks minor",
       R"({"supported_versions": [{"major":1,"minor":0},{"major":1,"minor":1},{"major":2}]})",
       {{1, 0}, {1, 1}},
       true,
       "entry 3 of 3: No such node (minor); entry 3 left out"},
      {"second of three lacks minor",
       R"({"supported_versions": [{"major":1,"minor":0},{"major":1},{"major":2,"minor":0}]})",
       {{1, 0}},
       true,
       "entry 2 of 3: No such node (minor); entries 2 to 3 left out"},
      {"not an integer",
       R"({"supported_versions": [{"major": 1, "minor": 2}, {"major": 1.5, "minor": 0}]})",
       {{1, 2}},
       true},
      {"out of range", R"({"supported_versions": [{"major": 4294967296, "minor": 0}]})", {}, true},
      {"no array", R"({"versions": []})", {}, true},
      {"bad json", R"({"supported_versions": [)", {}, true},
      {"missing", nullptr, {}, true},
      {"oversized", "", {}, true, "larger than the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = c.json ? c.json : "";
    // The table's empty string only marks that a file is to be written. The text grows past
    // 1048576 bytes and ends with an entry without a comma, so it stays valid JSON and only its
    // size can be the cause of the error.
    if (std::string(c.name) == "oversized") {
      json = R"({"supported_versions": [)";
      while (json.size() <= (1 << 20)) json += R"({"major": 1, "minor": 0},)";
      json += R"({"major": 1, "minor": 0}]})";
    }
    const std::string path = c.json ? dir.Write(std::string(c.name) + ".json", json) : dir.File("none.json");
    // The {9, 9} would show up in the comparison if the reader appended to the vector or left it
    // untouched on failure.
    SupportedVersions versions = {{9, 9}};  // emptied first
    const auto error = ReadSupportedVersions(path, versions);
    EXPECT_EQ(versions, c.expected);
    EXPECT_EQ(error.has_value(), c.error);
    if (error) {
      EXPECT_NE(error->find(path), std::string::npos) << *error;
      // Cases without a `says` pass here, as an empty string is found at position 0.
      EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    }
  }
}

}  // namespace
}  // namespace zyn::util
