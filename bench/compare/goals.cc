/*
 * Collects the verdict lines of a run and prints them in the order added. Ratio and Spread reduce
 * to one text and one flag, stored by Line; a goal without values counts as missed.
 */
#include "bench/compare/goals.h"

#include <algorithm>
#include <cstdio>

#include "bench/compare/figures.h"
#include "bench/compare/report.h"

namespace zyn::bench::compare {

void Goals::Spread(const std::string& text, const std::vector<double>& values, const char* format,
                   const std::function<bool(double)>& meets) {
  if (values.empty()) {
    Line(text + ": -", false);
    return;
  }
  const double median = MedianAll(values);
  const size_t meeting = static_cast<size_t>(std::count_if(values.begin(), values.end(), meets));
  std::string line = text + ": " + SpreadOf(values, format);
  // Only a mixed result is marked: ratios 0.9, 1.1, 1.3 against at least 1.0 are met by the median
  // 1.1, with 2 of 3 rounds meeting it.
  if (meeting > 0 && meeting < values.size()) {
    line += " (spread straddles the goal: " + std::to_string(meeting) + " of " + std::to_string(values.size()) +
            " rounds meet it)";
  }
  Line(line, meets(median));
}

void Goals::Ratio(const std::string& text, const std::vector<double>& ratios, double at_least, double at_most) {
  Spread(text, ratios, "%.2fx", [=](double r) { return r >= at_least && r <= at_most; });
}

void Goals::Line(const std::string& text, bool met) { goals_.push_back({text, met}); }

void Goals::Print() const {
  for (const Goal& goal : goals_) std::printf("  %-4s %s\n", goal.met ? "met" : "MISS", goal.text.c_str());
}

}  // namespace zyn::bench::compare
