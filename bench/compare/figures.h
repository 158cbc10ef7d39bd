// The figures of one measured case and the statistics over its rounds: the
// median of each figure, and the per-round ratios and differences of two
// cases run in paired rounds (round i of each back to back).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zyn::bench::compare {

// One round of one case, or the medians over its rounds. The CPU figures
// are seconds per 100,000 calls (streams: per 100,000 messages), -1 when not
// taken.
struct Figures {
  bool ok = false;
  bool stream = false;
  double rate = 0, p50 = 0, p99 = 0, mibs = 0;
  double calls = 0, messages = 0;
  double cpu_client = -1, cpu_server = -1, cpu_hop = -1;
  // Our hop: heap allocations per frame beyond the frame buffer's own, and
  // the frame buffer's.
  double allocs_per_frame = -1;
  double buffer_allocs_per_frame = -1;
  // The hop's resident memory per client connection (KiB): what it grew by
  // from before the client started to when all its connections were open.
  double hop_kib_per_connection = -1;
};

// The median of `values`; NaN when there are none.
double MedianAll(std::vector<double> values);

// The median of the values that are not negative (figures not taken are
// -1); -1 when none is.
double Median(std::vector<double> values);

// Every figure as its median over the rounds that succeeded.
Figures MedianOf(const std::vector<Figures>& rounds);

// `of(a round, b round)` over the paired rounds where both succeeded.
std::vector<double> PairedValues(const std::vector<Figures>& a, const std::vector<Figures>& b,
                                 const std::function<double(const Figures&, const Figures&)>& of);

// The median over paired rounds of a difference (which may be negative);
// NaN without a pair.
double PairedMedian(const std::vector<Figures>& a, const std::vector<Figures>& b,
                    const std::function<double(const Figures&, const Figures&)>& of);

// The median over paired rounds of a.p50 - b.p50: the latency `a` adds to
// `b` (which may be negative); NaN without a pair.
double PairedAddedP50(const std::vector<Figures>& a, const std::vector<Figures>& b);

// a.field / b.field over the paired rounds where both were taken.
std::vector<double> PairedRatios(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field);

// The median over paired rounds of a.field / b.field; -1 without a pair.
double PairedRatio(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field);

}  // namespace zyn::bench::compare
