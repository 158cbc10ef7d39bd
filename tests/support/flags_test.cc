// The test programs' flag reader over command lines as the programs get
// them: values, repeated values, switches, numbers, words, and each fault.
#include "tests/support/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyn::testing {
namespace {

// Targets the declared flags write into. The initial values are what a passing row expects when
// its option is absent, so "default" and 1 here must match the rows below.
struct Parsed {
  std::string listen = "default";
  std::vector<std::string> ids;
  bool plain = false;
  bool echo = true;
  int64_t count = 1;
  std::vector<std::string> words;
};

// One command line and its outcome. When error is set, the fields after it are never compared, so
// fault rows leave them empty or zero instead of repeating the defaults.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  bool words_allowed;
  std::string error;  // empty: parsed
  std::string listen;
  std::vector<std::string> ids;
  bool plain;
  int64_t count;
  std::vector<std::string> words;
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, ReadsTheCommandLine) {
  const FlagCase& c = GetParam();
  Parsed p;
  Flags flags;
  flags.Value("--listen", &p.listen)
      .Values("--id", &p.ids)
      .Switch("--tcp", &p.plain)
      .Switch("--no-echo", &p.echo, false)
      .Number("--count", &p.count);
  if (c.words_allowed) flags.Words(&p.words);
  // Parse wants writable char pointers, so the arguments are copied. The program name goes in
  // before the pointers are taken, because an insertion moves the strings and would leave them
  // dangling.
  std::vector<std::string> storage = c.args;
  storage.insert(storage.begin(), "program");
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  const bool ok = flags.Parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(ok, c.error.empty());
  EXPECT_EQ(flags.error(), c.error);
  // Options read before a fault keep their effect: MissingValue has already set plain to true when
  // --listen fails, though its row says false.
  if (!ok) return;
  EXPECT_EQ(p.listen, c.listen);
  EXPECT_EQ(p.ids, c.ids);
  EXPECT_EQ(p.plain, c.plain);
  EXPECT_EQ(p.count, c.count);
  EXPECT_EQ(p.words, c.words);
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
// In ValueThatLooksLikeAFlag the argument after --listen is taken without a lookup, so plain stays
// false. NumberOutOfRange passes the digit check and fails only when std::stoll throws.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagsTest,
    ::testing::Values(
        FlagCase{"Nothing", {}, false, "", "default", {}, false, 1, {}},
        FlagCase{"LastValueWins", {"--listen", "a", "--listen", "b"}, false, "", "b", {}, false, 1, {}},
        FlagCase{"RepeatedInOrder", {"--id", "x", "--tcp", "--id", "y"}, false, "", "default", {"x", "y"}, true, 1, {}},
        FlagCase{"ValueThatLooksLikeAFlag", {"--listen", "--tcp"}, false, "", "--tcp", {}, false, 1, {}},
        FlagCase{"Number", {"--count", "42"}, false, "", "default", {}, false, 42, {}},
        FlagCase{"WordsAnywhere", {"uri", "--count", "3", "text"}, true, "", "default", {}, false, 3, {"uri", "text"}},
        FlagCase{"UnknownOption", {"--verbose"}, true, "unknown option --verbose", "", {}, false, 0, {}},
        FlagCase{"MissingValue", {"--tcp", "--listen"}, false, "--listen wants a value", "", {}, false, 0, {}},
        FlagCase{"NegativeNumber", {"--count", "-1"}, false, "bad value for --count: -1", "", {}, false, 0, {}},
        FlagCase{"NumberWithText", {"--count", "3x"}, false, "bad value for --count: 3x", "", {}, false, 0, {}},
        FlagCase{"NumberOutOfRange",
                 {"--count", "99999999999999999999"},
                 false,
                 "bad value for --count: 99999999999999999999",
                 "",
                 {},
                 false,
                 0,
                 {}},
        FlagCase{"WordNotTaken", {"stray"}, false, "unexpected argument stray", "", {}, false, 0, {}}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// Parsing starts at index 3, which is "--no-echo". No Words target is declared, so starting at 1
// would fail with "unexpected argument role".
TEST(FlagsStartTest, ASwitchThatClearsAndParsingFromALaterArgument) {
  bool echo = true;
  std::string upstream;
  Flags flags;
  flags.Switch("--no-echo", &echo, false).Value("--upstream", &upstream);
  std::vector<std::string> storage = {"program", "role", "id", "--no-echo", "--upstream", "u"};
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  // The program reads "role" and "id" itself.
  ASSERT_TRUE(flags.Parse(static_cast<int>(argv.size()), argv.data(), 3)) << flags.error();
  EXPECT_FALSE(echo);
  EXPECT_EQ(upstream, "u");
}

}  // namespace
}  // namespace zyn::testing
