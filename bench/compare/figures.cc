/*
 * Reduces the rounds of measured cases to single numbers. Rounds that failed are dropped first,
 * and figures not taken (-1) stay out of the medians. To compare two cases, PairedValues matches
 * round i of one with round i of the other before any median is taken, so a slow spell of the
 * machine weighs on both sides; the difference and ratio functions build on it.
 */
#include "bench/compare/figures.h"

#include <algorithm>
#include <cmath>

namespace zyn::bench::compare {

double MedianAll(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count takes the mean of the middle two: 1, 2, 4, 8 gives 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0 || std::isnan(v); }),
               values.end());
  return values.empty() ? -1 : MedianAll(values);
}

Figures MedianOf(const std::vector<Figures>& rounds) {
  Figures m;
  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) {
      if (f.ok) values.push_back(f.*field);
    }
    return Median(values);
  };
  for (const Figures& f : rounds) {
    if (!f.ok) continue;
    m.ok = true;
    m.stream = f.stream;
  }
  if (!m.ok) return m;
  for (double Figures::*field :
       {&Figures::rate, &Figures::p50, &Figures::p99, &Figures::mibs, &Figures::calls, &Figures::messages,
        &Figures::cpu_client, &Figures::cpu_server, &Figures::cpu_hop, &Figures::allocs_per_frame,
        &Figures::buffer_allocs_per_frame, &Figures::hop_kib_per_connection}) {
    m.*field = median(field);
  }
  return m;
}

std::vector<double> PairedValues(const std::vector<Figures>& a, const std::vector<Figures>& b,
                                 const std::function<double(const Figures&, const Figures&)>& of) {
  std::vector<double> values;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A round that failed on either side drops the pair, so the result can be shorter than both
    // inputs.
    if (a[i].ok && b[i].ok) values.push_back(of(a[i], b[i]));
  }
  return values;
}

double PairedMedian(const std::vector<Figures>& a, const std::vector<Figures>& b,
                    const std::function<double(const Figures&, const Figures&)>& of) {
  // MedianAll, because a difference may be negative: -2, -1, 3 gives -1, where Median would drop
  // the first two and give 3.
  return MedianAll(PairedValues(a, b, of));
}

double PairedAddedP50(const std::vector<Figures>& a, const std::vector<Figures>& b) {
  return PairedMedian(a, b, [](const Figures& x, const Figures& y) { return x.p50 - y.p50; });
}

std::vector<double> PairedRatios(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field) {
  std::vector<double> values = PairedValues(a, b, [field](const Figures& x, const Figures& y) {
    // -1 marks a pair without a usable ratio and is erased below; a zero divisor never gets
    // through.
    return x.*field > 0 && y.*field > 0 ? x.*field / y.*field : -1;
  });
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
  return values;
}

double PairedRatio(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field) {
  return Median(PairedRatios(a, b, field));
}

}  // namespace zyn::bench::compare
