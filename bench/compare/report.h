// The printed table: a header per set of rows, one row per case (its
// medians), and the number formats the rows and goal lines share. Rows go
// to stdout as soon as a set is measured.
#pragma once

#include <string>
#include <vector>

#include "bench/compare/figures.h"

namespace zyn::bench::compare {

// `v` in `format`, "-" for a figure not taken (negative or NaN).
std::string Num(double v, const char* format);
// As Num, for a figure that may be negative (a difference).
std::string SignedNum(double v, const char* format);
// A ratio ("1.23x"), "-" when not taken.
std::string Ratio(double v);
// The median of paired values with their spread: "1.02x [0.97x - 1.05x]";
// "-" without values.
std::string SpreadOf(const std::vector<double>& values, const char* format);

void Header(const std::string& title);
void Row(const std::string& name, const Figures& f, const std::string& ratio = "");

}  // namespace zyn::bench::compare
