// ParseCommandLine over a table of command lines.
#include "proxy/command_line.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyn::ZynProxy {
namespace {

// Runs ParseCommandLine once for each row of a table and checks its result, the options it filled
// and the text it wrote to its two streams. A row holds the arguments that follow the program
// name, the expected return value, the expected option values and a fragment for each stream. The
// test body puts the program name in front, parses into a fresh RunOptions and, where a row holds
// nullptr for a file, compares with a second RunOptions that was never parsed into. Rows that must
// fail are judged by the return value and the stream text alone.
struct LineCase {
  const char* name;
  std::vector<const char*> args;
  bool result;
  const char* config_file;  // nullptr: the default
  const char* mpa_file;
  const char* http_file;
  bool build_number;
  const char* in_out;
  const char* in_err;
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

// The streams are passed in by the caller, so the messages can be read back here without capturing
// the output of the process.
TEST_P(CommandLineTest, FillsTheOptionsOrSaysWhy) {
  const LineCase& c = GetParam();
  // The program name takes slot 0, as in main, and the row's arguments start at index 1.
  // ShortForms has 7 arguments, so argc is 8 there.
  std::vector<const char*> argv{"zyn-proxy"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunOptions options;
  // Stays untouched, so the expected default paths come from RunOptions itself and a changed
  // default needs no edit in the table.
  const RunOptions defaults;
  std::ostringstream out, err;
  EXPECT_EQ(ParseCommandLine(options, static_cast<int>(argv.size()), argv.data(), out, err), c.result);
  // After a failed parse the options are not compared. HelpWithOthers passes -c before --help, and
  // whether that path was stored is left open.
  if (c.result) {
    EXPECT_EQ(options.proxy_config_file, c.config_file ? c.config_file : defaults.proxy_config_file);
    EXPECT_EQ(options.mpa_config_file, c.mpa_file ? c.mpa_file : defaults.mpa_config_file);
    EXPECT_EQ(options.http_proxy_config_file, c.http_file ? c.http_file : defaults.http_proxy_config_file);
    EXPECT_EQ(options.print_mpa_build_number, c.build_number);
    // The table has no column for this endpoint. No row tries to change it, so each successful
    // parse must give this same value.
    EXPECT_EQ(options.hub_info_endpoint, "tcp://127.0.0.1:9004");
  }
  // Both fragments are checked whatever the result was. They may stand anywhere in the stream, so
  // text around them can change without breaking a row.
  EXPECT_NE(out.str().find(c.in_out), std::string::npos) << out.str();
  EXPECT_NE(err.str().find(c.in_err), std::string::npos) << err.str();
}

// UnknownOptionIgnored puts the unknown option first, so the row also shows that parsing goes on
// to the -c behind it. GivenTwice expects a repeated option to fail rather than the last value to
// win. The first field of a row becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest,
                         ::testing::Values(LineCase{"NoArguments", {}, true, nullptr, nullptr, nullptr, false, "", ""},
                                           LineCase{"ShortForms",
                                                    {"-c", "/a.xml", "-m", "/b.xml", "-e", "/c.xml", "-v"},
                                                    true,
                                                    "/a.xml",
                                                    "/b.xml",
                                                    "/c.xml",
                                                    true,
                                                    "",
                                                    ""},
                                           LineCase{"LongForms",
                                                    {"--config-file", "/a.xml", "--mpa-build-number"},
                                                    true,
                                                    "/a.xml",
                                                    nullptr,
                                                    nullptr,
                                                    true,
                                                    "",
                                                    ""},
                                           LineCase{"UnknownOptionIgnored",
                                                    {"--no-such-option", "-c", "/a.xml"},
                                                    true,
                                                    "/a.xml",
                                                    nullptr,
                                                    nullptr,
                                                    false,
                                                    "",
                                                    ""},
                                           LineCase{"HelpWithOthers",
                                                    {"-c", "/a.xml", "--help"},
                                                    false,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    false,
                                                    "show this help message",
                                                    ""},
                                           LineCase{"ValueMissing",
                                                    {"--config-file"},
                                                    false,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    false,
                                                    "",
                                                    "Error parsing command line arguments: "},
                                           LineCase{"GivenTwice",
                                                    {"-c", "/a.xml", "-c", "/b.xml"},
                                                    false,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    false,
                                                    "",
                                                    "zyn-proxy config xml file"}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyn::ZynProxy
