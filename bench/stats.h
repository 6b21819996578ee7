// Summary statistics of a set of samples: median and nearest-rank percentiles.
#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace bench {

// Nearest-rank percentile (p in 0..100) of the samples: the smallest sample with
// at least p% of all samples at or below it. Median is the 50th with the usual
// mean of the two middle samples for an even count.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) throw std::invalid_argument("percentile of no samples");
  std::sort(samples.begin(), samples.end());
  if (p <= 0) return samples.front();
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(samples.size())));
  return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

inline double Median(std::vector<double> samples) {
  if (samples.empty()) throw std::invalid_argument("median of no samples");
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline double Min(const std::vector<double>& s) { return *std::min_element(s.begin(), s.end()); }
inline double Max(const std::vector<double>& s) { return *std::max_element(s.begin(), s.end()); }

}  // namespace bench
