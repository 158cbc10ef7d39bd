// zyn::testing::Flags: the command line of a test program. Each program
// declares its options ("--name VALUE"), switches ("--name") and whether it
// takes plain words (positional arguments, in order wherever they stand),
// then reads argv once:
//
//   zyn::testing::Flags flags;
//   flags.Value("--listen", &listen).Values("--id", &ids).Switch("--tcp", &plain);
//   if (!flags.Parse(argc, argv)) return Usage(flags.error());
//
// A value option given twice keeps the last; Values collects each. Parse
// stops at the first fault, which error() names: "unknown option --x",
// "--x wants a value", "bad value for --x: v", "unexpected argument w".
//
// Header-only, no state beyond the declarations; one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zyn::testing {

class Flags {
 public:
  // `take` gets the option's value; false: the value is bad.
  using Take = std::function<bool(const std::string&)>;

  Flags& Value(const std::string& name, Take take) {
    options_[name] = Option{true, std::move(take), nullptr};
    return *this;
  }
  Flags& Value(const std::string& name, std::string* out) {
    return Value(name, [out](const std::string& v) {
      *out = v;
      return true;
    });
  }
  Flags& Values(const std::string& name, std::vector<std::string>* out) {
    return Value(name, [out](const std::string& v) {
      out->push_back(v);
      return true;
    });
  }
  // A whole number, not negative.
  Flags& Number(const std::string& name, int64_t* out) {
    return Value(name, [out](const std::string& v) { return ParseCount(v, out); });
  }
  Flags& Switch(const std::string& name, std::function<void()> on) {
    options_[name] = Option{false, nullptr, std::move(on)};
    return *this;
  }
  Flags& Switch(const std::string& name, bool* out, bool value = true) {
    return Switch(name, [out, value] { *out = value; });
  }
  // The words that are no option go to `words`; without it each is a fault.
  Flags& Words(std::vector<std::string>* words) {
    words_ = words;
    return *this;
  }

  // Reads argv[first..argc) (a program that reads leading words itself
  // starts after them). False at the first fault (error() says which).
  bool Parse(int argc, char** argv, int first = 1) {
    for (int i = first; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto found = options_.find(arg);
      if (found == options_.end()) {
        if (arg.rfind("--", 0) != 0 && words_ != nullptr) {
          words_->push_back(arg);
          continue;
        }
        return Fail(arg.rfind("--", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg);
      }
      const Option& option = found->second;
      if (!option.takes_value) {
        option.on();
        continue;
      }
      if (i + 1 >= argc) return Fail(arg + " wants a value");
      const std::string value = argv[++i];
      if (!option.take(value)) return Fail("bad value for " + arg + ": " + value);
    }
    return true;
  }
  const std::string& error() const { return error_; }

  // `text` as a whole number that is not negative.
  static bool ParseCount(const std::string& text, int64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    try {
      *value = std::stoll(text);
      return true;
    } catch (const std::exception&) {
      return false;  // out of range
    }
  }

 private:
  struct Option {
    bool takes_value;
    Take take;
    std::function<void()> on;
  };
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::map<std::string, Option> options_;
  std::vector<std::string>* words_ = nullptr;
  std::string error_;
};

}  // namespace zyn::testing
