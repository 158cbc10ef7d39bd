/*
 * Formats figures as text and prints them as fixed-width table rows on stdout. Row passes its
 * numbers through Num, which turns a negative value into "-", so a column is blanked by handing it
 * -1. SpreadOf uses SignedNum instead, since paired differences may be below zero.
 */
#include "bench/compare/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zyn::bench::compare {

// `format` must hold exactly one conversion for a double; text beyond 31 characters is cut.
std::string Num(double v, const char* format) {
  if (v < 0 || std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string SignedNum(double v, const char* format) {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void Header(const std::string& title) {
  std::printf("\n%-30s %10s %9s %9s %8s | %7s %7s %7s | %-s\n", title.c_str(), "calls/s", "p50 us", "p99 us", "MiB/s",
              "cpu cli", "srv", "hop", "ratio");
}

void Row(const std::string& name, const Figures& f, const std::string& ratio) {
  if (!f.ok) {
    std::printf("%-30s %10s\n", name.c_str(), "failed");
    return;
  }
  const bool stream = f.stream;
  // The widths match those in Header and must change together with them. Streaming rows blank the
  // rate and latency columns, and a throughput of 0 counts as not taken.
  std::printf("%-30s %10s %9s %9s %8s | %7s %7s %7s | %s\n", name.c_str(), Num(stream ? -1 : f.rate, "%.0f").c_str(),
              Num(stream ? -1 : f.p50, "%.1f").c_str(), Num(stream ? -1 : f.p99, "%.1f").c_str(),
              Num(f.mibs > 0 ? f.mibs : -1, "%.0f").c_str(), Num(f.cpu_client, "%.2f").c_str(),
              Num(f.cpu_server, "%.2f").c_str(), Num(f.cpu_hop, "%.2f").c_str(), ratio.c_str());
  std::fflush(stdout);
}

std::string Ratio(double v) { return Num(v, "%.2fx"); }

std::string SpreadOf(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return SignedNum(MedianAll(values), format) + " [" + SignedNum(*low, format) + " - " + SignedNum(*high, format) + "]";
}

}  // namespace zyn::bench::compare
