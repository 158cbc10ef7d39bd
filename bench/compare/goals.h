// The goal lines printed at the end of a run: each judges a median over
// paired rounds against its goal and shows the spread of the paired values
// beside it, so that a line met by its median but not by every round says
// so.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zyn::bench::compare {

// An upper bound that is no bound.
constexpr double kAny = 1e300;

class Goals {
 public:
  // A goal on the paired per-round values of a figure: met when their
  // median meets it, printed with the values' spread (min - max), and
  // marked where some rounds meet it and others do not.
  void Spread(const std::string& text, const std::vector<double>& values, const char* format,
              const std::function<bool(double)>& meets);
  // A goal on paired ratios: at least `at_least`, at most `at_most`.
  void Ratio(const std::string& text, const std::vector<double>& ratios, double at_least, double at_most);
  void Line(const std::string& text, bool met);
  void Print() const;

 private:
  struct Goal {
    std::string text;
    bool met;
  };
  std::vector<Goal> goals_;
};

}  // namespace zyn::bench::compare
